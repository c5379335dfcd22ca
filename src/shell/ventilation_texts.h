#pragma once

// What the window says about airing: the live notice's detail and countdown, and the cells of
// the "Lüftungshinweise" table.

#include "analysis/live_ventilation.h"
#include "analysis/ventilation_detection.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hygrowart {

inline constexpr std::string_view VENTILATION_NOTICE_TITLE = "Mögliche Fensteröffnung erkannt";
// How long a notice waits for its acknowledgement, and how long the detector keeps quiet about a
// sensor after an event.
inline constexpr std::chrono::hours VENTILATION_NOTICE_LIFETIME {3};

// "{name}: {direction}" and the three changes on a second line.
std::string ventilation_notice_detail(const LiveVentilationEvent& event);
// "Verbleibend: 2:59:59"; never below zero.
std::string ventilation_countdown_text(std::int64_t remaining_seconds);
// "{address}:{detection time in whole seconds since 1970}": one open notice per key.
std::string ventilation_notice_key(const LiveVentilationEvent& event);

struct VentilationColumn {
    std::string_view key;
    std::u16string_view heading;
    bool right_aligned;
};
inline constexpr std::array<VentilationColumn, 11> VENTILATION_COLUMNS {{
    {"start", u"Beginn", false},
    {"device", u"Gerät", false},
    {"address", u"Bluetooth-Adresse", false},
    {"direction", u"Richtung", false},
    {"confidence", u"Vertrauen", false},
    {"dt", u"ΔT °C", true},
    {"drh", u"ΔrF %-Pkt.", true},
    {"dah", u"Δabs. Feuchte g/m³", true},
    {"outside", u"Außenabgleich", true},
    {"simultaneous", u"gleichzeitige Geräte", true},
    {"explanation", u"Begründung", false},
}};
// The table lists at most this many events, newest first.
inline constexpr int VENTILATION_TABLE_LIMIT = 20'000;

// One table row, in the order of VENTILATION_COLUMNS; a missing number shows "–".
std::vector<std::string> ventilation_table_cells(const VentilationEventRow& event);

} // namespace hygrowart

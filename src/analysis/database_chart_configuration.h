#pragma once

// What the chart of a database view is asked to show: the controls above it, read into values.
// The query uses the range and the resolution; the drawing uses the rest.

#include <cstdint>
#include <optional>
#include <string>

namespace hygrowart {

struct DatabaseChartConfiguration {
    std::optional<std::int64_t> range_minutes; // absent: the whole history
    std::optional<std::int64_t> bucket_minutes; // absent: automatic
    // "Zeitverlauf", "Jahresvergleich", "Kalender-Heatmap", "Monatsvergleich", "Wochenvergleich",
    // "Tagesvergleich", "Typischer Tag", "Typische Woche" or "Typisches Jahr".
    std::string mode = "Zeitverlauf";
    // "Temperatur", "Relative Feuchte", "Batterie" or "Empfangsstärke"; anything else counts as
    // "Temperatur".
    std::string metric = "Temperatur";
    bool show_band = true;
    std::string month = "August"; // German month name
    int week = 1; // Monday week 0–53
    std::string day; // "MM-TT", trimmed; empty means today
};

} // namespace hygrowart

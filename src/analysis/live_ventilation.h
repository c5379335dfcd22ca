#pragma once

// The live airing notice: watches the readings of every indoor sensor as they arrive for the
// same ten-minute step the store's analysis looks for. Everything stays in memory and starts
// empty at every program start. Used on the main thread only.

#include "identities/journal_row.h"

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace hygrowart {

struct LiveVentilationEvent {
    std::string address; // upper case
    std::string name;
    Timestamp detected_at;
    Timestamp start_at;
    double delta_temperature_c = 0.0;
    double delta_humidity_percent = 0.0;
    double delta_absolute_humidity_g_m3 = 0.0;
    std::string direction;
    double score = 0.0;
};

class LiveVentilationDetector {
public:
    // At least 0.1 h between two events of one sensor.
    explicit LiveVentilationDetector(double cooldown_hours = 3.0);

    // One newly accepted reading and its identity's display name at the reading's time.
    std::optional<LiveVentilationEvent> accept(const JournalRow& row, std::string_view display_name);

private:
    struct QueuedReading {
        Timestamp at;
        double temperature_c;
        double humidity_percent;
    };
    struct AddressState {
        std::deque<QueuedReading> recent; // the last 20 minutes, in arrival order
        std::optional<Timestamp> last_event_at;
    };
    // The keyword classification of a display name, remembered per name.
    bool outdoor_like(std::string_view display_name);

    std::chrono::seconds _cooldown;
    std::unordered_map<std::string, AddressState> _addresses;
    std::unordered_map<std::string, bool> _outdoor_names;
};

} // namespace hygrowart

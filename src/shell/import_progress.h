#pragma once

// How far an import has come, read from its German progress messages: the percentage that the
// import's "{index}/{count}" messages report, which never goes back, the remaining time and the
// expected end. Shared by the import window and the command line.

#include "database/measurement_database.h"
#include "sensors/govee_protocol.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace hygrowart {

// index × 100 ÷ count (nearest, halves to even, at most 99) of the first "Smartphone", "E-Mail",
// "E-Mail/CSV" or "E-Mail/CSV vorbereiten" followed by white space and "{index}/{count}"; absent
// for every other message (per-backup, statistics and merge messages).
std::optional<int> import_message_percentage(std::string_view message);

// Whole seconds (halves to even, at least 0) as "1 h 2 min", "2 min 5 s" or "7 s".
std::string import_duration_text(double seconds);

// The text of the box that closes a successful import: the phone summary for "Smartphone-Import",
// the e-mail summary for every other label.
std::string import_summary_text(const std::string& label, const ImportResult& result);

class ImportProgress {
public:
    using SteadyTime = std::chrono::steady_clock::time_point;

    explicit ImportProgress(SteadyTime started) : _started(started) { }

    // Takes one message seen at `now` (`wall_now` the same moment on the calendar clock) and
    // returns the detail text: "{percent} % · Restdauer ca. {duration} · Ende ca. {HH:MM} {zone}",
    // or the text for an import that has not reported a share yet.
    std::string update(std::string_view message, SteadyTime now, Timestamp wall_now);

    int percentage() const { return _percentage; }

private:
    SteadyTime _started;
    int _percentage = 0;
};

} // namespace hygrowart

#pragma once

// How far an import has come: the percentage of the work the import reports done, or, for a job
// that reports none, the one its German "{index}/{count}" messages give; it never goes back. With
// it the remaining time and the expected end. Shared by the import window and the command line.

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
    // or the text for an import that has not reported a share yet. Its count only moves the
    // percentage while the job has reported no share of its work.
    std::string update(std::string_view message, SteadyTime now, Timestamp wall_now);
    // Takes the share of the work done (0 to 1) that the import reports; from then on the
    // percentage follows these shares alone (nearest whole percent, at most 99, never lower).
    // True when the percentage grew.
    bool take_share(double share);
    // The detail text for the percentage reached, at `now`.
    std::string detail(SteadyTime now, Timestamp wall_now) const;

    int percentage() const { return _percentage; }

private:
    SteadyTime _started;
    int _percentage = 0;
    bool _shares = false; // the job reports its share of the work
};

} // namespace hygrowart

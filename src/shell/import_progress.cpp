/*
 * Turns import messages or reported shares of the work into one percentage and extrapolates the
 * remaining time and the end from it. ImportProgress starts with the counts found in messages; the
 * first call of take_share switches it to shares for good. Both ways keep the larger value and
 * stop at 99, and detail builds its text from that percentage and the time since the start. The
 * summary text stands apart from this and only formats a finished result.
 */
#include "shell/import_progress.h"

#include "analysis/measurement_series.h"
#include "common/number_text.h"
#include "platform/local_time.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <regex>

namespace hygrowart {

namespace {

// Overflow counts as failure too: a run of 30 digits gives no value instead of a wrong number, and
// the message then counts as having no percentage.
std::optional<long long> whole_number(const std::string& digits)
{
    long long value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return value;
}

// Seconds are cut off, not rounded, so 14:05:59 reads 14:05.
std::string clock_text(Timestamp moment)
{
    const std::int64_t seconds = std::chrono::floor<std::chrono::seconds>(moment.time_since_epoch()).count();
    const LocalTimeFields fields = local_time_fields(seconds);
    char text[8];
    std::snprintf(text, sizeof text, "%02d:%02d", fields.hour, fields.minute);
    return text;
}

} // namespace

std::optional<int> import_message_percentage(std::string_view message)
{
    // Built once, on the first call, because compiling a regex is costly. "E-Mail vorbereiten 3/8"
    // matches as well, and other text may stand before or after the match.
    static const std::regex PATTERN(R"((?:Smartphone|E-Mail(?:/CSV)?(?: vorbereiten)?)\s+(\d+)/(\d+))");
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_search(message.begin(), message.end(), match, PATTERN)) {
        return std::nullopt;
    }
    const std::optional<long long> index = whole_number(match[1].str());
    const std::optional<long long> count = whole_number(match[2].str());
    if (!index || !count || *count <= 0) {
        return std::nullopt;
    }
    // The product is formed as a double, where a huge index cannot overflow. 1/8 is 12.5 and
    // becomes 12, 3/8 is 37.5 and becomes 38. An index above the count, such as 9/8, gives 112 and
    // is capped at 99 before the cast, which keeps the value in the range of int.
    const double share = std::nearbyint(static_cast<double>(*index) * 100.0 / static_cast<double>(*count));
    return static_cast<int>(std::min(share, 99.0));
}

std::string import_duration_text(double seconds)
{
    // Rounding comes before the split into units, so 119.6 becomes 120 and reads "2 min 0 s", not
    // "1 min 60 s".
    const auto total = static_cast<long long>(std::max(0.0, std::nearbyint(seconds)));
    const long long hours = total / 3600;
    const long long minutes = total % 3600 / 60;
    // From one hour on the seconds are dropped: 3725 gives "1 h 2 min".
    if (hours > 0) {
        return std::to_string(hours) + " h " + std::to_string(minutes) + " min";
    }
    if (minutes > 0) {
        return std::to_string(minutes) + " min " + std::to_string(total % 60) + " s";
    }
    return std::to_string(total) + " s";
}

std::string ImportProgress::update(std::string_view message, SteadyTime now, Timestamp wall_now)
{
    if (!_shares) {
        if (const std::optional<int> reported = import_message_percentage(message)) {
            // A stage that starts counting again, 1/10 after 6/10, leaves the percentage at 60.
            _percentage = std::max(_percentage, *reported);
        }
    }
    return detail(now, wall_now);
}

bool ImportProgress::take_share(double share)
{
    // Set before the share is checked, so even a share of 0 or NaN ends the use of message counts.
    _shares = true;
    if (!(share > 0.0)) {
        return false;
    }
    const int reached = static_cast<int>(std::nearbyint(std::min(share, 1.0) * 100.0));
    const int capped = std::min(reached, 99);
    // A percentage reached through messages holds until the shares pass it: after 40, a share of
    // 0.3 changes nothing.
    if (capped <= _percentage) {
        return false;
    }
    _percentage = capped;
    return true;
}

std::string ImportProgress::detail(SteadyTime now, Timestamp wall_now) const
{
    if (_percentage <= 0) {
        return "0 % · Restdauer wird ermittelt · Ende wird ermittelt";
    }
    const double elapsed = std::max(0.1, std::chrono::duration<double>(now - _started).count());
    // Assumes the rest runs at the average pace so far: 30 s for 25 % gives 30 × 75 / 25 = 90 s.
    // The early return above keeps the divisor from being zero.
    const double remaining = std::max(0.0, elapsed * (100 - _percentage) / _percentage);
    const Timestamp end
        = wall_now + std::chrono::duration_cast<Timestamp::duration>(std::chrono::duration<double>(remaining));
    // The zone is taken at the end, not at the present moment, so an import that runs across a
    // clock change names the zone its end falls in.
    return std::to_string(_percentage) + " % · Restdauer ca. " + import_duration_text(remaining) + " · Ende ca. "
        + clock_text(end) + " " + timezone_abbreviation(end);
}

std::string import_summary_text(const std::string& label, const ImportResult& result)
{
    const std::string seconds = fixed_decimals(std::max(result.elapsed_seconds, 0.0), 1);
    std::string text = label + " abgeschlossen.\n\n";
    if (label == "Smartphone-Import") {
        // Never negative: 1000 before and 1200 after give 200, while a smaller number after gives
        // 0.
        const std::int64_t added
            = std::max<std::int64_t>(result.source_minutes_after - result.source_minutes_before, 0);
        text += "Bereits gespeicherte Smartphone-Messminuten: " + thousands(result.source_minutes_before) + "\n"
            + "Gültige Messwerte im gewählten Backup: " + thousands(result.rows_valid) + "\n"
            + "Davon neue Messminuten: " + thousands(added) + "\n"
            + "Davon neue abweichende Messvarianten: " + thousands(result.variants_added) + "\n"
            + "Smartphone-Messminuten danach: " + thousands(result.source_minutes_after) + "\n"
            + "Untersuchte Apple-Geräte-Sicherungen: " + std::to_string(result.files) + "\n";
        for (const SkippedSource& skipped : result.skipped_sources) {
            text += "Sicherung " + skipped.name + " übersprungen: " + skipped.reason + "\n";
        }
        text += "Erkannte Geräteeinträge: " + std::to_string(result.devices) + "\n\n"
            + "Die Zuordnung erfolgt über BLE-Adresse, nicht über das Apple-Gerät. Daher werden auch Daten eines "
              "anderen iPhone/iPad richtig ergänzt.\n"
            + "Dauer: " + seconds + " s";
        return text;
    }
    text += "Gelesene Zeilen: " + thousands(result.rows_read) + "\n" + "Gültige Zeilen: " + thousands(result.rows_valid)
        + "\n" + "Bearbeitete neue Varianten: " + thousands(result.variants_added) + "\n"
        + "Geräte: " + std::to_string(result.devices) + "\n" + "Dauer: " + seconds + " s";
    return text;
}

} // namespace hygrowart

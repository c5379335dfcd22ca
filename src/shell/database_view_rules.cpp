/*
 * Holds the choices and texts of the database view and the rules between its controls and its
 * charts, without touching a widget. The chosen labels become a DatabaseChartConfiguration,
 * chart_query_key turns that into a key for ChartRowCache, and history_rows_of converts chart rows
 * into chart input. The remaining functions build status lines and table cells. Times arrive as
 * minutes since the epoch and pass through minute_time where a Timestamp is needed.
 */
#include "shell/database_view_rules.h"

#include "analysis/measurement_math.h"
#include "database/database_normalization.h"
#include "shell/live_table_rows.h"

#include <QString>

#include <cmath>

namespace hygrowart {

namespace {

Timestamp minute_time(std::int64_t minute_epoch)
{
    return Timestamp(std::chrono::minutes(minute_epoch));
}

} // namespace

const std::vector<DatabaseSection>& database_sections()
{
    // Built on the first call and then shared, like the other lists here, so the returned
    // reference stays valid while the program runs. The entry without a source stands for all
    // sources merged.
    static const std::vector<DatabaseSection> sections = {
        {"smartphone", SOURCE_SMARTPHONE, "Smartphone"},
        {"email", SOURCE_EMAIL, "E-Mail"},
        {"database", std::nullopt, "Datenbank (gemergt)"},
    };
    return sections;
}

const std::vector<std::pair<std::string, std::optional<std::int64_t>>>& chart_range_choices()
{
    // The label is also the lookup key in database_chart_configuration, so a text that matches
    // none of these counts as the whole period.
    static const std::vector<std::pair<std::string, std::optional<std::int64_t>>> choices = {
        {"Gesamter Zeitraum", std::nullopt},
        {"Letzte 24 Stunden", 1440},
        {"Letzte 7 Tage", 10080},
        {"Letzte 30 Tage", 43200},
        {"Letzte 12 Monate", 525600},
    };
    return choices;
}

const std::vector<std::pair<std::string, std::optional<std::int64_t>>>& chart_resolution_choices()
{
    // Lengths are in minutes; 43200 is 30 × 1440, a fixed 30 days and not a calendar month.
    static const std::vector<std::pair<std::string, std::optional<std::int64_t>>> choices = {
        {"Automatisch", std::nullopt},
        {"Einzelwerte", 1},
        {"15 Minuten", 15},
        {"1 Stunde", 60},
        {"6 Stunden", 360},
        {"1 Tag", 1440},
        {"1 Woche", 10080},
        {"30 Tage", 43200},
    };
    return choices;
}

const std::vector<std::string>& chart_modes()
{
    // is_calendar_mode compares with the first two names, so renaming either has to be done there
    // as well.
    static const std::vector<std::string> modes = {"Zeitverlauf", "Jahresvergleich", "Kalender-Heatmap",
        "Monatsvergleich", "Wochenvergleich", "Tagesvergleich", "Typischer Tag", "Typische Woche", "Typisches Jahr"};
    return modes;
}

const std::vector<std::string>& chart_metrics()
{
    static const std::vector<std::string> metrics = {"Temperatur", "Relative Feuchte", "Batterie", "Empfangsstärke"};
    return metrics;
}

const std::vector<std::string>& german_month_names()
{
    // January has index 0, so a month number from 1 to 12 needs 1 subtracted.
    static const std::vector<std::string> months = {"Januar", "Februar", "März", "April", "Mai", "Juni", "Juli",
        "August", "September", "Oktober", "November", "Dezember"};
    return months;
}

DatabaseChartConfiguration database_chart_configuration(const std::string& range, const std::string& resolution,
    const std::string& mode, const std::string& metric, bool show_band, const std::string& month,
    const std::string& week, const std::string& day)
{
    // An unknown label gives the same as a choice without a value: the whole period, or the
    // automatic resolution.
    const auto value_of = [](const auto& choices, const std::string& text) -> std::optional<std::int64_t> {
        for (const auto& [label, value] : choices) {
            if (label == text) {
                return value;
            }
        }
        return std::nullopt;
    };
    DatabaseChartConfiguration configuration;
    configuration.range_minutes = value_of(chart_range_choices(), range);
    configuration.bucket_minutes = value_of(chart_resolution_choices(), resolution);
    configuration.mode = mode;
    configuration.metric = metric;
    configuration.show_band = show_band;
    configuration.month = month;
    // Text in the week field cannot hold a chart back: it counts as week 0.
    bool whole = false;
    // toInt accepts only text that is a number as a whole: „ 12 “ gives 12 after trimming, while
    // „12a“ and an empty field give 0. The range is not checked here, so 60 stays 60.
    const int number = QString::fromStdString(week).trimmed().toInt(&whole);
    configuration.week = whole ? number : 0;
    configuration.day = QString::fromStdString(day).trimmed().toStdString();
    return configuration;
}

bool is_calendar_mode(const std::string& mode)
{
    // Defined by exclusion, so a newly added mode counts as a calendar mode unless it is named
    // here.
    return mode != "Zeitverlauf" && mode != "Jahresvergleich";
}

std::string chart_query_key(const DatabaseChartConfiguration& configuration)
{
    // Configurations with equal keys share one cache entry. The calendar modes have a single key,
    // independent of range and resolution. For the other two, 10080 minutes in steps of 60 give
    // „10080/60“, and two open choices give „-/-“. Metric and band are not part of the key, so
    // switching them keeps it.
    if (is_calendar_mode(configuration.mode)) {
        return "calendar";
    }
    const auto text
        = [](const std::optional<std::int64_t>& value) { return value ? std::to_string(*value) : std::string("-"); };
    return text(configuration.range_minutes) + "/" + text(configuration.bucket_minutes);
}

// The pointer leads into the cache, so use it before the next store, which may replace or drop the
// entry. A miss gives nullptr.
const CachedChartRows* ChartRowCache::find(const std::string& key) const
{
    for (const auto& [stored_key, rows] : _entries) {
        if (stored_key == key) {
            return &rows;
        }
    }
    return nullptr;
}

void ChartRowCache::store(const std::string& key, CachedChartRows rows)
{
    // A known key gets its new rows in place and keeps its position, so it does not become
    // younger.
    for (auto& [stored_key, stored_rows] : _entries) {
        if (stored_key == key) {
            stored_rows = std::move(rows);
            return;
        }
    }
    _entries.emplace_back(key, std::move(rows));
    // The front holds the entry added first. That one goes first, however recently find returned
    // it.
    while (_entries.size() > static_cast<std::size_t>(DATABASE_CHART_CACHE_ENTRIES)) {
        _entries.pop_front();
    }
}

std::string bucket_label(std::int64_t minutes)
{
    // Below a month whole division drops the remainder: 90 minutes read „1 h“, 4320 read „3 Tage“
    // and 20160 read „2 Wochen“.
    if (minutes < 60) {
        return std::to_string(minutes) + " min";
    }
    if (minutes < 1440) {
        return std::to_string(minutes / 60) + " h";
    }
    if (minutes == 1440) {
        return "1 Tag";
    }
    if (minutes < 10080) {
        return std::to_string(minutes / 1440) + " Tage";
    }
    if (minutes == 10080) {
        return "1 Woche";
    }
    if (minutes < 43200) {
        return std::to_string(minutes / 10080) + " Wochen";
    }
    // To the nearest month, halves to the even neighbour.
    const auto months = static_cast<std::int64_t>(std::nearbyint(static_cast<double>(minutes) / 43200.0));
    // 64800 minutes are 1.5 months and round to 2, so the singular covers just the lengths that
    // round to 1. 108000 minutes are 2.5 and read „2 Monate“.
    return std::to_string(months) + (minutes < 64800 ? " Monat" : " Monate");
}

std::string chart_status_text(std::int64_t blocks, std::int64_t minutes, std::optional<std::int64_t> first_bucket,
    bool calendar, std::optional<double> loaded_seconds)
{
    // Without blocks the resolution reads „1 min“. With blocks but no first bucket length, a
    // calendar chart falls back to an hour and the others to a minute.
    const std::int64_t bucket = blocks == 0 ? 1 : first_bucket.value_or(calendar ? 60 : 1);
    const QString origin = loaded_seconds ? QStringLiteral("geladen in %1 s").arg(*loaded_seconds, 0, 'f', 2)
                                          : QStringLiteral("aus Zwischenspeicher");
    return thousands(blocks) + " Grafikblöcke · " + thousands(minutes)
        + " Messminuten vollständig berücksichtigt · Auflösung " + bucket_label(bucket) + " · " + origin.toStdString();
}

std::string page_info_text(std::int64_t loaded, double seconds)
{
    return thousands(loaded) + " Minuten geladen · letzte Seite " + QString::number(seconds, 'f', 2).toStdString()
        + " s · nur sichtbare Daten werden aufgebaut.";
}

std::string device_name_at(const DeviceRegistry& registry, const std::optional<std::string>& address,
    std::int64_t minute_epoch, const std::string& fallback)
{
    if (!address || address->empty()) {
        return fallback;
    }
    // Identity and name are both looked up for the row's own minute, not for the present. Without
    // a matching identity the fallback stands.
    const Timestamp moment = minute_time(minute_epoch);
    const std::optional<DeviceIdentity> identity = registry.identity_for(*address, moment);
    return identity ? registry.display_name(*identity, moment) : fallback;
}

std::vector<std::string> database_table_cells(
    const TableRow& row, const std::string& name, const std::string& source_name)
{
    const DerivedValues derived = calculated_values(row.temperature_c, row.humidity_percent);
    // The 13 cells are told apart by position alone, so a change of order has to be matched by the
    // table's headings. A missing name stays blank, a missing or empty address shows a dash, and a
    // variant count below 1 is shown as 1.
    return {format_time(minute_time(row.minute_epoch)), name, row.ble_name.value_or(""),
        row.ble_address && !row.ble_address->empty() ? *row.ble_address : "–", format_number(row.temperature_c, 1),
        format_number(row.humidity_percent, 0), format_number(derived.dew_point_c, 1),
        format_number(derived.absolute_humidity_g_m3, 1), format_number(derived.vapor_pressure_hpa, 1),
        format_number(row.battery_percent, 0), format_number(row.rssi_dbm, 0),
        std::to_string(row.variant_count > 0 ? row.variant_count : 1), source_name};
}

std::vector<HistoryInputRow> history_rows_of(
    const std::vector<ChartRow>& rows, bool show_band, std::deque<std::string>& run_ids)
{
    std::vector<HistoryInputRow> inputs;
    inputs.reserve(rows.size());
    for (const ChartRow& row : rows) {
        // Rows with the same bucket length in sequence share one run; a length of 0 or less counts
        // as 1.
        const std::string run = "database-" + std::to_string(row.bucket_minutes > 0 ? row.bucket_minutes : 1);
        // Only the last id is compared, so lengths of 60, 15 and 60 add three entries. A deque
        // leaves its earlier strings in place when one is added at the end, so references to them
        // stay valid, which a vector would not ensure.
        if (run_ids.empty() || run_ids.back() != run) {
            run_ids.push_back(run);
        }
        const AggregatedValues& values = row.values;
        HistoryInputRow input;
        input.timestamp = minute_time(row.minute_epoch);
        input.run_id = run_ids.back();
        input.temperature_c = values.temperature_c;
        input.relative_humidity_percent = values.humidity_percent;
        input.battery_percent = values.battery_percent;
        input.rssi_dbm = values.rssi_dbm;
        input.bucket_minutes = static_cast<double>(row.bucket_minutes);
        // Without the band the minimum and maximum fields keep their defaults, so the chart input
        // carries the plain values only.
        if (show_band) {
            input.temperature_min_c = values.temperature_min_c;
            input.temperature_max_c = values.temperature_max_c;
            input.humidity_min_percent = values.humidity_min_percent;
            input.humidity_max_percent = values.humidity_max_percent;
            input.battery_min_percent = values.battery_min_percent;
            input.battery_max_percent = values.battery_max_percent;
            input.rssi_min_dbm = values.rssi_min_dbm;
            input.rssi_max_dbm = values.rssi_max_dbm;
        }
        inputs.push_back(input);
    }
    return inputs;
}

} // namespace hygrowart

#pragma once

// The rules of the database views that need no window: the choices of the chart controls and the
// configuration read from them, the cache of recent chart results, the texts of the status and
// info lines, the table's cells and the rows the history chart draws.

#include "analysis/database_chart_configuration.h"
#include "analysis/history_chart_data.h"
#include "common/number_text.h"
#include "database/view_queries.h"
#include "identities/device_registry.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hygrowart {

// The three source tabs: section name, source bit (none: all sources) and source name.
struct DatabaseSection {
    std::string section; // "smartphone", "email" or "database"
    SourceFilter source;
    std::string source_name; // "Smartphone", "E-Mail" or "Datenbank (gemergt)"
};
const std::vector<DatabaseSection>& database_sections();

inline constexpr int DATABASE_PAGE_ROWS = 250;
inline constexpr int DATABASE_CHART_POINTS = 1800;
inline constexpr int DATABASE_CHART_CACHE_ENTRIES = 4;

// The chooser texts with the values the query receives, defaults first.
const std::vector<std::pair<std::string, std::optional<std::int64_t>>>& chart_range_choices();
const std::vector<std::pair<std::string, std::optional<std::int64_t>>>& chart_resolution_choices();
const std::vector<std::string>& chart_modes();
const std::vector<std::string>& chart_metrics();
const std::vector<std::string>& german_month_names();

// The control values read into a configuration; an unlisted range or resolution text counts as
// absent, a week that is no whole number as week 0.
DatabaseChartConfiguration database_chart_configuration(const std::string& range, const std::string& resolution,
    const std::string& mode, const std::string& metric, bool show_band, const std::string& month,
    const std::string& week, const std::string& day);

// All modes but "Zeitverlauf" and "Jahresvergleich" draw hourly calendar rows.
bool is_calendar_mode(const std::string& mode);
// Requests with equal keys share their rows: all calendar modes one, the others per range and
// resolution.
std::string chart_query_key(const DatabaseChartConfiguration& configuration);

// The rows of the last chart requests of one device, at most four; the entry stored first goes
// first, and storing a key again keeps its place.
struct CachedChartRows {
    std::vector<ChartRow> chart;
    std::vector<CalendarRow> calendar;
};
class ChartRowCache {
public:
    const CachedChartRows* find(const std::string& key) const;
    void store(const std::string& key, CachedChartRows rows);
    std::size_t size() const { return _entries.size(); }

private:
    std::deque<std::pair<std::string, CachedChartRows>> _entries;
};

// "15 min", "3 h", "1 Tag", "2 Wochen", "1 Monat", "12 Monate" …
std::string bucket_label(std::int64_t minutes);

// "{blocks} Grafikblöcke · {minutes} Messminuten vollständig berücksichtigt · Auflösung {…} · {origin}".
std::string chart_status_text(std::int64_t blocks, std::int64_t minutes, std::optional<std::int64_t> first_bucket,
    bool calendar, std::optional<double> loaded_seconds);
std::string page_info_text(std::int64_t loaded, double seconds);

// The name to show for a device at a minute: its identity's name then, when the registry knows
// the address at that time, else `fallback`.
std::string device_name_at(const DeviceRegistry& registry, const std::optional<std::string>& address,
    std::int64_t minute_epoch, const std::string& fallback);

// The thirteen cells of a table line: time, name, BLE name, address, °C, humidity, dew point,
// absolute humidity, vapour pressure, battery, RSSI, variants, source.
std::vector<std::string> database_table_cells(
    const TableRow& row, const std::string& name, const std::string& source_name);

// The rows as the history chart reads them; `run_ids` keeps the texts the rows point into.
// Without the band the minimum and maximum fields are left out.
std::vector<HistoryInputRow> history_rows_of(
    const std::vector<ChartRow>& rows, bool show_band, std::deque<std::string>& run_ids);

} // namespace hygrowart

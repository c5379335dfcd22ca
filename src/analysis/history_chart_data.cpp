/*
 * Turns measurement rows into seven panels of lines, bands and axis ranges. Both public overloads
 * wrap their rows in a small source type and hand it to one template, chart_data_of, which first
 * looks at the moments alone, then feeds the values to gap-aware line builders in time order, and
 * sets the axes last, once the extremes are known. Panels, builders and row values are arrays that
 * share one index, the numeric value of HistoryPanelKind, so the enumeration and the style table
 * must keep the same order. A value that is missing or not finite travels through as NaN.
 */
#include "analysis/history_chart_data.h"

#include "analysis/measurement_math.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace hygrowart {

// Ranges and bucket length stay unset, so a row made this way adds no band and leaves the gap
// limit to the scan interval. Battery and signal strength are assigned only when present;
// otherwise their fields stay absent rather than becoming 0.
HistoryInputRow history_input(const JournalRow& row)
{
    HistoryInputRow input;
    input.timestamp = row.instant();
    input.run_id = row.session_id();
    input.temperature_c = row.temperature_c();
    input.relative_humidity_percent = row.relative_humidity_percent();
    if (const auto battery = row.battery_percent()) {
        input.battery_percent = *battery;
    }
    if (const auto rssi = row.rssi_dbm()) {
        input.rssi_dbm = *rssi;
    }
    return input;
}

// The position of an entry must equal the numeric value of its kind: values are stored under the
// kind but read back by position in this table. The last field also decides how much padding a
// value axis gets at least, 1.0 for whole ticks and 0.25 otherwise.
const std::array<HistoryPanelStyle, 7>& history_panel_styles()
{
    // clang-format off
    static const std::array<HistoryPanelStyle, 7> styles = {{
        {HistoryPanelKind::temperature, "Temperatur", "°C", 0xe66a1f, true},
        {HistoryPanelKind::humidity, "Relative Feuchte", "%", 0x168ac4, true},
        {HistoryPanelKind::dew_point, "Taupunkt", "°C", 0x0c718c, false},
        {HistoryPanelKind::absolute_humidity, "Absolute Feuchte", "g/m³", 0x4f8f9b, false},
        {HistoryPanelKind::vapor_pressure, "Dampfdruck", "hPa", 0x7768ae, false},
        {HistoryPanelKind::battery, "Batterie", "%", 0x3d8b37, true},
        {HistoryPanelKind::rssi, "Empfangsstärke", "dBm", 0x7255a8, true},
    }};
    // clang-format on
    return styles;
}

// The factor 1.6 lies between one bucket and two. With 60-minute buckets the limit is 5760 s:
// neighbours 3600 s apart stay within it, while a missing bucket leaves 7200 s and exceeds it.
// Without buckets and with a scan every 60 s, the limit is 180 s.
double history_maximum_gap(int scan_interval_seconds, double largest_bucket_minutes)
{
    return std::max({3.0 * scan_interval_seconds, 180.0, 1.6 * largest_bucket_minutes * 60.0});
}

namespace {

// Must equal the number of kinds, of styles and of panels in HistoryChartData, since loops up to
// this count index all of them.
constexpr std::size_t PANELS = 7;
constexpr double ABSENT = std::numeric_limits<double>::quiet_NaN();
using QuarterHours = std::chrono::duration<std::int64_t, std::ratio<900>>;

// Applied to the line and both band bounds alike, so they stay comparable: a humidity of 44.5 is
// drawn at 44. The derived panels are calculated from the unrounded humidity.
double convert(HistoryPanelKind kind, double value)
{
    return kind == HistoryPanelKind::humidity ? round_half_even(value) : value;
}

// Infinities become absent too; a single one would otherwise stretch the axis range without limit.
double finite_or_absent(const std::optional<double>& value)
{
    return value && std::isfinite(*value) ? *value : ABSENT;
}

std::size_t panel_index(HistoryPanelKind kind)
{
    return static_cast<std::size_t>(kind);
}

// What the chart reads of one row: every panel's value and band bounds, not yet converted; NaN
// where the row has none.
struct RowValues {
    // A view, not a copy: the text belongs to whoever owns the rows.
    std::string_view run;
    std::array<double, PANELS> values;
    std::array<double, PANELS> lows;
    std::array<double, PANELS> highs;
};

// Writes all three derived values even when an input is missing. The caller reuses one RowValues
// for every row, so leaving them alone would carry the previous row's dew point into this one.
void set_derived_values(
    RowValues& row, std::optional<double> temperature_c, std::optional<double> relative_humidity_percent)
{
    DerivedValues derived;
    if (temperature_c && relative_humidity_percent) {
        derived = calculated_values(temperature_c, relative_humidity_percent);
    }
    row.values[panel_index(HistoryPanelKind::dew_point)] = finite_or_absent(derived.dew_point_c);
    row.values[panel_index(HistoryPanelKind::absolute_humidity)] = finite_or_absent(derived.absolute_humidity_g_m3);
    row.values[panel_index(HistoryPanelKind::vapor_pressure)] = finite_or_absent(derived.vapor_pressure_hpa);
}

// Input rows as the builder reads them: the moment of a row (absent when unreadable), its
// bucket length and its values.
struct InputRowSource {
    std::span<const HistoryInputRow> rows;
    static constexpr bool HAS_RANGES = true;

    std::size_t size() const { return rows.size(); }
    std::optional<Timestamp> stamp(std::size_t i) const { return rows[i].timestamp; }
    std::optional<double> bucket_minutes(std::size_t i) const { return rows[i].bucket_minutes; }
    void read(std::size_t i, RowValues& values) const
    {
        const HistoryInputRow& row = rows[i];
        values.run = row.run_id;
        values.values[panel_index(HistoryPanelKind::temperature)] = finite_or_absent(row.temperature_c);
        values.values[panel_index(HistoryPanelKind::humidity)] = finite_or_absent(row.relative_humidity_percent);
        set_derived_values(values, row.temperature_c, row.relative_humidity_percent);
        values.values[panel_index(HistoryPanelKind::battery)] = finite_or_absent(row.battery_percent);
        values.values[panel_index(HistoryPanelKind::rssi)] = finite_or_absent(row.rssi_dbm);
        // Only the four measured kinds get bounds. The derived panels keep the NaN that
        // chart_data_of fills in beforehand, so they never receive a band.
        const auto bounds = [&values](HistoryPanelKind kind, const auto& low, const auto& high) {
            values.lows[panel_index(kind)] = finite_or_absent(low);
            values.highs[panel_index(kind)] = finite_or_absent(high);
        };
        bounds(HistoryPanelKind::temperature, row.temperature_min_c, row.temperature_max_c);
        bounds(HistoryPanelKind::humidity, row.humidity_min_percent, row.humidity_max_percent);
        bounds(HistoryPanelKind::battery, row.battery_min_percent, row.battery_max_percent);
        bounds(HistoryPanelKind::rssi, row.rssi_min_dbm, row.rssi_max_dbm);
    }
};

// Journal rows at the given indices; they carry no ranges and no buckets.
struct JournalRowSource {
    std::span<const JournalRow> rows;
    std::span<const std::uint32_t> indices;
    static constexpr bool HAS_RANGES = false;

    std::size_t size() const { return indices.size(); }
    std::optional<Timestamp> stamp(std::size_t i) const
    {
        // An index beyond the rows gives no moment, and chart_data_of passes over such positions.
        // That is why read() can index without a check of its own.
        return indices[i] < rows.size() ? rows[indices[i]].instant() : std::nullopt;
    }
    // Without buckets the largest bucket stays 0 and drops out of the gap limit.
    std::optional<double> bucket_minutes(std::size_t) const { return std::nullopt; }
    void read(std::size_t i, RowValues& values) const
    {
        const JournalRow& row = rows[indices[i]];
        values.run = row.session_id();
        const std::optional<double> temperature = row.temperature_c();
        const std::optional<double> humidity = row.relative_humidity_percent();
        values.values[panel_index(HistoryPanelKind::temperature)] = finite_or_absent(temperature);
        values.values[panel_index(HistoryPanelKind::humidity)] = finite_or_absent(humidity);
        set_derived_values(values, temperature, humidity);
        const std::optional<int> battery = row.battery_percent();
        values.values[panel_index(HistoryPanelKind::battery)] = battery ? double(*battery) : ABSENT;
        const std::optional<int> rssi = row.rssi_dbm();
        values.values[panel_index(HistoryPanelKind::rssi)] = rssi ? double(*rssi) : ABSENT;
    }
};

// One panel's line, its band and the range of its values, built point by point.
struct PanelBuild {
    // The builders write into these two lines of the same object, so a PanelBuild must not be
    // moved or copied once its builders are set.
    ChartLine low;
    ChartLine high;
    std::optional<GapLineBuilder> line_builder;
    std::optional<GapLineBuilder> low_builder;
    std::optional<GapLineBuilder> high_builder;
    // Starting from reversed infinities lets the first value set both ends.
    double minimum = std::numeric_limits<double>::infinity();
    double maximum = -std::numeric_limits<double>::infinity();
};

// Reads every row twice and keeps no copy of them: once for the moments (to find the rows with
// a readable one, the time order and the bucket length), once to add each row's values to the
// seven lines directly. A year of readings is half a million rows, and every further column of
// them in memory cost more time than reading the rows again.
template <typename Source> HistoryChartData chart_data_of(const Source& source, int scan_interval_seconds)
{
    HistoryChartData data;
    const auto& styles = history_panel_styles();
    // Styles are set before the early return below, so a chart without rows still has its titles
    // and units.
    for (std::size_t index = 0; index < styles.size(); ++index) {
        data.panels[index].style = styles[index];
    }
    // The rows with a readable moment; kept as indices only when they are not in time order.
    std::size_t valid = 0;
    bool ordered = true;
    Timestamp previous {};
    double largest_bucket = 0.0;
    for (std::size_t i = 0; i < source.size(); ++i) {
        const std::optional<Timestamp> stamp = source.stamp(i);
        if (!stamp) {
            continue;
        }
        // Equal moments count as ordered. The comparison is with the previous readable row, since
        // unreadable ones never reach this point.
        if (valid > 0 && *stamp < previous) {
            ordered = false;
        }
        previous = *stamp;
        ++valid;
        // An infinite bucket would make the gap limit infinite, so that no silence could exceed
        // it.
        if (const std::optional<double> bucket = source.bucket_minutes(i); bucket && std::isfinite(*bucket)) {
            largest_bucket = std::max(largest_bucket, *bucket);
        }
    }
    if (valid == 0) {
        return data;
    }
    data.empty = false;
    data.maximum_gap_seconds = history_maximum_gap(scan_interval_seconds, largest_bucket);
    std::vector<std::pair<Timestamp, std::size_t>> order;
    if (!ordered) {
        order.reserve(valid);
        for (std::size_t i = 0; i < source.size(); ++i) {
            if (const std::optional<Timestamp> stamp = source.stamp(i)) {
                order.emplace_back(*stamp, i);
            }
        }
        // Stable, so rows with the same moment keep the order in which they were given.
        std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    }

    std::array<PanelBuild, PANELS> builds;
    for (std::size_t index = 0; index < PANELS; ++index) {
        ChartLine& line = data.panels[index].line;
        // A run or a silence adds a separator; a year has a few hundred.
        line.x.reserve(valid + 1024);
        line.y.reserve(valid + 1024);
        // The builders need the gap limit, which is known only after the first pass over the rows.
        builds[index].line_builder.emplace(line, data.maximum_gap_seconds);
        builds[index].low_builder.emplace(builds[index].low, data.maximum_gap_seconds);
        builds[index].high_builder.emplace(builds[index].high, data.maximum_gap_seconds);
    }
    // The temperature axis spans every minimum and maximum temperature a row carries.
    double range_minimum = std::numeric_limits<double>::infinity();
    double range_maximum = -range_minimum;
    // The zone is read for one moment per quarter hour (see timezone_label).
    std::vector<Timestamp> zone_stamps;
    std::optional<std::int64_t> last_quarter;
    RowValues values;
    // Filled once and not per row: a journal source never writes bounds, and the other source
    // overwrites its four kinds at each read.
    values.lows.fill(ABSENT);
    values.highs.fill(ABSENT);
    const auto add_row = [&](std::size_t i, Timestamp stamp) {
        // Rounds down, so 10:00 and 10:14 share a quarter and 10:15 starts the next. The first row
        // always counts, because last_quarter is still empty then.
        const std::int64_t quarter = std::chrono::floor<QuarterHours>(stamp).time_since_epoch().count();
        if (quarter != last_quarter) {
            last_quarter = quarter;
            zone_stamps.push_back(stamp);
        }
        source.read(i, values);
        for (std::size_t index = 0; index < PANELS; ++index) {
            const HistoryPanelKind kind = styles[index].kind;
            PanelBuild& build = builds[index];
            // A missing value adds nothing to its own panel; the other panels still take their
            // values from the same row.
            if (!std::isnan(values.values[index])) {
                const double value = convert(kind, values.values[index]);
                build.line_builder->add(stamp, value, values.run);
                build.minimum = std::min(build.minimum, value);
                build.maximum = std::max(build.maximum, value);
            }
            if constexpr (Source::HAS_RANGES) {
                const double low = values.lows[index];
                const double high = values.highs[index];
                // Both bounds or neither, so the two band lines keep the same moments and can be
                // filled between. The temperature range below also accepts a single bound.
                if (!std::isnan(low) && !std::isnan(high)) {
                    build.low_builder->add(stamp, convert(kind, low), values.run);
                    build.high_builder->add(stamp, convert(kind, high), values.run);
                }
                if (kind == HistoryPanelKind::temperature) {
                    for (const double bound : {low, high}) {
                        if (!std::isnan(bound)) {
                            range_minimum = std::min(range_minimum, bound);
                            range_maximum = std::max(range_maximum, bound);
                        }
                    }
                }
            }
        }
    };
    if (ordered) {
        for (std::size_t i = 0; i < source.size(); ++i) {
            if (const std::optional<Timestamp> stamp = source.stamp(i)) {
                add_row(i, *stamp);
            }
        }
    } else {
        for (const auto& [stamp, i] : order) {
            add_row(i, stamp);
        }
    }
    data.zone_label = timezone_label(zone_stamps);

    for (std::size_t index = 0; index < PANELS; ++index) {
        HistoryPanel& panel = data.panels[index];
        const PanelBuild& build = builds[index];
        const HistoryPanelKind kind = panel.style.kind;
        const bool has_points = !panel.line.x.empty();
        if (has_points) {
            // A band is handed over only to a panel that also has a line. The move goes through
            // builds because the local reference is const.
            if (!build.low.x.empty()) {
                panel.band_low = std::move(builds[index].low);
                panel.band_high = std::move(builds[index].high);
            }
            if (kind == HistoryPanelKind::temperature) {
                // Bounds decide the axis when at least one was read, otherwise the line's own
                // extremes do. From 19.6 to 22.3 the padding is 1.0, giving 18.6 to 23.3 and, in
                // whole degrees, 18 to 24.
                panel.y = range_minimum <= range_maximum ? temperature_axis_range(range_minimum, range_maximum)
                                                         : temperature_axis_range(build.minimum, build.maximum);
            } else {
                panel.y = padded_range(build.minimum, build.maximum, panel.style.whole_ticks ? 1.0 : 0.25);
            }
        }
        if (kind == HistoryPanelKind::battery) {
            // The battery axis starts at 0 and reaches at least 100, but keeps padding above that:
            // values from 60 to 100 are padded by 4.8 and end at 104.8.
            panel.y = {0.0, std::max(100.0, has_points ? panel.y.high : 100.0)};
        } else if (kind == HistoryPanelKind::humidity) {
            // Humidity is cut at its physical limits after padding: 40 to 99 would reach 106.08
            // and ends at 100.
            panel.y = has_points ? AxisRange {std::max(0.0, panel.y.low), std::min(100.0, panel.y.high)}
                                 : AxisRange {0.0, 100.0};
        }
    }
    return data;
}

} // namespace

HistoryChartData history_chart_data(std::span<const HistoryInputRow> rows, int scan_interval_seconds)
{
    return chart_data_of(InputRowSource {rows}, scan_interval_seconds);
}

// The indices may come in any time order, since out-of-order rows are sorted. An index given twice
// contributes its row twice.
HistoryChartData history_chart_data(
    std::span<const JournalRow> rows, std::span<const std::uint32_t> indices, int scan_interval_seconds)
{
    return chart_data_of(JournalRowSource {rows, indices}, scan_interval_seconds);
}

} // namespace hygrowart

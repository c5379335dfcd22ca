// Times the charts on a year of readings: the history chart of one sensor with 525,600 live rows
// from the click to the painted image, panning and zooming it, and the all-metrics chart of ten
// such sensors. Optionally writes screenshots of every chart kind.
//
//   hygrowart-bench-charts [--screenshots FOLDER]

#include "analysis/history_chart_data.h"
#include "analysis/sensor_comparison.h"
#include "identities/device_registry.h"
#include "ui/charts/all_metrics_chart.h"
#include "ui/charts/chart_widget.h"
#include "ui/charts/correlation_chart.h"
#include "ui/charts/history_chart.h"

#include <qcustomplot.h>

#include <QApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <numeric>
#include <random>

using namespace hygrowart;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Has to match the number of names in ROOMS; the last index is treated as the outdoor sensor by
// generate_rows.
constexpr int SENSORS = 10;
constexpr std::int64_t MINUTES = 525'600; // a year at one reading a minute
constexpr std::int64_t START = 1'767'222'000; // 2026-01-01 00:00 in Berlin

const std::array<const char*, SENSORS> ROOMS = {"Wohnzimmer", "Küche", "Bad", "Schlafzimmer", "Kinderzimmer", "Keller",
    "Dachboden", "Arbeitszimmer", "Flur", "Balkon"};

// Gives each sensor its own last two bytes: sensor 0 ends in 10:40, sensor 1 in 11:47 and sensor 9
// in 19:7F. The registry and the generated rows both take their addresses from here, which is what
// ties the rows to the room names.
std::string address(int sensor)
{
    char text[32];
    std::snprintf(text, sizeof text, "A4:C1:38:5E:%02X:%02X", 0x10 + sensor, 0x40 + sensor * 7);
    return text;
}

double ms_since(SteadyClock::time_point start)
{
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

// Rooms with their own level, a seasonal and a daily wave, noise, airings that drop humidity, a
// program restart every night and a computer switched off for a week in August.
std::vector<JournalRow> generate_rows()
{
    std::vector<JournalRow> rows;
    // Room for all rows is taken at once, so the vector does not have to move millions of rows
    // while it grows. The week without readings leaves a little of it unused.
    rows.reserve(std::size_t(SENSORS) * MINUTES);
    // The fixed seed repeats the same values from run to run with the same standard library, so
    // timings are compared on equal data.
    std::mt19937 random(42);
    std::normal_distribution<double> noise(0.0, 0.08);
    std::vector<std::string> sessions;
    for (int day = 0; day <= 366; ++day) {
        sessions.push_back("run-" + std::to_string(day));
    }
    std::vector<std::string> addresses;
    std::vector<std::string> names;
    for (int sensor = 0; sensor < SENSORS; ++sensor) {
        addresses.push_back(address(sensor));
        // Positions 12 and 15 are the last two bytes of the address text, so the address ending in
        // 10:40 gives the name GVH5075_1040.
        names.push_back("GVH5075_" + addresses.back().substr(12, 2) + addresses.back().substr(15, 2));
    }
    for (std::int64_t minute = 0; minute < MINUTES; ++minute) {
        const std::int64_t seconds = START + minute * 60;
        // Both bounds are exclusive, so 7 * 1440 - 1 = 10,079 minutes are left out and 515,521
        // readings remain per sensor. The gap gives the charts an interruption to deal with.
        if (minute > 218 * 1440 && minute < 225 * 1440) {
            continue; // the computer was off
        }
        // Both waves are phases in radians: year runs through one full turn over the whole span,
        // day through one turn per 1440 minutes. The negated cosine below puts the lowest seasonal
        // temperature at the start, where the positive cosine puts the highest seasonal humidity.
        const double year = 2 * M_PI * double(minute) / double(MINUTES);
        const double day = 2 * M_PI * double(minute % 1440) / 1440.0;
        const Timestamp moment {std::chrono::seconds(seconds)};
        for (int sensor = 0; sensor < SENSORS; ++sensor) {
            const bool outside = sensor == SENSORS - 1;
            const double level = outside ? 10.0 : 19.0 + sensor * 0.45;
            const double seasonal = (outside ? 9.0 : 2.5) * -std::cos(year);
            const double daily = (outside ? 5.0 : 1.2) * std::sin(day - 1.9 + sensor * 0.2);
            // Each indoor room is aired for ten minutes a day, 15 minutes after the room before
            // it: sensor 0 in minutes 480 to 489 of the day, sensor 2 in minutes 510 to 519.
            const bool airing = !outside && (minute % 1440) >= 480 + sensor * 15 && (minute % 1440) < 490 + sensor * 15;
            const double temperature = level + seasonal + daily + noise(random) - (airing ? 1.5 : 0.0);
            // The clamp keeps the sum of waves, noise and airing within 15 to 99 percent, so that
            // noise cannot produce an impossible humidity.
            const double humidity = std::clamp((outside ? 75.0 : 52.0 - sensor) + 8 * std::cos(year) - 4 * std::sin(day)
                    + noise(random) * 10 - (airing ? 12.0 : 0.0),
                15.0, 99.0);
            H5075Reading reading;
            reading.timestamp = moment;
            reading.address = addresses[std::size_t(sensor)];
            reading.name = names[std::size_t(sensor)];
            // Rounded to one decimal: 21.4637 becomes 21.5.
            reading.temperature_c = std::round(temperature * 10) / 10;
            reading.relative_humidity_percent = std::round(humidity * 10) / 10;
            // The integer division lowers the battery in whole steps, from 100 to 71 over the
            // span, less one per sensor index. Halfway, at minute 262,800, sensor 3 has 100 - 15 -
            // 3 = 82.
            reading.battery_percent = int(100 - (minute * 30 / MINUTES) - sensor);
            reading.rssi_dbm = -62 - sensor * 2 - int(random() % 9);
            reading.manufacturer_data_hex = "00 03 41 c5 64 00";
            // Sensors 0, 3, 6 and 9 count as received through the proxy, the others directly. The
            // session changes with the day number, so the rows carry a new run every 1440 minutes.
            rows.push_back(
                JournalRow::from_reading(reading, sensor % 3 == 0 ? SOURCE_ESPHOME_PROXY : SOURCE_ADVERTISEMENT,
                    sessions[std::size_t(minute / 1440)], {}));
        }
    }
    return rows;
}

void setup_registry(DeviceRegistry& registry)
{
    // The registration is dated one day before the first reading, so all generated rows are later
    // than it.
    const std::string from = timestamp_text_with_offset(Timestamp {std::chrono::seconds(START - 86400)}, 3600);
    for (int sensor = 0; sensor < SENSORS; ++sensor) {
        const std::string id = registry.ensure_active(address(sensor), "GVH5075", from).id();
        registry.rename(id, ROOMS[std::size_t(sensor)], true, from);
    }
}

// Hourly database buckets with minimum and maximum of the last 30 days of one sensor.
std::vector<HistoryInputRow> hourly_buckets(std::span<const JournalRow> rows)
{
    struct Bucket {
        double t_sum = 0, t_min = 1e9, t_max = -1e9, h_sum = 0, h_min = 1e9, h_max = -1e9;
        int count = 0;
    };
    std::map<std::int64_t, Bucket> buckets;
    // The last 30 days are 43,200 minutes. The cut falls on a full hour, so each of the 720
    // buckets gets a full 60 readings.
    const std::int64_t from = START + (MINUTES - 30 * 1440) * 60;
    for (const JournalRow& row : rows) {
        const auto seconds
            = std::chrono::duration_cast<std::chrono::seconds>(row.instant()->time_since_epoch()).count();
        if (seconds < from) {
            continue;
        }
        // operator[] creates the bucket when its first row arrives, so a bucket in the map holds
        // at least one reading and the division by count below is defined. The extreme starting
        // values are replaced by that first reading. Temperature and humidity are read without a
        // test, so the rows must carry both, as the generated ones do.
        Bucket& b = buckets[seconds / 3600];
        b.t_sum += *row.temperature_c();
        b.t_min = std::min(b.t_min, *row.temperature_c());
        b.t_max = std::max(b.t_max, *row.temperature_c());
        b.h_sum += *row.relative_humidity_percent();
        b.h_min = std::min(b.h_min, *row.relative_humidity_percent());
        b.h_max = std::max(b.h_max, *row.relative_humidity_percent());
        ++b.count;
    }
    std::vector<HistoryInputRow> result;
    // The map is ordered by hour, so the result is in ascending time order. Each row is stamped
    // with the start of its hour.
    for (const auto& [hour, b] : buckets) {
        HistoryInputRow row;
        row.timestamp = Timestamp {std::chrono::seconds(hour * 3600)};
        row.run_id = "db";
        row.bucket_minutes = 60;
        row.temperature_c = b.t_sum / b.count;
        row.temperature_min_c = b.t_min;
        row.temperature_max_c = b.t_max;
        row.relative_humidity_percent = b.h_sum / b.count;
        row.humidity_min_percent = b.h_min;
        row.humidity_max_percent = b.h_max;
        row.battery_percent = 80;
        row.rssi_dbm = -70;
        row.rssi_min_dbm = -75;
        row.rssi_max_dbm = -64;
        result.push_back(row);
    }
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    // Has to happen before the QApplication is constructed, which chooses its platform then. A
    // platform set by the caller is left alone, so the charts can also be timed on a real display.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication application(argc, argv);
    QString screenshots;
    // The bound i + 1 < argc means the option counts only with a folder after it; if it is given
    // more than once, the last one wins.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) == "--screenshots") {
            screenshots = QString::fromLocal8Bit(argv[i + 1]);
        }
    }
    const QSize size(1280, 860);

    auto start = SteadyClock::now();
    const std::vector<JournalRow> rows = generate_rows();
    std::printf("generated %zu rows (%d sensors) in %.0f ms\n", rows.size(), SENSORS, ms_since(start));
    QTemporaryDir folder;
    DeviceRegistry registry(std::filesystem::path(folder.path().toStdString()) / "devices.json");
    setup_registry(registry);
    const auto accessor = std::make_shared<RowsInMemory>(registry, rows);
    const ScanIntervalAccessor scan = [] { return 60; };

    start = SteadyClock::now();
    const std::vector<IdentityRows> identities = identity_rows(registry, *accessor, true);
    std::printf("rows per identity (once per rebuild of a tab): %.0f ms\n", ms_since(start));
    // The living room, whatever order the registry gives its identities (their identifiers are
    // random, so the order changes from run to run).
    const IdentityRows& first = *std::find_if(
        identities.begin(), identities.end(), [](const IdentityRows& identity) { return identity.label == ROOMS[0]; });
    const std::vector<JournalRow> first_rows = first.rows(*accessor);
    // The indices 0 to n - 1 select all rows of the sensor, so the chart works on the full year.
    std::vector<std::uint32_t> first_indices(first_rows.size());
    std::iota(first_indices.begin(), first_indices.end(), 0U);

    // Baseline: reading the sensor's rows once (timestamp and temperature of each).
    start = SteadyClock::now();
    // The sum goes into the printed line, which keeps the compiler from dropping the loop as work
    // without a result.
    double sum = 0;
    for (const JournalRow& row : first_rows) {
        sum += double(row.instant()->time_since_epoch().count() % 7) + row.temperature_c().value_or(0);
    }
    const double baseline = ms_since(start);
    std::printf("baseline, one pass over the %zu rows of one sensor: %.1f ms (%g)\n", first_rows.size(), baseline,
        sum > 0 ? 1.0 : 0.0);
    // The same pass over every sensor's rows: the baseline of the charts that read them all.
    start = SteadyClock::now();
    double sum_all = 0;
    for (const JournalRow& row : rows) {
        sum_all += double(row.instant()->time_since_epoch().count() % 7) + row.temperature_c().value_or(0);
    }
    const double baseline_all = ms_since(start);
    std::printf(
        "baseline, one pass over all %zu rows: %.1f ms (%g)\n", rows.size(), baseline_all, sum_all > 0 ? 1.0 : 0.0);
    bool complete = true;
    // A chart that dropped its work must not read as fast: every figure below checks what it drew.
    const auto check = [&complete](bool drawn, const char* what) {
        if (!drawn) {
            std::fprintf(stderr, "not drawn: %s\n", what);
            complete = false;
        }
    };
    // Counts the data points over all graphs of a plot, so a plot whose graphs are all empty
    // yields 0 and fails the check.
    const auto points_of = [](QCustomPlot& plot) {
        std::int64_t points = 0;
        for (int index = 0; index < plot.graphCount(); ++index) {
            points += plot.graph(index)->dataCount();
        }
        return points;
    };

    // The history chart from the click to the painted image.
    ChartWidget history;
    history.resize(size);
    start = SteadyClock::now();
    HistoryChartData data = history_chart_data(first_rows, first_indices, 60);
    // The three times share one start and are cumulative: with 200, 250 and 400 ms, building the
    // plot took 50 ms and painting 150 ms. The last figure is the one held against the goal.
    const double prepared = ms_since(start);
    draw_history_chart(history, std::move(data));
    const double built = ms_since(start);
    QImage image = history.render_image(size);
    const double painted = ms_since(start);
    std::printf("history chart, %zu rows: data %.0f ms, plot built %.0f ms, painted %.0f ms (%.1f x baseline)   "
                "goal: <= 500 ms\n",
        first_rows.size(), prepared, built, painted, painted / baseline);
    // Drawn lines are reduced to what the width can show, but the time axis spans the whole year.
    check(!image.isNull() && points_of(*history.plot()) > 0
            && history.plot()->axisRects()[0]->axis(QCPAxis::atBottom)->range().size() > 350.0 * 86400,
        "history chart");
    if (!screenshots.isEmpty()) {
        image.save(screenshots + QStringLiteral("/history_live_year.png"));
    }

    // Panning and zooming: one frame each, the whole figure painted once per frame.
    QCPAxis* time_axis = history.plot()->axisRects()[0]->axis(QCPAxis::atBottom);
    // A copy taken before the first frame; the pan and zoom checks below measure against it.
    const QCPRange home = time_axis->range();
    start = SteadyClock::now();
    constexpr int FRAMES = 10;
    for (int frame = 0; frame < FRAMES; ++frame) {
        // Ten frames of three days move the axis by 30 days. The check allows a deviation of one
        // second, so a move that was lost or clipped is noticed.
        time_axis->moveRange(86400.0 * 3);
        image = history.render_image(size);
    }
    std::printf("history chart, pan: %.0f ms per frame   goal: fluid\n", ms_since(start) / FRAMES);
    check(
        !image.isNull() && std::abs(time_axis->range().lower - home.lower - 86400.0 * 3 * FRAMES) < 1.0, "pan frames");
    start = SteadyClock::now();
    for (int frame = 0; frame < FRAMES; ++frame) {
        // Each frame keeps 70 percent of the span around its centre. After ten frames 0.7 to the
        // power of 10, about 2.8 percent, is left, which is below the 5 percent that the check
        // allows.
        time_axis->scaleRange(0.7, time_axis->range().center());
        image = history.render_image(size);
    }
    std::printf("history chart, zoom in: %.0f ms per frame   goal: fluid\n", ms_since(start) / FRAMES);
    check(!image.isNull() && time_axis->range().size() < home.size() * 0.05, "zoom frames");

    // The all-metrics chart of ten sensors.
    start = SteadyClock::now();
    const std::vector<IdentityRows> all = identity_rows(registry, *accessor);
    const double grouped = ms_since(start);
    start = SteadyClock::now();
    AllMetricsChart metrics(all_metrics_quantities()[0], all, accessor, scan);
    metrics.resize(size);
    metrics.redraw();
    // Like the figures of the history chart, this one and metrics_ms count from the same start, so
    // the painting time is printed as their difference.
    const double metrics_built_ms = ms_since(start);
    image = metrics.chart()->render_image(size);
    const double metrics_ms = ms_since(start);
    std::printf("all-metrics chart: built %.0f ms, painted %.0f ms\n", metrics_built_ms, metrics_ms - metrics_built_ms);
    std::printf("all-metrics chart, 10 sensors, %zu rows: %.0f ms (+ %.0f ms rows per identity at rebuild), block "
                "%lld s, %.1f x the pass over all rows   goal: <= 1 s\n",
        rows.size(), metrics_ms, grouped, static_cast<long long>(metrics.block_seconds()), metrics_ms / baseline_all);
    check(!image.isNull() && metrics.block_seconds() > 0 && metrics.chart()->plot()->graphCount() >= SENSORS,
        "all-metrics chart");

    // The correlation matrix of the ten sensors, from the rows to the painted image (no file).
    start = SteadyClock::now();
    CorrelationChart correlation(correlation_quantities()[0], all, accessor, scan);
    correlation.redraw();
    // Kept apart from image, which still holds the all-metrics chart and is saved below.
    const QImage correlation_image = correlation.chart()->render_image(QSize(1100, 860));
    std::printf("correlation matrix, 10 sensors: %.0f ms (%.1f x the pass over all rows)\n", ms_since(start),
        ms_since(start) / baseline_all);
    check(!correlation_image.isNull() && correlation.chart()->plot()->plottableCount() > 0, "correlation matrix");

    if (!screenshots.isEmpty()) {
        image.save(screenshots + QStringLiteral("/all_metrics_overlaid.png"));
        metrics.set_highlight(QStringLiteral("Küche"));
        metrics.chart()->render_image(size).save(screenshots + QStringLiteral("/all_metrics_highlight.png"));
        // The highlight is cleared first so that it does not carry over into the picture of the
        // small multiples.
        metrics.set_highlight({});
        metrics.set_small_multiples(true);
        metrics.chart()->render_image(size).save(screenshots + QStringLiteral("/all_metrics_small_multiples.png"));

        ChartWidget bands;
        // Uses the hourly rows with their minimum and maximum in place of live rows, so this
        // picture shows the bands.
        draw_history_chart(bands, history_chart_data(hourly_buckets(first_rows), 60));
        bands.render_image(size).save(screenshots + QStringLiteral("/history_bands.png"));

        correlation_image.save(screenshots + QStringLiteral("/correlation.png"));
        ChartWidget empty;
        draw_history_chart(empty, history_chart_data({}, 60));
        empty.render_image(QSize(600, 200)).save(screenshots + QStringLiteral("/history_empty.png"));
    }
    // A failed check does not stop the run: the remaining figures are still printed, and the
    // status reports the failure at the end.
    return complete ? 0 : 1;
}

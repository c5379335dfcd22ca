// hygrowart-bench-view-charts: the main thread's work for one result of the database tabs, from
// the rows a query returned to the painted chart, for five years of one device: the time series
// at 1,800 points and every long-term chart on 43,800 hourly rows. The window must never wait
// longer than 50 ms for one of them.
//
//   hygrowart-bench-view-charts

#include "analysis/database_chart_configuration.h"
#include "platform/local_time.h"
#include "shell/database_view_rules.h"
#include "ui/charts/chart_widget.h"
#include "ui/charts/history_chart.h"
#include "ui/charts/long_term_charts.h"

#include <QApplication>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>

using namespace hygrowart;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Epoch seconds divided by 60, because rows and buckets are keyed by whole minutes since 1970.
constexpr std::int64_t FIRST_MINUTE = 1'577'836'800 / 60; // 2020-01-01T00:00Z
// Five years of 365 days give 43,800 hours. The two leap days in the span are not added, so the
// data stops at 2024-12-30T00:00Z.
constexpr std::int64_t HOURS = 5 * 8760;

// Depends on the start minute alone, so each run gets identical data. `minutes` only feeds the
// counts; the readings are those of the first minute, not averages over the span.
AggregatedValues values_at(std::int64_t minute, std::int64_t minutes)
{
    const double day = static_cast<double>(minute) / 1440.0;
    // A yearly wave of 6 °C plus a daily one of 1.5 °C keeps this between 8.5 and 23.5. Days count
    // from 1970, so the yearly low falls on day 18,270 (2020-01-09), and the daily peak at
    // fraction 0.625, 15:00 UTC.
    const double temperature
        = 16.0 - 6.0 * std::cos(2.0 * M_PI * (day - 20.0) / 365.0) + 1.5 * std::sin(2.0 * M_PI * (day - 0.375));
    const double humidity = 55.0 + 8.0 * std::cos(2.0 * M_PI * (day - 20.0) / 365.0);
    AggregatedValues values;
    values.temperature_c = temperature;
    values.temperature_min_c = temperature - 0.6;
    values.temperature_max_c = temperature + 0.6;
    values.humidity_percent = humidity;
    values.humidity_min_percent = humidity - 2.0;
    values.humidity_max_percent = humidity + 2.0;
    values.battery_percent = 90.0;
    values.battery_min_percent = 90.0;
    values.battery_max_percent = 90.0;
    values.variant_count = minutes;
    values.measurement_count = minutes;
    return values;
}

// Steps through UTC hours and derives local fields from each, so where clocks change, one local
// hour can appear twice or be absent.
std::vector<CalendarRow> hourly_rows()
{
    std::vector<CalendarRow> rows;
    rows.reserve(HOURS);
    for (std::int64_t hour = 0; hour < HOURS; ++hour) {
        const std::int64_t minute = FIRST_MINUTE + hour * 60;
        const LocalTimeFields local = local_time_fields(minute * 60);
        CalendarRow row;
        row.calendar_year = local.year;
        row.calendar_month = local.month;
        row.calendar_day = local.day;
        row.calendar_hour = local.hour;
        // The remaining fields as SQLite's date functions give them.
        std::tm calendar {};
        calendar.tm_year = local.year - 1900;
        calendar.tm_mon = local.month - 1;
        calendar.tm_mday = local.day;
        // Noon leaves room for a daylight-saving shift of an hour in mktime without the date
        // changing.
        calendar.tm_hour = 12;
        // Called for its side effect: it fills in tm_yday and tm_wday, which the next lines read.
        std::mktime(&calendar);
        row.day_of_year = calendar.tm_yday + 1;
        row.sunday_weekday = calendar.tm_wday;
        // Weeks start on Monday, and days before the year's first Monday are week 0. Wednesday
        // 2020-01-01 gives (0 + 7 - 2) / 7 = 0, Monday 2020-01-06 gives (5 + 7 - 0) / 7 = 1.
        row.monday_week = (calendar.tm_yday + 7 - (calendar.tm_wday + 6) % 7) / 7;
        row.values = values_at(minute, 60);
        rows.push_back(row);
    }
    return rows;
}

std::vector<ChartRow> bucket_rows(std::int64_t bucket)
{
    std::vector<ChartRow> rows;
    // `bucket` must be positive or the loop never ends. A last bucket reaching past the end still
    // carries the full count.
    for (std::int64_t minute = FIRST_MINUTE; minute < FIRST_MINUTE + HOURS * 60; minute += bucket) {
        rows.push_back({minute, values_at(minute, bucket), bucket});
    }
    return rows;
}

// The best of five runs of `draw` into a fresh chart, painted, in milliseconds.
double painted_ms(const std::function<void(ChartWidget&)>& draw)
{
    double best = 1e300;
    for (int run = 0; run < 5; ++run) {
        // Built and sized before the clock starts, so only drawing and rendering are timed.
        ChartWidget chart;
        chart.resize(1280, 860);
        const auto start = SteadyClock::now();
        draw(chart);
        const QImage image = chart.render_image(QSize(1280, 860));
        best = std::min(best, std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
        // An empty image or a chart showing a message ends the program, so a chart that drew
        // nothing cannot pass as a fast one.
        if (image.isNull() || !chart.message().isEmpty()) {
            std::fprintf(stderr, "nichts gezeichnet: %s\n", chart.message().toStdString().c_str());
            std::exit(1);
        }
    }
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    // Must happen before QApplication is constructed, since that is when Qt picks its platform
    // plugin. A value already set is kept.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication application(argc, argv);
    const std::vector<CalendarRow> hours = hourly_rows();
    const std::int64_t bucket = chart_bucket_minutes(HOURS * 60, DATABASE_CHART_POINTS);
    const std::vector<ChartRow> buckets = bucket_rows(bucket);
    std::printf("5 Jahre: %zu Stundenzeilen, %zu Blöcke zu %lld min\n\n", hours.size(), buckets.size(),
        static_cast<long long>(bucket));

    DatabaseChartConfiguration configuration;
    const auto line = [](const char* name, double ms) { std::printf("%-28s %8.1f ms   Ziel: ≤ 50 ms\n", name, ms); };
    // Converting the buckets into chart data happens inside the timed call, so it counts towards
    // the figure.
    line("Zeitverlauf", painted_ms([&](ChartWidget& chart) {
        std::deque<std::string> run_ids;
        const std::vector<HistoryInputRow> inputs = history_rows_of(buckets, true, run_ids);
        draw_history_chart(chart, history_chart_data(inputs, 60));
    }));
    for (const char* mode : {"Jahresvergleich", "Kalender-Heatmap", "Monatsvergleich", "Wochenvergleich",
             "Tagesvergleich", "Typischer Tag", "Typische Woche", "Typisches Jahr"}) {
        configuration.mode = mode;
        configuration.week = 32;
        configuration.day = "08-14";
        line(mode, painted_ms([&](ChartWidget& chart) { draw_long_term_chart(chart, configuration, buckets, hours); }));
    }
    // The target is only printed; a slower chart does not change the exit code.
    return 0;
}

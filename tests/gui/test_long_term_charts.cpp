// The long-term charts of the database views drawn offscreen: what ends up in the plot (lines,
// bands, colour map, legends, axis texts) or the line shown instead.

#include "analysis/database_chart_configuration.h"
#include "platform/local_time.h"
#include "ui/charts/chart_widget.h"
#include "ui/charts/long_term_charts.h"

#include <qcustomplot.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

using namespace hygrowart;

namespace {

// Builds calendar and chart rows in memory, draws them into a ChartWidget and reads the result
// back from its QCustomPlot: graphs by index, texts from the layout, entries from the legend and
// labels from the axis tickers. A chart function leaves either a plot with an empty message or a
// message in its place, so the tests look at both. Several tests draw repeatedly into the same
// widget, and the counts they compare hold only if a new drawing replaces the one before. The
// drawing order matters too: a band's two graphs come before its line.
CalendarRow hour_row(int year, int month, int day, int day_of_year, int hour, double mean)
{
    CalendarRow row;
    row.calendar_year = year;
    row.calendar_month = month;
    row.calendar_day = day;
    row.day_of_year = day_of_year;
    row.calendar_hour = hour;
    // Weekday and week are the same for all rows whatever their date, so a comparison of week 32
    // finds the rows of both years.
    row.sunday_weekday = 3;
    row.monday_week = 32;
    row.values.temperature_c = mean;
    row.values.temperature_min_c = mean - 1.0;
    row.values.temperature_max_c = mean + 1.0;
    row.values.measurement_count = 60;
    return row;
}

// Hours of 14 August in two years and of 15 August in one.
std::vector<CalendarRow> august_rows()
{
    std::vector<CalendarRow> rows;
    for (int hour = 0; hour < 24; ++hour) {
        // The daily mean is the first hour plus 1.15, since the 24 steps of 0.1 average to that:
        // 21.15 for 2023 and 23.15 for 14 August 2024. The same date is day 226 in 2023 and day
        // 227 in the leap year 2024.
        rows.push_back(hour_row(2023, 8, 14, 226, hour, 20.0 + hour * 0.1));
        rows.push_back(hour_row(2024, 8, 14, 227, hour, 22.0 + hour * 0.1));
        rows.push_back(hour_row(2024, 8, 15, 228, hour, 23.0));
    }
    return rows;
}

std::vector<ChartRow> two_years_of_days()
{
    std::vector<ChartRow> rows;
    LocalTimeFields start;
    start.year = 2024;
    start.month = 1;
    start.day = 1;
    const std::int64_t first = seconds_since_epoch_from_local(start) / 60;
    // 732 steps of one day: 366 for the leap year 2024, 365 for 2025, and one left over that falls
    // on 1 January 2026. That last row makes a third year with a single point.
    for (std::int64_t minute = first; minute < first + 2 * 366 * 1440; minute += 1440) {
        ChartRow row;
        row.minute_epoch = minute;
        // A full wave takes 2π · 58, about 364 days, so the temperature swings between 19 and 21
        // °C roughly once a year.
        row.values.temperature_c = 20.0 + std::sin(double(minute) / 1440 / 58.0);
        row.values.temperature_min_c = *row.values.temperature_c - 2.0;
        row.values.temperature_max_c = *row.values.temperature_c + 2.0;
        row.values.measurement_count = 1440;
        row.bucket_minutes = 1440;
        rows.push_back(row);
    }
    return rows;
}

DatabaseChartConfiguration mode(const char* name)
{
    DatabaseChartConfiguration configuration;
    configuration.mode = name;
    return configuration;
}

QStringList layout_texts(QCustomPlot* plot)
{
    QStringList texts;
    // Searches nested layouts as well, so a title is found wherever the chart has put it in the
    // layout.
    for (QCPLayoutElement* element : plot->plotLayout()->elements(true)) {
        if (auto* text = qobject_cast<QCPTextElement*>(element)) {
            texts << text->text();
        }
    }
    return texts;
}

QCPLegend* legend_of(QCustomPlot* plot)
{
    // A legend sits in the inset layout of an axis rect and not in the plot's main layout. The
    // first one found is returned, or null when no rect has one.
    for (QCPAxisRect* rect : plot->axisRects()) {
        for (QCPLayoutElement* element : rect->insetLayout()->elements(false)) {
            if (auto* legend = qobject_cast<QCPLegend*>(element)) {
                return legend;
            }
        }
    }
    return nullptr;
}

// The legend's title (empty when it has none) followed by its entries.
QStringList legend_texts(QCustomPlot* plot)
{
    QStringList texts;
    QCPLegend* legend = legend_of(plot);
    if (legend == nullptr) {
        return texts;
    }
    for (QCPLayoutElement* element : legend->elements(false)) {
        if (auto* heading = qobject_cast<QCPTextElement*>(element)) {
            // Put in front whatever its place in the legend, so the callers can compare a list
            // that starts with the title.
            texts.prepend(heading->text());
        } else if (auto* item = qobject_cast<QCPPlottableLegendItem*>(element)) {
            texts << item->plottable()->name();
        }
    }
    return texts;
}

QStringList tick_labels(QCPAxis* axis)
{
    QStringList labels;
    // An axis with another kind of ticker yields an empty list. The ticks are a map sorted by
    // position, so the labels come out from the lowest coordinate to the highest.
    auto ticker = axis->ticker().dynamicCast<QCPAxisTickerText>();
    if (ticker) {
        for (const QString& label : ticker->ticks()) {
            labels << label;
        }
    }
    return labels;
}

class LongTermChartTest : public ::testing::Test {
protected:
    void SetUp() override { chart.resize(1100, 700); }

    QCustomPlot* plot() const { return chart.plot(); }
    QCPAxis* x_axis() const { return plot()->axisRect()->axis(QCPAxis::atBottom); }
    QCPAxis* y_axis() const { return plot()->axisRect()->axis(QCPAxis::atLeft); }

    ChartWidget chart;
};

} // namespace

TEST_F(LongTermChartTest, YearComparisonDrawsALineAndBandPerYear)
{
    const std::vector<ChartRow> rows = two_years_of_days();
    draw_year_comparison(chart, rows, mode("Jahresvergleich"));
    EXPECT_TRUE(chart.message().isEmpty());
    // 2024, 2025 and the first day of 2026: a band of two graphs and a line each, and the lone
    // day of 2026 marked.
    EXPECT_EQ(plot()->graphCount(), 10);
    // The bands add no entries: a year has up to four graphs in the plot, yet one name below the
    // title.
    EXPECT_EQ(legend_texts(plot()),
        (QStringList {QStringLiteral("Jahr"), QStringLiteral("2024"), QStringLiteral("2025"), QStringLiteral("2026")}));
    EXPECT_TRUE(layout_texts(plot()).contains(
        QStringLiteral("Jahresvergleich: Temperatur · Linie Mittelwert, Band Minimum–Maximum")));
    EXPECT_EQ(x_axis()->label(), QStringLiteral("Kalenderjahr (lokale Zeit)"));
    EXPECT_EQ(y_axis()->label(), QStringLiteral("°C"));
    EXPECT_EQ(tick_labels(x_axis()).size(), 12);
    EXPECT_EQ(tick_labels(x_axis()).front(), QStringLiteral("Jan"));

    DatabaseChartConfiguration without_band = mode("Jahresvergleich");
    without_band.show_band = false;
    draw_year_comparison(chart, rows, without_band);
    // Three lines and the marked single day remain. A higher count would mean that the bands or
    // the first drawing were still in the plot.
    EXPECT_EQ(plot()->graphCount(), 4);
    int filled = 0;
    for (int i = 0; i < plot()->graphCount(); ++i) {
        filled += plot()->graph(i)->brush().style() != Qt::NoBrush ? 1 : 0;
    }
    EXPECT_EQ(filled, 0);
}

TEST_F(LongTermChartTest, CalendarHeatmapFillsAColourMapOfYearsAndDays)
{
    std::vector<CalendarRow> rows = august_rows();
    // One cold hour adds 2022 as a third row of the map and sets the lower end of the colour
    // scale.
    rows.push_back(hour_row(2022, 1, 1, 1, 0, -5.0));
    draw_calendar_heatmap(chart, rows, mode("Kalender-Heatmap"));
    ASSERT_TRUE(chart.message().isEmpty());
    ASSERT_EQ(plot()->plottableCount(), 1);
    auto* map = qobject_cast<QCPColorMap*>(plot()->plottable(0));
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->data()->keySize(), 366);
    EXPECT_EQ(map->data()->valueSize(), 3);
    // Cells are addressed by day of the year minus one and year minus 2022, so (0, 0) is 1 January
    // 2022. The next day has no rows and holds NaN, which the map paints in its grey nanColor.
    EXPECT_EQ(map->data()->cell(0, 0), -5.0);
    EXPECT_TRUE(std::isnan(map->data()->cell(1, 0)));
    EXPECT_NEAR(map->data()->cell(225, 1), 21.15, 1e-9); // 14 August 2023, day 226
    EXPECT_FALSE(map->interpolate());
    ASSERT_NE(map->colorScale(), nullptr);
    EXPECT_EQ(map->colorScale()->label(), QStringLiteral("°C"));
    EXPECT_NEAR(map->colorScale()->dataRange().lower, -5.0, 1e-9);
    // The scale spans the daily means, not the hours: 14 August 2024 reaches 24.3 °C in its last
    // hour, but its mean of 23.15 is the highest cell, just above the constant 23.0 of the day
    // after.
    EXPECT_NEAR(map->colorScale()->dataRange().upper, 23.15, 1e-9); // 14 August 2024
    EXPECT_EQ(map->gradient().nanColor(), QColor(0xf2, 0xf2, 0xf2));
    EXPECT_EQ(
        tick_labels(y_axis()), (QStringList {QStringLiteral("2022"), QStringLiteral("2023"), QStringLiteral("2024")}));
    EXPECT_EQ(tick_labels(x_axis()).at(2), QStringLiteral("Mär"));
    EXPECT_EQ(x_axis()->label(), QStringLiteral("Kalendertag (lokale Zeit)"));
    EXPECT_EQ(y_axis()->label(), QStringLiteral("Kalenderjahr"));
    EXPECT_TRUE(layout_texts(plot()).contains(
        QStringLiteral("Kalender-Heatmap: Temperatur · Tagesmittel · fehlende Tage grau")));
}

TEST_F(LongTermChartTest, PeriodComparisonShowsItsHintsAndLines)
{
    const std::vector<CalendarRow> rows = august_rows();
    DatabaseChartConfiguration day = mode("Tagesvergleich");
    // Without the leading zero the day does not match MM-TT, so the hint takes the place of the
    // plot.
    day.day = "8-14";
    draw_period_comparison(chart, rows, day);
    EXPECT_EQ(
        chart.message(), QStringLiteral("Der Vergleichstag muss als MM-TT angegeben werden, zum Beispiel 08-14."));
    EXPECT_EQ(plot()->graphCount(), 0);

    day.day = "08-14";
    draw_period_comparison(chart, rows, day);
    EXPECT_TRUE(chart.message().isEmpty());
    EXPECT_EQ(plot()->graphCount(), 6); // two years, each a band and a line with markers
    EXPECT_EQ(
        legend_texts(plot()), (QStringList {QStringLiteral("Jahr"), QStringLiteral("2023"), QStringLiteral("2024")}));
    EXPECT_EQ(legend_of(plot())->columnCount(), 2);
    EXPECT_EQ(x_axis()->label(), QStringLiteral("Stunde (lokale Zeit)"));
    EXPECT_EQ(tick_labels(x_axis()).last(), QStringLiteral("22:00"));
    EXPECT_TRUE(
        layout_texts(plot()).contains(QStringLiteral("Tagesvergleich: 14.08. · Temperatur · alle vorhandenen Jahre")));
    // Graphs 0 and 1 are the band of 2023 and graph 2 is its line; the fill belongs to graph 1.
    QCPGraph* line = plot()->graph(2);
    EXPECT_EQ(line->name(), QStringLiteral("2023"));
    EXPECT_EQ(line->scatterStyle().shape(), QCPScatterStyle::ssDisc);
    EXPECT_EQ(line->pen().color(), QColor(0xe6, 0x6a, 0x1f));
    EXPECT_NEAR(plot()->graph(1)->brush().color().alphaF(), 0.10, 0.01);

    DatabaseChartConfiguration month = mode("Monatsvergleich");
    // The rows lie in August, so a valid month without values gives a message too.
    month.month = "Februar";
    draw_period_comparison(chart, rows, month);
    EXPECT_EQ(chart.message(), QStringLiteral("Für Februar sind keine Messwerte vorhanden."));
}

TEST_F(LongTermChartTest, TypicalProfileDrawsTheMeanWithItsBand)
{
    draw_typical_profile(chart, august_rows(), mode("Typische Woche"));
    EXPECT_TRUE(chart.message().isEmpty());
    EXPECT_EQ(plot()->graphCount(), 3);
    EXPECT_EQ(
        legend_texts(plot()), (QStringList {QStringLiteral("Gewichtetes Mittel"), QStringLiteral("Minimum–Maximum")}));
    QCPGraph* mean = plot()->graph(2);
    EXPECT_EQ(mean->pen().color(), QColor(0x16, 0x8a, 0xc4));
    EXPECT_NEAR(plot()->graph(1)->brush().color().alphaF(), 0.16, 0.01);
    EXPECT_EQ(x_axis()->label(), QStringLiteral("Woche (lokale Zeit)"));
    // Seven days are labelled although all rows carry the same weekday.
    EXPECT_EQ(tick_labels(x_axis()).size(), 7);
    EXPECT_TRUE(layout_texts(plot()).contains(
        QStringLiteral("Typische Woche: Temperatur · alle Jahre und alle Messminuten gewichtet")));

    draw_typical_profile(chart, {}, mode("Typisches Jahr"));
    EXPECT_EQ(chart.message(), QStringLiteral("Für typisches jahr sind keine Messwerte vorhanden."));
}

TEST_F(LongTermChartTest, DispatcherDrawsEveryLongTermModeAndLeavesTheTimeSeries)
{
    const std::vector<ChartRow> blocks = two_years_of_days();
    const std::vector<CalendarRow> hours = august_rows();
    struct Case {
        const char* mode;
        QString title_start; // empty: not a long-term chart
    };
    const std::vector<Case> cases = {
        {"Jahresvergleich", QStringLiteral("Jahresvergleich: ")},
        {"Kalender-Heatmap", QStringLiteral("Kalender-Heatmap: ")},
        {"Monatsvergleich", QStringLiteral("Monatsvergleich: August")},
        {"Wochenvergleich", QStringLiteral("Wochenvergleich: Montagswoche 32")},
        {"Tagesvergleich", QStringLiteral("Tagesvergleich: 15.08.")},
        {"Typischer Tag", QStringLiteral("Typischer Tag: ")},
        {"Typisches Jahr", QStringLiteral("Typisches Jahr: ")},
        {"Zeitverlauf", {}},
    };
    for (const Case& test : cases) {
        chart.clear();
        // A message set beforehand shows whether the function touched the chart: a long-term mode
        // has to remove it, while Zeitverlauf has to return false and leave it standing.
        chart.show_message(QStringLiteral("vorher"));
        DatabaseChartConfiguration configuration = mode(test.mode);
        // Week 32 is the one in the rows and 08-15 exists in 2024 alone, so both comparisons find
        // values to draw.
        configuration.week = 32;
        configuration.day = "08-15";
        const bool drawn = draw_long_term_chart(chart, configuration, blocks, hours);
        EXPECT_EQ(drawn, !test.title_start.isEmpty()) << test.mode;
        if (!drawn) {
            EXPECT_EQ(chart.message(), QStringLiteral("vorher"));
            continue;
        }
        EXPECT_TRUE(chart.message().isEmpty()) << test.mode << ": " << chart.message().toStdString();
        const QStringList texts = layout_texts(plot());
        EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const QString& text) {
            return text.startsWith(test.title_start);
        })) << test.mode;
    }
}

// Widget tests of the charts and history views, drawn offscreen.

#include "analysis/history_chart_data.h"
#include "ui/charts/all_metrics_chart.h"
#include "ui/charts/chart_parts.h"
#include "ui/charts/chart_widget.h"
#include "ui/charts/correlation_chart.h"
#include "ui/charts/history_chart.h"
#include "ui/charts/history_table_model.h"
#include "ui/charts/history_views.h"

#include <qcustomplot.h>

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>

using namespace hygrowart;
using json = nlohmann::ordered_json;

namespace {

// 1,786,000,000 is 07:06:40 UTC, or 09:06:40 at the +02:00 offset that `stamp` writes. The
// generated readings count from here, so expected axis ends and row counts can be worked out from
// it.
constexpr std::int64_t START = 1'786'000'000; // 2026-08-06, summer time in Berlin

// Pads the number to two digits, so sensor 1 gives A4:C1:38:00:00:01 and sensor 12 ends in 12. The
// result keeps the six-pair form of an address for sensors 0 to 99.
std::string address(int sensor)
{
    return "A4:C1:38:00:00:" + std::string(sensor < 10 ? "0" : "") + std::to_string(sensor);
}

// The offset is fixed at 7200 s, so the text does not depend on the zone of the computer. It suits
// summer dates such as `START`; a winter date would need 3600 to be Berlin time.
std::string stamp(std::int64_t seconds)
{
    return timestamp_text_with_offset(Timestamp {std::chrono::seconds(seconds)}, 7200);
}

// Sensors with daily temperature waves and slightly different phases, read once a minute (the
// default scan interval, so that the lines are not broken at every reading) for two days, in two
// program runs.
class ChartTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The callable hands the registry a fixed time, three days after `START` and so a day
        // after the generated readings end. The real date therefore plays no part in it.
        registry = std::make_unique<DeviceRegistry>(std::filesystem::path(folder.path().toStdString()) / "devices.json",
            [] { return Timestamp {std::chrono::seconds(START + 3 * 86400)}; });
    }

    // Registers the sensor and names it, then appends its readings to `rows`. With the default
    // step that is 172,800 / 60 = 2880 rows, with a step of 600 it is 288. `with_rows` false
    // leaves a known sensor without readings, and `constant` gives it values without any variance,
    // for which no correlation can be computed.
    void add_sensor(
        int sensor, const std::string& name, bool with_rows = true, bool constant = false, std::int64_t step = 60)
    {
        const std::string id
            = registry->ensure_active(address(sensor), "GVH5075_" + std::to_string(sensor), stamp(START)).id();
        registry->rename(id, name, true, stamp(START));
        // The end is exclusive: the last of the minute readings lies at `START` + 172,740 s.
        for (std::int64_t t = START; with_rows && t < START + 2 * 86400; t += step) {
            // One full wave a day, shifted by 0.4 rad per sensor, so that no two neighbours run
            // exactly alike. Sensor 1 swings 3 degrees around 21, and the humidity moves against
            // the temperature.
            const double phase = 2 * M_PI * double(t - START) / 86400.0 + sensor * 0.4;
            json row = {{"timestamp", stamp(t)}, {"address", address(sensor)},
                {"temperature_c", constant ? 20.0 : 20.0 + sensor + 3 * std::sin(phase)},
                {"relative_humidity_percent", constant ? 50.0 : 50.0 - 8 * std::sin(phase)},
                {"battery_percent", 60 + sensor}, {"rssi_dbm", -60 - sensor},
                {"source", sensor % 2 == 0 ? "esphome_proxy" : "advertisement"},
                {"session_id", t < START + 86400 ? "run-1" : "run-2"}};
            rows.push_back(JournalRow::from_json(row));
        }
    }

    // The rows as the views read them; made when first asked for, once the rows are there.
    RowSource accessor()
    {
        // Nothing resets `source` when `rows` grows later, so a test adds its sensors and rows
        // before the first call. Later calls hand out the same object, which lets several charts
        // of one test share it.
        if (!source) {
            source = std::make_shared<RowsInMemory>(*registry, rows);
        }
        return source;
    }

    // Counts the pixels within 11 levels of the wanted colour in each channel. For 0xe66a1f, which
    // is (230, 106, 31), a pixel of (220, 110, 40) counts and white does not. The tolerance admits
    // slightly blended pixels; strongly blended line edges fall out, so tests compare against a
    // lower bound and not an exact number.
    static int colour_pixels(const QImage& image, QRgb rgb)
    {
        int count = 0;
        for (int y = 0; y < image.height(); y += 1) {
            for (int x = 0; x < image.width(); x += 1) {
                const QColor c = image.pixelColor(x, y);
                const QColor want(rgb);
                count += (std::abs(c.red() - want.red()) < 12 && std::abs(c.green() - want.green()) < 12
                             && std::abs(c.blue() - want.blue()) < 12)
                    ? 1
                    : 0;
            }
        }
        return count;
    }

    // Members are destroyed in reverse order: `source` is released before the `rows` and the
    // registry it was built from, and the folder holding devices.json goes last.
    QTemporaryDir folder;
    std::unique_ptr<DeviceRegistry> registry;
    std::vector<JournalRow> rows;
    std::shared_ptr<RowsInMemory> source;
    // Seconds between two readings, matching the default step of `add_sensor`.
    ScanIntervalAccessor scan = [] { return 60; };
};

// Returns the names in the order of the legend layer's children. The layer can hold other objects
// than entries, the legend frame for one, and the cast drops those.
std::vector<QString> legend_texts(QCustomPlot* plot)
{
    std::vector<QString> texts;
    for (QCPLayerable* layerable : plot->layer(QStringLiteral("legend"))->children()) {
        if (auto* item = qobject_cast<QCPPlottableLegendItem*>(layerable)) {
            texts.push_back(item->plottable()->name());
        }
    }
    return texts;
}

} // namespace

// Takes one widget from a full chart through panning and reset to the empty text, so it also shows
// that a second drawing replaces the first.
TEST_F(ChartTest, HistoryChartDrawsSevenPanelsAndTheEmptyText)
{
    add_sensor(1, "Wohnzimmer");
    std::vector<HistoryInputRow> inputs;
    for (const JournalRow& row : rows) {
        inputs.push_back(history_input(row));
    }
    ChartWidget chart;
    chart.resize(1100, 800);
    draw_history_chart(chart, history_chart_data(inputs, 60));
    EXPECT_TRUE(chart.message().isEmpty());
    EXPECT_EQ(chart.plot()->axisRects().size(), 7);
    EXPECT_EQ(chart.plot()->graphCount(), 7); // no bands for live rows
    EXPECT_EQ(chart.plot()->axisRects()[0]->axis(QCPAxis::atBottom)->label(), QStringLiteral("Zeit [MESZ]"));
    const QImage image = chart.render_image(QSize(1100, 800));
    // The pixel counts below read this image, so a null one ends the test here.
    ASSERT_FALSE(image.isNull());
    EXPECT_GT(colour_pixels(image, 0xe66a1f), 500); // the temperature line
    EXPECT_GT(colour_pixels(image, 0x168ac4), 200); // the humidity line

    // Panning one panel moves the time axis of all of them.
    chart.plot()->axisRects()[3]->axis(QCPAxis::atBottom)->moveRange(3600);
    EXPECT_EQ(chart.plot()->axisRects()[0]->axis(QCPAxis::atBottom)->range().lower,
        chart.plot()->axisRects()[3]->axis(QCPAxis::atBottom)->range().lower);
    chart.reset_view();
    // The pan had moved the axes by an hour; the reset has to bring back the first reading as the
    // left edge, not just any range that is the same in all panels.
    EXPECT_EQ(chart.plot()->axisRects()[0]->axis(QCPAxis::atBottom)->range().lower, double(START));

    // This row has a temperature but no timestamp. It has no place on the time axis, so the chart
    // must treat it like no data at all.
    HistoryInputRow unreadable;
    unreadable.temperature_c = 20.0;
    draw_history_chart(chart, history_chart_data(std::vector<HistoryInputRow> {unreadable}, 60));
    EXPECT_EQ(chart.message(), QStringLiteral("Noch keine Messwerte vorhanden."));
    EXPECT_FALSE(chart.render_image(QSize(400, 200)).isNull());
}

// In a frame as low as the chart tab of a small window the seven panels keep a readable height
// and the frame scrolls; a sensor heard once shows its values as markers.
TEST_F(ChartTest, HistoryPanelsStayReadableInALowFrameAndLonePointsAreMarked)
{
    add_sensor(1, "Wohnzimmer");
    // Takes a span so that the same steps can draw all the rows or just the first one.
    const auto draw = [](ChartWidget& chart, std::span<const JournalRow> rows) {
        std::vector<HistoryInputRow> inputs;
        for (const JournalRow& row : rows) {
            inputs.push_back(history_input(row));
        }
        draw_history_chart(chart, history_chart_data(inputs, 60));
    };
    ChartWidget chart;
    chart.resize(1000, 260);
    chart.show();
    draw(chart, rows);
    // The panel heights are known only after the widget has been laid out and the plot replotted.
    // Without these two steps the checks below would read sizes from before the layout.
    QApplication::processEvents();
    chart.plot()->replot();
    // Seven panels of at least 90 pixels need 630, far more than the 260 of the window, so the
    // scroll bar must have somewhere to go.
    EXPECT_GT(chart.plot_area()->verticalScrollBar()->maximum(), 0);
    ASSERT_EQ(chart.plot()->axisRects().size(), 7);
    for (QCPAxisRect* rect : chart.plot()->axisRects()) {
        EXPECT_GE(rect->height(), 90);
    }
    // Two days of readings leave no point alone.
    for (int graph = 0; graph < chart.plot()->graphCount(); ++graph) {
        // This runs over all graphs, so a separate marker graph with a visible shape would fail it
        // too.
        EXPECT_EQ(chart.plot()->graph(graph)->scatterStyle().shape(), QCPScatterStyle::ssNone);
    }

    // Heard once: every panel with a value marks it, in the panel's colour.
    draw(chart, std::span<const JournalRow>(rows.data(), 1));
    QCPGraph* temperature = nullptr;
    for (int graph = 0; graph < chart.plot()->graphCount(); ++graph) {
        QCPGraph* line = chart.plot()->graph(graph);
        // Picks the lines that hold a single reading. The marker graphs in the same list have a
        // scatter shape and are passed over; each is reached through its line instead.
        if (line->scatterStyle().isNone() && line->pen().widthF() > 0 && line->dataCount() == 1) {
            QCPGraph* markers = lone_point_markers(line);
            ASSERT_NE(markers, nullptr);
            EXPECT_EQ(markers->dataCount(), 1);
            EXPECT_EQ(markers->scatterStyle().pen().color().rgb(), line->pen().color().rgb());
            if (line->pen().color() == QColor(0xe6, 0x6a, 0x1f)) {
                temperature = line;
            }
        }
    }
    // The checks in the loop run only for graphs that pass its filter. This one makes sure that at
    // least the temperature line did, so the loop cannot succeed by checking nothing.
    ASSERT_NE(temperature, nullptr);
    EXPECT_GT(colour_pixels(chart.render_image(QSize(1000, 700)), 0xe66a1f), 10);
}

// Feeds 100,000 points with one NaN and one spike through the reduction. With 100 slots each slot
// stands for about 1000 points, so a reduction that merely took samples would very likely miss
// both.
TEST(ReducedPoints, KeepsExtremesGapsAndEndsAndEveryPointWhenZoomedIn)
{
    QVector<double> keys;
    QVector<double> values;
    for (int i = 0; i < 100'000; ++i) {
        keys.push_back(i);
        values.push_back(i == 50'000 ? std::nan("") : i == 77'777 ? 500.0 : std::sin(i / 300.0));
    }
    const QVector<QCPGraphData> all = reduced_points(keys, values, 0, 99'999, 100);
    // Up to four points per slot and one more: at most 401 remain of the 100,000.
    EXPECT_LE(all.size(), 4 * 100 + 1);
    EXPECT_EQ(all.front().key, 0.0);
    EXPECT_EQ(all.back().key, 99'999.0);
    // If the NaN were lost, the line would run straight across the gap. Exactly one may remain, as
    // there is one in the input.
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const QCPGraphData& p) { return std::isnan(p.value); }), 1);
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const QCPGraphData& p) { return p.key == 77'777.0; }));
    // The points go into the plot's data container, which needs ascending keys; `DenseLines` below
    // passes them on as already sorted.
    EXPECT_TRUE(std::is_sorted(
        all.begin(), all.end(), [](const QCPGraphData& a, const QCPGraphData& b) { return a.key < b.key; }));
    // Each slot keeps its lowest and highest value: the minimum of the sine is still there.
    EXPECT_NEAR(std::min_element(all.begin(), all.end(),
                    [](const QCPGraphData& a, const QCPGraphData& b) {
                        // Orders NaN after every number. A plain comparison with NaN is false both
                        // ways, so the search could stop at the gap and return it as the minimum.
                        return !std::isnan(a.value) && (std::isnan(b.value) || a.value < b.value);
                    })
                    ->value,
        -1.0, 1e-6);

    // Zoomed in to fewer points than slots × 4: every point, one beyond each edge.
    const QVector<QCPGraphData> zoomed = reduced_points(keys, values, 500, 600, 100);
    // Keys 500 to 600 are 101 points, below the limit of 400, and 499 and 601 make 103. The two
    // neighbours let the line run on to the edges of the plot instead of ending at the last
    // visible reading.
    ASSERT_EQ(zoomed.size(), 103);
    EXPECT_EQ(zoomed.front().key, 499.0);
    EXPECT_EQ(zoomed.back().key, 601.0);
}

// Checks that the reduction is done again whenever the time range changes: about two weeks of
// minute readings are thinned out, two hours are complete, and the reset thins them out again.
TEST_F(ChartTest, LongLinesAreReducedAndFollowTheTimeAxis)
{
    std::vector<HistoryInputRow> inputs;
    for (int minute = 0; minute < 20'000; ++minute) {
        HistoryInputRow row;
        row.timestamp = Timestamp {std::chrono::seconds(START + minute * 60)};
        row.run_id = "run";
        row.temperature_c = 20 + std::sin(minute / 100.0);
        inputs.push_back(row);
    }
    ChartWidget chart;
    draw_history_chart(chart, history_chart_data(inputs, 60));
    // The pointer is kept across the range changes below, which refill this graph rather than
    // replace it.
    QCPGraph* line = chart.plot()->graph(0);
    EXPECT_LE(line->data()->size(), 4 * REDUCED_SLOTS + 2);
    EXPECT_FALSE(line->antialiased());
    // Zoomed to two hours every reading is drawn.
    chart.plot()->axisRects()[0]->axis(QCPAxis::atBottom)->setRange(START + 3600, START + 3 * 3600);
    // Two hours are 120 steps of a minute and so 121 readings, both ends included, plus one beyond
    // each edge.
    EXPECT_EQ(line->data()->size(), 121 + 2);
    chart.reset_view();
    EXPECT_LE(line->data()->size(), 4 * REDUCED_SLOTS + 2);
    EXPECT_FALSE(chart.render_image(QSize(900, 700)).isNull());
}

// Dense lines are painted segment by segment; that must look like the polyline QCustomPlot
// would draw from the same reduced points: the same pixels but for a few at corners, nothing
// bridging a NaN break, and the pixels of a dashed line unchanged.
TEST(DenseLines, SegmentsLookLikeThePolyline)
{
    QVector<double> keys;
    QVector<double> values;
    for (int i = 0; i < 30'000; ++i) {
        keys.push_back(i);
        // A slow wave with a fast ripple, at about 33 points per pixel column, makes the line
        // dense. The sum stays within 1.2 of zero and so inside the axis from -1.5 to 1.5, where
        // no peak is cut off.
        values.push_back(i >= 14'000 && i < 16'000 ? std::nan("") : std::sin(i / 700.0) + 0.2 * std::sin(i / 9.0));
    }
    // Draws the same data either through `add_line` or as a plain graph. Ranges, pen and image
    // size are the same in both branches, so a difference between the images comes from the way of
    // painting.
    const auto render = [&](bool segmented, Qt::PenStyle style) {
        QCustomPlot plot;
        QCPAxisRect* rect = plot.axisRect();
        rect->axis(QCPAxis::atBottom)->setRange(0, 29'999);
        rect->axis(QCPAxis::atLeft)->setRange(-1.5, 1.5);
        QCPGraph* graph = nullptr;
        if (segmented) {
            graph = add_line(rect, keys, values, QColor(0xe66a1f), 1.6, style);
        } else {
            graph = plot.addGraph(rect->axis(QCPAxis::atBottom), rect->axis(QCPAxis::atLeft));
            QPen pen(QColor(0xe66a1f), 1.6);
            pen.setStyle(style);
            // QPen's default square cap would lengthen each dash and line end by half the pen
            // width, so the cap is set explicitly.
            pen.setCapStyle(Qt::FlatCap);
            graph->setPen(pen);
            graph->setAntialiased(false);
            // Gets the points `reduced_points` returns for the whole range, so the comparison does
            // not measure the reduction itself. The final true tells the container that the keys
            // are sorted already.
            graph->data()->set(reduced_points(keys, values, 0, 29'999, REDUCED_SLOTS), true);
        }
        EXPECT_FALSE(graph->antialiased());
        return plot.toPixmap(900, 400).toImage();
    };
    const auto line_pixels = [](const QImage& image, int from_x, int to_x) {
        int count = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = from_x; x < to_x; ++x) {
                const QColor c = image.pixelColor(x, y);
                // The line colour (230, 106, 31) passes all three limits. The white background
                // fails on green and blue, black axes and labels fail on red.
                count += (c.red() > 200 && c.green() < 150 && c.blue() < 80) ? 1 : 0;
            }
        }
        return count;
    };
    const auto differing = [](const QImage& a, const QImage& b) {
        EXPECT_FALSE(a.isNull());
        // The loops read `b` at the coordinates of `a`, so both images have to be of one size.
        EXPECT_EQ(a.size(), b.size());
        int count = 0;
        for (int y = 0; y < a.height(); ++y) {
            for (int x = 0; x < a.width(); ++x) {
                count += a.pixel(x, y) != b.pixel(x, y) ? 1 : 0;
            }
        }
        return count;
    };
    const QImage segments = render(true, Qt::SolidLine);
    const QImage polyline = render(false, Qt::SolidLine);
    const int drawn = line_pixels(polyline, 0, polyline.width());
    // Too few line pixels would make the comparison below meaningless. From 2001 on the permitted
    // difference of a fiftieth, or 2 %, is at least 40 pixels.
    ASSERT_GT(drawn, 2000);
    EXPECT_LT(differing(segments, polyline), drawn / 50);
    // The break lies about in the middle of the plot (keys 14,000 to 16,000): no line there.
    const int middle = segments.width() / 2;
    // The break takes up a fifteenth of the axis, at most 60 of the 900 pixels. The strip checked
    // is only 10 wide, which leaves room for the shift caused by the axis margin on the left.
    EXPECT_EQ(line_pixels(segments, middle - 5, middle + 5), 0);
    // There is a line further left, so the zero above comes from the break and not from an empty
    // image.
    EXPECT_GT(line_pixels(segments, middle - 100, middle - 50), 0);

    const QImage dashed = render(false, Qt::DashLine);
    const int dashes = line_pixels(dashed, 0, dashed.width());
    // Both bounds together show that the pen really left gaps: fewer pixels than the solid line,
    // but still a good part of them.
    EXPECT_GT(dashes, drawn / 3);
    EXPECT_LT(dashes, drawn);
    EXPECT_EQ(differing(render(true, Qt::DashLine), dashed), 0);
}

// Here single pixels may differ, because antialiasing blends the colours where pieces meet. The
// test therefore compares the mean colour distance and not the number of unequal pixels.
TEST(DenseLines, AntialiasedPiecesLookLikeTheWholePolyline)
{
    // A line as the all-metrics chart draws per sensor: 1,800 points, antialiased.
    QVector<double> keys;
    QVector<double> values;
    for (int i = 0; i < 1'800; ++i) {
        keys.push_back(i);
        values.push_back(std::sin(i / 90.0) + 0.3 * std::sin(i / 2.5));
    }
    const auto render = [&](bool segmented) {
        QCustomPlot plot;
        QCPAxisRect* rect = plot.axisRect();
        rect->axis(QCPAxis::atBottom)->setRange(0, 1'799);
        rect->axis(QCPAxis::atLeft)->setRange(-1.5, 1.5);
        QCPGraph* graph = nullptr;
        if (segmented) {
            graph = add_line(rect, keys, values, QColor(0x168ac4), 1.3);
        } else {
            graph = plot.addGraph(rect->axis(QCPAxis::atBottom), rect->axis(QCPAxis::atLeft));
            QPen pen(QColor(0x168ac4), 1.3);
            pen.setCapStyle(Qt::FlatCap);
            graph->setPen(pen);
            graph->setData(keys, values, true);
        }
        // At 1,800 points the line must keep its antialiasing, unlike the 30,000 points of the
        // test above.
        EXPECT_TRUE(graph->antialiased());
        return plot.toPixmap(900, 400).toImage();
    };
    const QImage segments = render(true);
    const QImage polyline = render(false);
    // Over the pixels either image paints, the colours differ by a few levels on average.
    long long difference = 0;
    int painted = 0;
    for (int y = 0; y < segments.height(); ++y) {
        for (int x = 0; x < segments.width(); ++x) {
            const QColor a = segments.pixelColor(x, y);
            const QColor b = polyline.pixelColor(x, y);
            // White has a red of 255 and the line one of 22, so this leaves out the background,
            // which would pull the mean towards zero. Axes and labels count as painted as well but
            // are equal in both images.
            if (a.red() < 250 || b.red() < 250) {
                ++painted;
                difference
                    += std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
            }
        }
    }
    ASSERT_GT(painted, 5000);
    // About 0.5 of 765 here; separate antialiased segments differed by about 7.5, and lines
    // without antialiasing by about 130.
    EXPECT_LT(double(difference) / painted, 3.0);
}

TEST_F(ChartTest, HistoryChartBandsGetALegend)
{
    std::vector<HistoryInputRow> inputs;
    for (int hour = 0; hour < 48; ++hour) {
        HistoryInputRow row;
        row.timestamp = Timestamp {std::chrono::seconds(START + hour * 3600)};
        row.run_id = "db";
        row.bucket_minutes = 60;
        row.temperature_c = 20 + std::sin(hour / 4.0);
        // Reads the mean set just above, so the order of these assignments matters. The band
        // reaches one degree to either side of it.
        row.temperature_min_c = *row.temperature_c - 1;
        row.temperature_max_c = *row.temperature_c + 1;
        row.relative_humidity_percent = 50;
        inputs.push_back(row);
    }
    ChartWidget chart;
    draw_history_chart(chart, history_chart_data(inputs, 60));
    EXPECT_EQ(chart.plot()->graphCount(), 5 + 2); // no battery or signal values; the band is two graphs
    // The two graphs of the band share one entry, and the lines of the five panels share the
    // other.
    EXPECT_EQ(legend_texts(chart.plot()),
        (std::vector<QString> {QStringLiteral("Minimum bis Maximum"), QStringLiteral("Mittelwert")}));
    EXPECT_FALSE(chart.render_image(QSize(900, 700)).isNull());
}

// Follows one chart through its states in order: legend clicks, highlight, difference, and the two
// messages shown when there is nothing to draw.
TEST_F(ChartTest, AllMetricsOverlaidLegendClickAndHighlight)
{
    add_sensor(1, "Wohnzimmer");
    add_sensor(2, "Bad");
    add_sensor(3, "Keller", false);
    AllMetricsChart chart(all_metrics_quantities()[0], identity_rows(*registry, *accessor()), accessor(), scan);
    chart.resize(1000, 700);
    chart.redraw();
    QCustomPlot* plot = chart.chart()->plot();
    ASSERT_TRUE(chart.chart()->message().isEmpty());
    // The readings span 172,740 s, and 172,740 / 1800 = 95.97 becomes 96.
    EXPECT_EQ(chart.block_seconds(), 96); // two days ÷ 1800, rounded up
    EXPECT_EQ(plot->graphCount(), 2); // Keller has no readings
    EXPECT_EQ(legend_texts(plot), (std::vector<QString> {QStringLiteral("Bad"), QStringLiteral("Wohnzimmer")}));
    EXPECT_GT(colour_pixels(chart.chart()->render_image(QSize(1000, 600)), sensor_colour(address(1))), 100);

    // A click on a legend entry hides the line and dims the entry; a second click shows it.
    QCPPlottableLegendItem* entry = nullptr;
    for (QCPLayerable* layerable : plot->layer(QStringLiteral("legend"))->children()) {
        if (auto* item = qobject_cast<QCPPlottableLegendItem*>(layerable); item && entry == nullptr) {
            entry = item;
        }
    }
    ASSERT_NE(entry, nullptr);
    // Emits the plot's signal directly in place of a real click. The mouse event is null, so the
    // handler has to work from the legend entry alone.
    emit plot->legendClick(entry->parentLegend(), entry, nullptr);
    EXPECT_FALSE(entry->plottable()->visible());
    EXPECT_NEAR(entry->textColor().alphaF(), 0.2, 0.01);
    emit plot->legendClick(entry->parentLegend(), entry, nullptr);
    EXPECT_TRUE(entry->plottable()->visible());

    // The highlighted sensor is drawn wide and marked; the others fade.
    chart.set_highlight(QStringLiteral("Bad"));
    ASSERT_EQ(plot->graphCount(), 2);
    // Lines are in label order, so Bad is graph 0 although it was added second. The star goes into
    // the name and so into the legend, but does not change the order.
    EXPECT_EQ(plot->graph(0)->name(), QStringLiteral("★ Bad"));
    EXPECT_DOUBLE_EQ(plot->graph(0)->pen().widthF(), 2.8);
    EXPECT_NEAR(plot->graph(1)->pen().color().alphaF(), 0.35, 0.01);

    // Difference: the reference is the zero line.
    chart.set_statistic(BlockStatistic::difference);
    // Refers to data owned by the graph, so it is read only before the next change of the chart.
    const auto& reference = *plot->graph(0)->data();
    ASSERT_FALSE(reference.isEmpty());
    for (auto point = reference.constBegin(); point != reference.constEnd(); ++point) {
        // A NaN is a break in the line; each block with a value must be exactly zero, since the
        // reference is subtracted from itself.
        EXPECT_TRUE(std::isnan(point->value) || point->value == 0.0);
    }
    EXPECT_EQ(plot->axisRects()[0]->axis(QCPAxis::atLeft)->label(), QStringLiteral("Δ °C"));
    // The difference needs a reference. With the highlight gone the chart shows a message instead
    // of falling back to another statistic.
    chart.set_highlight({});
    EXPECT_EQ(
        chart.chart()->message(), QStringLiteral("Für die Differenz muss ein sichtbares Gerät hervorgehoben werden."));
    EXPECT_FALSE(chart.chart()->render_image(QSize(500, 200)).isNull());

    // Back to the mean first, or the message about the missing reference could hide the one
    // expected next. Keller is registered without readings, so choosing it alone leaves nothing to
    // draw.
    chart.set_statistic(BlockStatistic::mean);
    chart.set_visible_keys({address(3)});
    EXPECT_EQ(chart.chart()->message(), QStringLiteral("Für die ausgewählten Geräte sind keine Messwerte vorhanden."));
}

TEST_F(ChartTest, AllMetricsSmallMultiplesAndBatteryFromZero)
{
    for (int sensor = 1; sensor <= 5; ++sensor) {
        add_sensor(sensor, "Raum " + std::to_string(sensor));
    }
    AllMetricsChart chart(all_metrics_quantities()[5], identity_rows(*registry, *accessor()), accessor(), scan);
    chart.redraw();
    // Battery values 61 … 65: the axis runs from 0 to 100.
    const QCPRange battery = chart.chart()->plot()->axisRects()[0]->axis(QCPAxis::atLeft)->range();
    EXPECT_EQ(battery.lower, 0.0);
    EXPECT_GE(battery.upper, 100.0);
    chart.set_small_multiples(true);
    QCustomPlot* plot = chart.chart()->plot();
    EXPECT_EQ(plot->axisRects().size(), 5); // two columns, three rows, the sixth place left empty
    EXPECT_EQ(plot->graphCount(), 5);
    EXPECT_FALSE(chart.chart()->render_image(QSize(1000, 800)).isNull());
    // With the difference the battery axis is free.
    chart.set_highlight(QStringLiteral("Raum 1"));
    chart.set_statistic(BlockStatistic::difference);
    EXPECT_LT(plot->axisRects()[1]->axis(QCPAxis::atLeft)->range().upper, 100.0);
}

// A sensor's colour is its own: alone, among others, overlaid or in small plots, for every
// quantity and in "Alle Geräte". Sensors sharing a colour differ in dashes and markers.
TEST_F(ChartTest, EverySensorKeepsItsOwnColourInEveryChart)
{
    for (int sensor = 1; sensor <= 12; ++sensor) {
        // A reading every ten minutes is plenty for colours.
        add_sensor(sensor, "Raum " + std::string(sensor < 10 ? "0" : "") + std::to_string(sensor), true, false, 600);
    }
    const std::vector<IdentityRows> all = identity_rows(*registry, *accessor());
    ASSERT_EQ(all.size(), 12u);
    // The charts draw their lines in the order of the labels.
    std::vector<IdentityRows> by_label = all;
    // `lines[index]` and `by_label[index]` must mean the same sensor below, which holds only when
    // both are in label order.
    std::sort(by_label.begin(), by_label.end(), [](const auto& a, const auto& b) { return a.label < b.label; });
    // The lines of a chart, without the markers of lone points.
    const auto line_pens = [](QCustomPlot* plot) {
        std::vector<QCPGraph*> lines;
        for (int graph = 0; graph < plot->graphCount(); ++graph) {
            // Marker graphs draw no connecting line, which tells them apart from the sensor lines.
            if (plot->graph(graph)->lineStyle() != QCPGraph::lsNone) {
                lines.push_back(plot->graph(graph));
            }
        }
        return lines;
    };
    for (const QuantityDefinition& quantity : all_metrics_quantities()) {
        SCOPED_TRACE(std::string(quantity.title));
        AllMetricsChart together(quantity, all, accessor(), scan);
        together.redraw();
        for (const bool small : {false, true}) {
            together.set_small_multiples(small);
            const std::vector<QCPGraph*> lines = line_pens(together.chart()->plot());
            ASSERT_EQ(lines.size(), all.size());
            std::set<std::pair<QRgb, std::pair<int, int>>> looks;
            for (std::size_t index = 0; index < all.size(); ++index) {
                // `rgb()` carries the opaque alpha 0xff in its top byte; the mask removes it so
                // that only the colour is compared.
                EXPECT_EQ(lines[index]->pen().color().rgb() & 0xffffff, sensor_colour(by_label[index].series_key));
                looks.insert({lines[index]->pen().color().rgb(),
                    {int(lines[index]->pen().style()), int(lines[index]->scatterStyle().shape())}});
            }
            // A set drops duplicates, so it has as many members as there are sensors only if each
            // combination of colour, dash style and marker shape occurs once.
            EXPECT_EQ(looks.size(), all.size()) << "two sensors look alike";
        }
    }
    for (const IdentityRows& one : all) {
        AllMetricsChart alone(all_metrics_quantities()[1], {one}, accessor(), scan);
        alone.redraw();
        const std::vector<QCPGraph*> lines = line_pens(alone.chart()->plot());
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0]->pen().color().rgb() & 0xffffff, sensor_colour(one.series_key));
        EXPECT_EQ(lines[0]->pen().style(), Qt::SolidLine);
    }
    QWidget* devices = make_all_devices_chart({by_label[0], by_label[5]}, accessor(), scan);
    auto* chart = qobject_cast<AllMetricsChart*>(devices);
    ASSERT_NE(chart, nullptr);
    // No `redraw` is called here: the chart must already have its lines when
    // `make_all_devices_chart` returns it.
    const std::vector<QCPGraph*> lines = line_pens(chart->chart()->plot());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]->pen().color().rgb() & 0xffffff, sensor_colour(by_label[0].series_key));
    EXPECT_EQ(lines[1]->pen().color().rgb() & 0xffffff, sensor_colour(by_label[5].series_key));
    // The widget was given no parent that would delete it, so the test does.
    delete devices;
}

TEST_F(ChartTest, CorrelationMatrixCellsAndEmptyText)
{
    add_sensor(1, "Wohnzimmer");
    add_sensor(2, "Bad");
    add_sensor(3, "Konstant", true, true);
    CorrelationChart chart(correlation_quantities()[0], identity_rows(*registry, *accessor()), accessor(), scan);
    chart.redraw();
    ASSERT_EQ(chart.matrix().size(), 3u);
    QStringList texts;
    for (int i = 0; i < chart.chart()->plot()->itemCount(); ++i) {
        // The cast result is used unchecked: the items of this plot are expected to be the texts
        // of the cells, one for each of the 3 × 3 pairs.
        texts << qobject_cast<QCPItemText*>(chart.chart()->plot()->item(i))->text();
    }
    EXPECT_EQ(texts.size(), 9);
    // Two other sensors, each paired with the constant one in both orders, make four cells. Its
    // own cell on the diagonal is not among them.
    EXPECT_EQ(texts.count(QStringLiteral("–")), 4); // the constant sensor against the others
    EXPECT_TRUE(texts.contains(QStringLiteral("1.00\nn=2880"))); // two days of minute readings
    // The map keeps the cool-to-warm colours: +1 is red, −1 blue.
    auto* map = qobject_cast<QCPColorMap*>(chart.chart()->plot()->plottable(0));
    ASSERT_NE(map, nullptr);
    const QColor warm = QColor::fromRgba(map->gradient().color(1.0, QCPRange(-1.0, 1.0)));
    const QColor cool = QColor::fromRgba(map->gradient().color(-1.0, QCPRange(-1.0, 1.0)));
    EXPECT_GT(warm.red(), warm.blue());
    EXPECT_GT(cool.blue(), cool.red());
    // The scale is fixed to the possible range of a correlation, so a colour means the same value
    // whatever the data.
    EXPECT_EQ(map->dataRange(), QCPRange(-1.0, 1.0));
    EXPECT_FALSE(chart.chart()->render_image(QSize(700, 600)).isNull());

    CorrelationChart empty(correlation_quantities()[0], {}, accessor(), scan);
    empty.redraw();
    EXPECT_EQ(empty.chart()->message(), QStringLiteral("Noch nicht genügend gemeinsame Messwerte vorhanden."));
}

TEST_F(ChartTest, HistoryTableNewestFirstWithFormats)
{
    add_sensor(2, "Bad", false);
    rows.push_back(JournalRow::from_json({{"timestamp", "2026-08-18T14:03:12+02:00"}, {"address", address(2)},
        {"temperature_c", 21.25}, {"relative_humidity_percent", 44.5}, {"source", "esphome_proxy"}}));
    rows.push_back(JournalRow::from_json({{"timestamp", "2026-08-18T14:04:00+02:00"}, {"address", address(2)},
        {"temperature_c", 21.0}, {"relative_humidity_percent", 45.5}, {"source", "peer_pc"}, {"proxy_host", "BUERO"}}));
    // A row whose time cannot be read belongs to no time and is not listed.
    rows.push_back(JournalRow::from_json(
        {{"timestamp", "kaputt"}, {"address", address(2)}, {"temperature_c", 9.0}, {"source", "advertisement"}}));
    const auto identity = registry->active_for_address(address(2));
    ASSERT_TRUE(identity);
    const auto entries = identity_rows(*registry, *accessor(), true);
    // Looks the sensor up by its identity, so the test does not depend on the order of the
    // entries.
    const auto entry = std::find_if(
        entries.begin(), entries.end(), [&](const IdentityRows& rows) { return rows.identity_id == identity->id(); });
    ASSERT_NE(entry, entries.end());
    HistoryTableModel model(*registry, *entry, accessor());
    // Three rows were added, but the one with the unreadable time is left out.
    ASSERT_EQ(model.rowCount(), 2);
    const auto cell = [&](int row, int column) { return model.data(model.index(row, column)).toString(); };
    EXPECT_EQ(cell(0, HistoryTableModel::TIME), QStringLiteral("18.08.2026 14:04:00 MESZ")); // newest first
    EXPECT_EQ(cell(0, HistoryTableModel::HUMIDITY), QStringLiteral("46"));
    EXPECT_EQ(cell(0, HistoryTableModel::SOURCE), QStringLiteral("Windows-PC (BUERO)"));
    EXPECT_EQ(cell(1, HistoryTableModel::TIME), QStringLiteral("18.08.2026 14:03:12 MESZ"));
    EXPECT_EQ(cell(1, HistoryTableModel::TEMPERATURE), QStringLiteral("21.2")); // as the live table rounds 21.25
    // 44.5 becomes 44 while 45.5 above becomes 46: halves go to the even neighbour, as 21.25 goes
    // to 21.2. Rounding halves up would give 45 here.
    EXPECT_EQ(cell(1, HistoryTableModel::HUMIDITY), QStringLiteral("44"));
    EXPECT_EQ(
        cell(1, HistoryTableModel::DEW_POINT), QStringLiteral("8.7")); // 8.668 by an independent Magnus computation
    EXPECT_EQ(cell(1, HistoryTableModel::BATTERY), QStringLiteral("–"));
    EXPECT_EQ(cell(1, HistoryTableModel::SOURCE), QStringLiteral("ESPHome-Proxy"));
    EXPECT_EQ(cell(1, HistoryTableModel::NAME), QStringLiteral("Bad"));
    EXPECT_EQ(cell(1, HistoryTableModel::ADDRESS), QString::fromStdString(address(2)));
    EXPECT_EQ(
        model.headerData(HistoryTableModel::ABSOLUTE, Qt::Horizontal).toString(), QStringLiteral("Abs. Feuchte g/m³"));
    // The role may combine several flags, such as a vertical alignment, so only the right-aligned
    // bit is compared.
    EXPECT_EQ(model.data(model.index(0, HistoryTableModel::RSSI), Qt::TextAlignmentRole).value<Qt::Alignment>()
            & Qt::AlignRight,
        Qt::AlignRight);
}

TEST_F(ChartTest, LiveChartsDrawOnlyTheSelectedSubTabOnce)
{
    add_sensor(1, "Wohnzimmer");
    add_sensor(2, "Bad");
    LiveHistoryCharts charts(*registry, accessor(), scan);
    charts.resize(1000, 700);
    charts.rebuild();
    ASSERT_EQ(charts.count(), 3);
    EXPECT_EQ(charts.tabText(2), QStringLiteral("Alle Geräte"));
    // `rebuild` creates the sub-tabs but draws none of them; the first one waits for the event
    // loop.
    EXPECT_FALSE(charts.is_rendered(0));
    QCoreApplication::processEvents(); // idle: the first sub-tab is drawn
    EXPECT_TRUE(charts.is_rendered(0));
    EXPECT_FALSE(charts.is_rendered(1));
    charts.setCurrentIndex(2);
    // No events are processed in between: selecting a sub-tab draws it at once. Sub-tab 1 was
    // never selected and stays undrawn.
    EXPECT_TRUE(charts.is_rendered(2));
    EXPECT_FALSE(charts.is_rendered(1));
    auto* all = qobject_cast<AllMetricsChart*>(charts.contents(2));
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(all->chart()->plot()->graphCount(), 2);
    QWidget* first = charts.contents(0);
    charts.setCurrentIndex(0);
    // The same widget pointer shows that the contents were kept. A rebuilt sub-tab would hold a
    // new widget.
    EXPECT_EQ(charts.contents(0), first); // not drawn again

    LiveHistoryTables tables(*registry, accessor());
    tables.rebuild();
    // One table per sensor; the tables have no counterpart to the "Alle Geräte" sub-tab.
    ASSERT_EQ(tables.count(), 2);
    EXPECT_EQ(qobject_cast<QTableView*>(tables.widget(0))->model()->rowCount(), 2880);

    AllMetricsView metrics(*registry, accessor(), scan);
    metrics.rebuild();
    CorrelationView correlations(*registry, accessor(), scan);
    correlations.rebuild();
    // One pass of the event loop draws the first sub-tab of both views, which were rebuilt just
    // before.
    QCoreApplication::processEvents();
    EXPECT_EQ(metrics.count(), 7);
    EXPECT_EQ(correlations.count(), 7);
    EXPECT_TRUE(metrics.is_rendered(0));
    EXPECT_TRUE(correlations.is_rendered(0));
    EXPECT_FALSE(correlations.is_rendered(6));
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Test discovery starts the program without the test environment; it needs no display either.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        // Has to happen before the QApplication is constructed, since Qt chooses its platform
        // plugin there. A value set from outside is kept.
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // Widgets can be created only while a QApplication exists, so it is made before the tests run
    // and lives until they have ended.
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}

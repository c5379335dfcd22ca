/*
 * Draws one quantity of many sensors over time, condensed to blocks, either overlaid in one plot
 * or as small diagrams. The combo boxes hold the current choice of highlight, statistic and
 * arrangement; setters and user input change them, and their signals lead to redraw. redraw reads
 * the rows, forms blocks and lines and passes these to draw_overlaid or draw_small_multiples. The
 * series and their styles are fixed in the constructor, while _visible decides which of them are
 * read.
 */
#include "ui/charts/all_metrics_chart.h"

#include "analysis/chart_rules.h"
#include "analysis/measurement_series.h"
#include "ui/charts/chart_axes.h"
#include "ui/charts/chart_parts.h"
#include "ui/charts/chart_widget.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <map>

namespace hygrowart {

namespace {

// A string_view need not end in a null character, so its length is passed along.
QString text_of(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// Entry 0 of the highlight box; redraw recognises it by its index, set_highlight finds it by this
// text.
const QString NO_HIGHLIGHT = QStringLiteral("Keine Hervorhebung");

// The mean leaves the switch and shares the final return, which gives a result on every path.
QString statistic_name(BlockStatistic statistic)
{
    switch (statistic) {
    case BlockStatistic::minimum:
        return QStringLiteral("Minimum");
    case BlockStatistic::maximum:
        return QStringLiteral("Maximum");
    case BlockStatistic::difference:
        return QStringLiteral("Differenz zur Hervorhebung");
    case BlockStatistic::mean:
        break;
    }
    return QStringLiteral("Mittelwert");
}

} // namespace

// One sensor's line as handed to the drawing methods. series points into _series and is not owned;
// keys and values run in parallel, and a value may be NaN, which value_bounds skips.
struct AllMetricsChart::Line {
    const IdentityRows* series;
    QVector<double> keys;
    QVector<double> values;
    bool highlighted;
};

// Sets up the controls but draws nothing itself: the first picture comes from a changed control or
// from set_visible_keys.
AllMetricsChart::AllMetricsChart(QuantityDefinition quantity, std::vector<IdentityRows> identities, RowSource rows,
    ScanIntervalAccessor scan_interval, QWidget* parent)
    : QWidget(parent),
      _quantity(quantity),
      _rows(std::move(rows)),
      _scan_interval(std::move(scan_interval)),
      _highlight(new QComboBox),
      _statistic(new QComboBox),
      _arrangement(new QComboBox),
      _chart(new ChartWidget)
{
    // The labels have to be copied into the box before identities is moved into series_by_key
    // below.
    _highlight->addItem(NO_HIGHLIGHT);
    for (const IdentityRows& identity : identities) {
        _highlight->addItem(QString::fromStdString(identity.label));
    }
    _series = series_by_key(std::move(identities));
    std::vector<std::string> keys;
    for (const IdentityRows& series : _series) {
        _visible.insert(series.series_key);
        keys.push_back(series.series_key);
    }
    // Styles are computed once from all series, not just the visible ones, so a sensor keeps its
    // colour and markers when others are hidden.
    _styles = sensor_styles(keys);
    _highlight->setToolTip(QStringLiteral("Hebt ein Gerät hervor; bei Referenzdifferenz ist es die Nulllinie."));
    // The enum value travels as item data, so redraw does not depend on the order of the entries.
    // The mean comes first and is therefore the initial choice.
    for (const BlockStatistic statistic :
        {BlockStatistic::mean, BlockStatistic::minimum, BlockStatistic::maximum, BlockStatistic::difference}) {
        _statistic->addItem(statistic_name(statistic), int(statistic));
    }
    _statistic->setToolTip(QStringLiteral(
        "Verdichtet alle Messwerte je sichtbarem Zeitblock als Mittel, Minimum, Maximum oder Referenzdifferenz."));
    _arrangement->addItems({QStringLiteral("Überlagert"), QStringLiteral("Kleine Diagramme")});
    _arrangement->setToolTip(
        QStringLiteral("Zeigt alle Geräte gemeinsam oder als kleine Diagramme mit gemeinsamer Zeitachse."));
    auto* choose = new QPushButton(QStringLiteral("Geräte auswählen …"));
    choose->setToolTip(QStringLiteral("Wählt ohne Datenverlust die Geräte aus, die in dieser Grafik sichtbar sind."));

    auto* controls = new QHBoxLayout;
    controls->addWidget(new QLabel(QStringLiteral("Hervorheben:")));
    controls->addWidget(_highlight);
    controls->addSpacing(12);
    controls->addWidget(new QLabel(QStringLiteral("Wert:")));
    controls->addWidget(_statistic);
    controls->addSpacing(12);
    controls->addWidget(new QLabel(QStringLiteral("Anordnung:")));
    controls->addWidget(_arrangement);
    controls->addSpacing(12);
    controls->addWidget(choose);
    controls->addStretch(1);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addLayout(controls);
    layout->addWidget(_chart, 1);

    // Connected after the boxes are filled, because adding the first entry already changes the
    // current index and would start a redraw in the middle of construction.
    const auto changed = [this] { redraw(); };
    connect(_highlight, &QComboBox::currentIndexChanged, this, changed);
    connect(_statistic, &QComboBox::currentIndexChanged, this, changed);
    connect(_arrangement, &QComboBox::currentIndexChanged, this, changed);
    connect(choose, &QPushButton::clicked, this, &AllMetricsChart::choose_devices);
    connect(
        _chart->plot(), &QCustomPlot::legendClick, this, [this](QCPLegend*, QCPAbstractLegendItem* item, QMouseEvent*) {
            // The clicked item is null or of another type when the click did not hit a line's
            // entry.
            auto* entry = qobject_cast<QCPPlottableLegendItem*>(item);
            if (entry == nullptr) {
                return;
            }
            QCPAbstractPlottable* line = entry->plottable();
            auto* graph = qobject_cast<QCPGraph*>(line);
            if (graph != nullptr) {
                set_line_visible(graph, !graph->visible());
            } else {
                line->setVisible(!line->visible());
            }
            // The entry of a hidden line stays in the legend with faded text, so that a second
            // click can bring the line back. _visible is not touched: the next redraw creates new
            // graphs, and they are shown again.
            QColor text = entry->textColor();
            text.setAlphaF(line->visible() ? 1.0f : 0.2f);
            entry->setTextColor(text);
            _chart->plot()->replot();
        });
}

// An unknown label gives index -1, which is raised to 0 and so means no highlight. The redraw
// comes from the box's signal and is skipped when the index stays the same.
void AllMetricsChart::set_highlight(const QString& label)
{
    const int index = _highlight->findText(label.isEmpty() ? NO_HIGHLIGHT : label);
    _highlight->setCurrentIndex(std::max(index, 0));
}

void AllMetricsChart::set_statistic(BlockStatistic statistic)
{
    _statistic->setCurrentIndex(_statistic->findData(int(statistic)));
}

void AllMetricsChart::set_small_multiples(bool small)
{
    // 1 is the position of "Kleine Diagramme" in the constructor's list; redraw tests for the same
    // number.
    _arrangement->setCurrentIndex(small ? 1 : 0);
}

// Replaces the whole selection and redraws even if it is unchanged. Keys without a series have no
// effect, and an empty set leads to the message that there are no values.
void AllMetricsChart::set_visible_keys(const std::set<std::string>& keys)
{
    _visible = keys;
    redraw();
}

void AllMetricsChart::choose_devices()
{
    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("Geräte für %1").arg(text_of(_quantity.title)));
    auto* text = new QLabel(
        QStringLiteral("Nur ausgewählte Geräte werden gezeichnet; die Daten selbst bleiben vollständig erhalten."));
    text->setWordWrap(true);
    auto* list = new QListWidget;
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list->setToolTip(QStringLiteral("Mehrfachauswahl mit Strg oder Umschalt; anschließend Übernehmen wählen."));
    // Pointers are sorted instead of the series, so the order of _series stays as it is.
    std::vector<const IdentityRows*> sorted;
    for (const IdentityRows& series : _series) {
        sorted.push_back(&series);
    }
    std::stable_sort(sorted.begin(), sorted.end(), [](const IdentityRows* a, const IdentityRows* b) {
        return QString::fromStdString(a->label).compare(QString::fromStdString(b->label), Qt::CaseInsensitive) < 0;
    });
    for (const IdentityRows* series : sorted) {
        // Passing the list inserts the item at once, which setSelected below needs, as an item
        // outside a list cannot be selected.
        auto* item = new QListWidgetItem(QString::fromStdString(series->label), list);
        // The key identifies the series when the selection is read back; the label is only for
        // display.
        item->setData(Qt::UserRole, QString::fromStdString(series->series_key));
        item->setSelected(_visible.contains(series->series_key));
    }
    // Room for 6 to 18 lines: 3 devices still get 6, and 40 get 18 and a scroll bar.
    const int lines = std::clamp(int(sorted.size()), 6, 18);
    list->setMinimumHeight(lines * list->fontMetrics().height() + 8);
    auto* all = new QPushButton(QStringLiteral("Alle"));
    all->setToolTip(QStringLiteral("Wählt alle Geräte aus."));
    auto* none = new QPushButton(QStringLiteral("Keine"));
    none->setToolTip(QStringLiteral("Hebt die Auswahl aller Geräte auf."));
    auto* apply = new QPushButton(QStringLiteral("Übernehmen"));
    apply->setToolTip(QStringLiteral("Übernimmt die Auswahl und zeichnet die Grafik neu."));
    connect(all, &QPushButton::clicked, list, &QListWidget::selectAll);
    connect(none, &QPushButton::clicked, list, &QListWidget::clearSelection);
    connect(apply, &QPushButton::clicked, &dialog, &QDialog::accept);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(all);
    buttons->addWidget(none);
    buttons->addStretch(1);
    buttons->addWidget(apply);
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(text);
    layout->addWidget(list, 1);
    layout->addLayout(buttons);
    // Closing the dialog in any other way than "Übernehmen" leaves _visible and the chart
    // untouched.
    if (dialog.exec() != QDialog::Accepted) {
        return;
    }
    std::set<std::string> keys;
    for (const QListWidgetItem* item : list->selectedItems()) {
        keys.insert(item->data(Qt::UserRole).toString().toStdString());
    }
    set_visible_keys(keys);
}

// Rebuilds the whole picture from the rows. Each exit after the chart is cleared leaves either a
// message or a new drawing. Without a scan interval accessor the block length is computed from 60.
void AllMetricsChart::redraw()
{
    const auto statistic = BlockStatistic(_statistic->currentData().toInt());
    const QString highlight = _highlight->currentIndex() > 0 ? _highlight->currentText() : QString();

    // 1. The points of every visible sensor. The block length depends on the span of all of
    // them, so a first pass finds the span and a second one collects each sensor's values into
    // one reused buffer and condenses them to blocks at once: ten sensors of a year are five
    // million values, and keeping them all until the blocks are known cost more than reading
    // the moments twice.
    std::vector<const IdentityRows*> visible;
    // Starting at the opposite extremes lets the first usable row set both bounds; they are read
    // only if some sensor had a value.
    std::int64_t first = std::numeric_limits<std::int64_t>::max();
    std::int64_t last = std::numeric_limits<std::int64_t>::min();
    for (const IdentityRows& series : _series) {
        if (!_visible.contains(series.series_key)) {
            continue;
        }
        bool has_values = false;
        series.for_each(*_rows, [&](const JournalRow& row) {
            const auto instant = row.instant();
            // Rows without a time or without this quantity do not widen the span, and a sensor
            // with no usable row is left out of the second pass.
            if (instant && converted_value(row, _quantity)) {
                const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(instant->time_since_epoch());
                first = std::min<std::int64_t>(first, seconds.count());
                last = std::max<std::int64_t>(last, seconds.count());
                has_values = true;
            }
        });
        if (has_values) {
            visible.push_back(&series);
        }
    }
    _chart->clear();
    if (visible.empty()) {
        _chart->show_message(QStringLiteral("Für die ausgewählten Geräte sind keine Messwerte vorhanden."));
        return;
    }
    // 2.–4. Blocks, statistic and reference.
    _block_seconds = all_metrics_block_seconds(_scan_interval ? _scan_interval() : 60, double(last - first));
    const bool difference = statistic == BlockStatistic::difference;
    std::vector<std::vector<BlockValue>> blocks;
    // The highlighted sensor's position in blocks. It stays empty when nothing is highlighted, or
    // when that sensor is hidden or has no values.
    std::optional<std::size_t> reference;
    std::vector<TimedValue> values;
    for (const IdentityRows* series : visible) {
        values.clear();
        // A negative row count would turn into a huge size and make reserve throw, so it is raised
        // to 0. The count only sizes the buffer; the values come from the rows themselves.
        values.reserve(static_cast<std::size_t>(std::max<std::int64_t>(series->row_count, 0)));
        series->for_each(*_rows, [&](const JournalRow& row) {
            const auto instant = row.instant();
            const auto value = instant ? converted_value(row, _quantity) : std::nullopt;
            if (value) {
                const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(instant->time_since_epoch());
                values.push_back({seconds.count(), *value});
            }
        });
        if (!highlight.isEmpty() && QString::fromStdString(series->label) == highlight) {
            // The size before push_back is the index this sensor is about to get. blocks gets one
            // entry per visible sensor, so the same index serves both vectors.
            reference = blocks.size();
        }
        blocks.push_back(aggregate_blocks(values, _block_seconds, statistic));
    }
    if (difference && !reference) {
        _chart->show_message(QStringLiteral("Für die Differenz muss ein sichtbares Gerät hervorgehoben werden."));
        return;
    }
    if (difference) {
        // A copy is needed because the loop also overwrites the reference's own entry; sensors
        // after it would otherwise be compared with differences instead of measured values.
        const std::vector<BlockValue> reference_blocks = blocks[*reference];
        for (auto& series_blocks : blocks) {
            series_blocks = difference_to_reference(series_blocks, reference_blocks);
        }
    }
    // 5.–6. Lines in label order, broken at gaps of more than 1.6 blocks.
    std::vector<Line> lines;
    std::vector<Timestamp> starts;
    for (std::size_t i = 0; i < visible.size(); ++i) {
        // An entry can be empty once differences are formed. Skipping it guarantees that each line
        // has points, which the drawing methods rely on when they take the first and last key.
        if (blocks[i].empty()) {
            continue;
        }
        std::vector<ChartPoint> points;
        points.reserve(blocks[i].size());
        for (const BlockValue& block : blocks[i]) {
            // A point sits at the start of its block: block 3 of 600 seconds is drawn at 1800
            // seconds after the epoch.
            const Timestamp start {std::chrono::seconds(block.block * _block_seconds)};
            points.push_back({start, block.value, {}});
            starts.push_back(start);
        }
        // With blocks of 600 seconds the limit is 960: neighbouring starts are 600 apart and stay
        // joined, while one missing block makes 1200 and breaks the line.
        const ChartLine line = line_points_with_gaps(points, 1.6 * double(_block_seconds));
        lines.push_back({visible[i], time_keys(line.x), QVector<double>(line.y.begin(), line.y.end()),
            !highlight.isEmpty() && QString::fromStdString(visible[i]->label) == highlight});
    }
    // The order fixed here is the order of the legend entries and of the small diagrams. Equal
    // labels keep the order of _series.
    std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
        return QString::fromStdString(a.series->label)
                   .compare(QString::fromStdString(b.series->label), Qt::CaseInsensitive)
            < 0;
    });
    if (lines.empty()) {
        _chart->show_message(QStringLiteral("Es gibt keine gemeinsamen Zeitblöcke für die gewählte Darstellung."));
        return;
    }
    const QString zone = QString::fromStdString(timezone_label(starts));
    const QString title = QStringLiteral("%1 · %2").arg(text_of(_quantity.title), statistic_name(statistic));
    if (_arrangement->currentIndex() == 1) {
        draw_small_multiples(lines, title, zone);
    } else {
        draw_overlaid(lines, title, zone);
    }
}

// Adds 5 % of the span on both sides, or 0.5 when all values are equal, so that a flat line does
// not produce an empty range. Values from 40 to 60 give 39 to 61. Humidity is cut to 0 to 100: 2
// to 98 widens to -2.8 to 102.8 and is cut back. Quantities with from_zero start at 0 and reach at
// least 100. Differences may be negative, so neither rule applies to them.
void AllMetricsChart::apply_value_range(QCPAxis* axis, double low, double high) const
{
    const bool difference = BlockStatistic(_statistic->currentData().toInt()) == BlockStatistic::difference;
    const double margin = std::max((high - low) * 0.05, high == low ? 0.5 : 0.0);
    low -= margin;
    high += margin;
    if (!difference && _quantity.from_zero) {
        low = 0.0;
        high = std::max(high, 100.0);
    } else if (!difference && _quantity.quantity == Quantity::humidity) {
        low = std::max(low, 0.0);
        high = std::min(high, 100.0);
    }
    axis->setRange(low, high);
}

namespace {

// Sensors that share a colour differ in the dashes of their line and in markers along it.
constexpr std::array<Qt::PenStyle, 3> VARIANT_DASHES = {Qt::DotLine, Qt::DashDotLine, Qt::DashDotDotLine};
// Dashes repeat after three variants, markers after six. Variant 4 has the first dash pattern
// again but the fourth marker, so six variants of a colour stay distinct.
constexpr std::array<QCPScatterStyle::ScatterShape, 6> VARIANT_MARKERS
    = {QCPScatterStyle::ssCircle, QCPScatterStyle::ssSquare, QCPScatterStyle::ssTriangle, QCPScatterStyle::ssDiamond,
        QCPScatterStyle::ssCross, QCPScatterStyle::ssPlus};
// About this many markers along a line.
constexpr int MARKERS_PER_LINE = 24;
// Below these heights the chart scrolls rather than squeezing its plots.
constexpr int MINIMUM_OVERLAID_HEIGHT = 320;
constexpr int MINIMUM_SMALL_ROW_HEIGHT = 150;
constexpr int SMALL_TITLE_HEIGHT = 30;

// Needs the graph's data to be in place, since the marker spacing is computed from its point
// count. Archived sensors are dashed whatever their variant, so among them only the markers tell
// sensors of one colour apart.
void style_line(
    QCPGraph* graph, const IdentityRows& series, const SensorStyle& style, bool highlighted, bool any_highlight)
{
    // Lines are faded to 0.35 only when some other line is highlighted; without a highlight all
    // have full colour.
    const QColor colour = rgb_colour(style.colour, (highlighted || !any_highlight) ? 1.0 : 0.35);
    QPen pen(colour, highlighted ? 2.8 : 1.3);
    pen.setStyle(series.archived ? Qt::DashLine : Qt::SolidLine);
    QCPScatterStyle::ScatterShape marker = QCPScatterStyle::ssNone;
    if (style.variant > 0) {
        const auto variant = static_cast<std::size_t>(style.variant - 1);
        if (!series.archived) {
            pen.setStyle(VARIANT_DASHES[variant % VARIANT_DASHES.size()]);
        }
        marker = VARIANT_MARKERS[variant % VARIANT_MARKERS.size()];
        graph->setScatterStyle(QCPScatterStyle(marker, colour, Qt::white, 6));
        // The skip is the number of points between two markers: 2400 points give 2400 / 24 - 1 =
        // 99, a marker on each hundredth point. Below 48 points it is 0 and every point is marked.
        graph->setScatterSkip(std::max(0, graph->dataCount() / MARKERS_PER_LINE - 1));
    }
    set_line_pen(graph, pen, marker);
}

// Without a usable value the result is plus and minus infinity, which leaves the bounds unchanged
// when the caller merges them with min and max.
std::pair<double, double> value_bounds(const QVector<double>& values)
{
    double low = std::numeric_limits<double>::infinity();
    double high = -low;
    for (const double value : values) {
        if (!std::isnan(value)) {
            low = std::min(low, value);
            high = std::max(high, value);
        }
    }
    return {low, high};
}

} // namespace

// Puts all lines into one axis rect with common axes. The ranges are gathered while the lines are
// added and applied afterwards, as they depend on all of them.
void AllMetricsChart::draw_overlaid(const std::vector<Line>& lines, const QString& title, const QString& zone)
{
    QCustomPlot* plot = _chart->plot();
    const bool any_highlight = std::any_of(lines.begin(), lines.end(), [](const Line& l) { return l.highlighted; });
    QCPAxisRect* rect = add_titled_rect(
        plot, plot->plotLayout(), 0, 0, QStringLiteral("%1 · Legende anklicken zum Ein-/Ausblenden").arg(title), 10.5);
    // A tiny stretch factor keeps the title row at its minimum height and leaves the space to the
    // plot.
    plot->plotLayout()->setRowStretchFactor(0, 0.001);
    double low = std::numeric_limits<double>::infinity();
    double high = -low;
    double first = low;
    double last = -low;
    std::vector<QCPGraph*> graphs;
    QVector<double> all_keys;
    QVector<double> all_values;
    for (const Line& line : lines) {
        // The colour and width given here are provisional; style_line sets the real pen.
        QCPGraph* graph = add_line(rect, line.keys, line.values, QColor(), 1.0);
        style_line(graph, *line.series, _styles.at(line.series->series_key), line.highlighted, any_highlight);
        graph->setName(
            (line.highlighted ? QStringLiteral("★ ") : QString()) + QString::fromStdString(line.series->label));
        if (line.highlighted) {
            graph->setLayer(QStringLiteral("main")); // drawn above the others
        }
        graphs.push_back(graph);
        const auto [line_low, line_high] = value_bounds(line.values);
        low = std::min(low, line_low);
        high = std::max(high, line_high);
        first = std::min(first, line.keys.front());
        last = std::max(last, line.keys.back());
        all_keys += line.keys;
        all_values += line.values;
    }
    QCPAxis* x = rect->axis(QCPAxis::atBottom);
    QCPAxis* y = rect->axis(QCPAxis::atLeft);
    const bool difference = BlockStatistic(_statistic->currentData().toInt()) == BlockStatistic::difference;
    style_time_axis(x, 10, zone);
    style_value_axis(
        y, 9, _quantity.whole_ticks, (difference ? QStringLiteral("Δ ") : QString()) + text_of(_quantity.unit));
    // If all points share one moment, the range would have no width, so it is extended by 60.
    x->setRange(first, last > first ? last : first + 60);
    apply_value_range(y, low, high);
    QCPLegend* legend = add_legend(rect, all_keys, all_values);
    // One column per eight entries, rounded up, and at most three: 8 lines give one column, 9 give
    // two, 17 or more give three.
    const int columns = std::min(3, int((lines.size() + 7) / 8));
    legend->setFillOrder(QCPLayoutGrid::foRowsFirst);
    // Filling by rows, the wrap is the number of entries per column, again rounded up: 9 lines in
    // two columns wrap after 5. It is set before the entries are added, and the alphabetical order
    // runs down each column.
    legend->setWrap(int((lines.size() + columns - 1) / columns));
    legend->setSelectableParts(QCPLegend::spItems);
    for (QCPGraph* graph : graphs) {
        graph->addToLegend(legend);
    }
    _chart->set_minimum_plot_height(MINIMUM_OVERLAID_HEIGHT);
    _chart->finish();
}

// Gives each line its own plot in a grid. All share one time range so that they can be compared
// moment by moment, while each value axis fits its own line.
void AllMetricsChart::draw_small_multiples(const std::vector<Line>& lines, const QString& title, const QString& zone)
{
    QCustomPlot* plot = _chart->plot();
    const bool any_highlight = std::any_of(lines.begin(), lines.end(), [](const Line& l) { return l.highlighted; });
    QFont title_font = plot->font();
    title_font.setPointSizeF(10.5);
    title_font.setBold(true);
    plot->plotLayout()->addElement(
        0, 0, new QCPTextElement(plot, QStringLiteral("%1 · %2 Geräte").arg(title).arg(lines.size()), title_font));
    auto* grid = new QCPLayoutGrid;
    plot->plotLayout()->addElement(1, 0, grid);
    plot->plotLayout()->setRowStretchFactor(0, 0.001);
    grid->setColumnSpacing(16);
    const int count = int(lines.size());
    // Up to four diagrams stand in one column, more in two; five diagrams take (5 + 1) / 2 = 3
    // rows.
    const int columns = count <= 4 ? 1 : 2;
    const int rows = (count + columns - 1) / columns;
    double first = std::numeric_limits<double>::infinity();
    double last = -first;
    for (const Line& line : lines) {
        first = std::min(first, line.keys.front());
        last = std::max(last, line.keys.back());
    }
    const bool difference = BlockStatistic(_statistic->currentData().toInt()) == BlockStatistic::difference;
    std::vector<QCPAxis*> time_axes;
    // The shared margin group gives the plots equal left and right margins, so the same moment
    // lines up within a column even if the value labels differ in width.
    auto* margins = new QCPMarginGroup(plot);
    for (int index = 0; index < count; ++index) {
        const Line& line = lines[std::size_t(index)];
        const int row = index / columns;
        const int column = index % columns;
        // Each diagram takes two grid rows, its title in row * 2 and its plot below; the stretch
        // factors after the loop follow the same numbering.
        QCPAxisRect* rect = add_titled_rect(plot, grid, row * 2, column,
            (line.highlighted ? QStringLiteral("★ ") : QString()) + QString::fromStdString(line.series->label), 9.0);
        rect->setMarginGroup(QCP::msLeft | QCP::msRight, margins);
        QCPGraph* graph = add_line(rect, line.keys, line.values, QColor(), 1.0);
        style_line(graph, *line.series, _styles.at(line.series->series_key), line.highlighted, any_highlight);
        QCPAxis* x = rect->axis(QCPAxis::atBottom);
        QCPAxis* y = rect->axis(QCPAxis::atLeft);
        // An odd count leaves the last cell empty. With five diagrams in two columns, index 3 is
        // in the middle row but has nothing below it (3 + 2 >= 5), so it shows the time labels
        // too.
        const bool bottom_of_column = row == rows - 1 || index + columns >= count;
        style_time_axis(x, 6, zone, index == count - 1);
        x->setTickLabels(bottom_of_column);
        // Only the first diagram names the unit, which is the same for the others.
        style_value_axis(y, 5, _quantity.whole_ticks,
            index == 0 ? (difference ? QStringLiteral("Δ ") : QString()) + text_of(_quantity.unit) : QString());
        x->setRange(first, last > first ? last : first + 60);
        const auto [low, high] = value_bounds(line.values);
        apply_value_range(y, low, high);
        time_axes.push_back(x);
    }
    for (int row = 0; row < rows; ++row) {
        grid->setRowStretchFactor(row * 2, 0.001);
        grid->setRowStretchFactor(row * 2 + 1, 1.0);
    }
    _chart->share_time_axes(time_axes);
    // The height grows with the rows: eight diagrams in two columns need 30 + 4 * 150 = 630.
    _chart->set_minimum_plot_height(SMALL_TITLE_HEIGHT + rows * MINIMUM_SMALL_ROW_HEIGHT);
    _chart->finish();
}

} // namespace hygrowart

/*
 * Turns the shared chart rules into QCustomPlot ticks, and sets the pens, labels and colours of
 * axes. QCustomPlot calls a ticker's generate() for the range it is about to show, so ticks follow
 * panning and zooming without further calls. The axis style functions give each axis its own
 * ticker and leave range and data alone.
 */
#include "ui/charts/chart_axes.h"

#include "analysis/chart_rules.h"

namespace hygrowart {

void GermanDateTicker::generate(const QCPRange& range, const QLocale& /*locale*/, QChar /*format_char*/,
    int /*precision*/, QVector<double>& ticks, QVector<double>* sub_ticks, QVector<QString>* tick_labels)
{
    ticks.clear();
    // QCustomPlot passes null for sub ticks or labels an axis does not show. Vectors it does pass
    // are reused, so old entries must go.
    if (sub_ticks) {
        sub_ticks->clear();
    }
    if (tick_labels) {
        tick_labels->clear();
    }
    for (const DateTick& tick : date_ticks(range.lower, range.upper, _max_ticks)) {
        ticks.push_back(double(tick.seconds));
        if (tick_labels) {
            tick_labels->push_back(QString::fromStdString(tick.label));
        }
    }
}

void NiceStepTicker::generate(const QCPRange& range, const QLocale& locale, QChar /*format_char*/, int /*precision*/,
    QVector<double>& ticks, QVector<double>* sub_ticks, QVector<QString>* tick_labels)
{
    ticks.clear();
    if (sub_ticks) {
        sub_ticks->clear();
    }
    if (tick_labels) {
        tick_labels->clear();
    }
    // A step of 0.05 gives 1.30, rounded up to 2 decimals. For 0.1 the 1e-9 keeps a rounding error
    // just above 1 from giving 2. tick_values() below needs the same arguments, or the decimals
    // would not fit its values.
    const double step = tick_step(range.lower, range.upper, _max_ticks, _whole_numbers);
    // Enough decimals to tell neighbouring ticks apart, and no more.
    const int decimals = step >= 1.0 ? 0 : int(std::ceil(-std::log10(step) - 1e-9));
    for (const double value : tick_values(range.lower, range.upper, _max_ticks, _whole_numbers)) {
        ticks.push_back(value);
        if (tick_labels) {
            tick_labels->push_back(locale.toString(value, 'f', decimals));
        }
    }
}

void style_grid(QCPAxisRect* rect)
{
    for (QCPAxis* axis : rect->axes()) {
        axis->grid()->setPen(QPen(QColor(0xd5, 0xd5, 0xd5), 0.6));
        // Without a pen of its own, the line at zero is drawn like any other grid line.
        axis->grid()->setZeroLinePen(Qt::NoPen);
        axis->setBasePen(QPen(QColor(0x80, 0x80, 0x80)));
        axis->setTickPen(QPen(QColor(0x80, 0x80, 0x80)));
        axis->setSubTickPen(Qt::NoPen);
        axis->setTickLabelColor(QColor(0x30, 0x30, 0x30));
        axis->setLabelColor(QColor(0x30, 0x30, 0x30));
    }
}

void style_value_axis(QCPAxis* axis, int max_ticks, bool whole_numbers, const QString& label)
{
    axis->setTicker(QSharedPointer<NiceStepTicker>::create(max_ticks, whole_numbers));
    axis->setLabel(label);
}

void style_time_axis(QCPAxis* axis, int max_ticks, const QString& zone_label, bool with_label)
{
    axis->setTicker(QSharedPointer<GermanDateTicker>::create(max_ticks));
    axis->setLabel(with_label ? QStringLiteral("Zeit [%1]").arg(zone_label) : QString());
}

QColor rgb_colour(std::uint32_t rgb, double opacity)
{
    // QColor takes a plain QRgb as opaque, so only `opacity` decides the alpha.
    QColor colour(QRgb(rgb & 0xffffff));
    colour.setAlphaF(float(opacity));
    return colour;
}

QCPColorGradient cool_to_warm_gradient()
{
    QCPColorGradient gradient;
    gradient.clearColorStops();
    gradient.setColorInterpolation(QCPColorGradient::ciRGB);
    // Positions run from 0 to 1 over the data range: with −1 to +1, a value of 0 lands on the grey
    // at 0.5 and +0.5 on the stop at 0.75. A range not centred on zero would shift the neutral
    // colour.
    gradient.setColorStopAt(0.0, QColor(0x3b, 0x4c, 0xc0));
    gradient.setColorStopAt(0.25, QColor(0x8d, 0xb0, 0xfe));
    gradient.setColorStopAt(0.5, QColor(0xdd, 0xdd, 0xdd));
    gradient.setColorStopAt(0.75, QColor(0xf4, 0x9a, 0x7b));
    gradient.setColorStopAt(1.0, QColor(0xb4, 0x04, 0x26));
    return gradient;
}

} // namespace hygrowart

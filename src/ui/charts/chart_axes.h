#pragma once

// The axis and colour conventions every chart of the program shares on QCustomPlot: German date
// ticks in local time, value ticks at steps of 1, 2, 5 or 10 × 10^k, the light grid, the sensor
// colours and the cool-to-warm colour map of correlation heat maps.

#include <qcustomplot.h>

#include <cstdint>

namespace hygrowart {

// A time axis (seconds since 1970 UTC) with min_ticks … max_ticks concise German date labels.
class GermanDateTicker : public QCPAxisTicker {
public:
    explicit GermanDateTicker(int max_ticks) : _max_ticks(max_ticks) { }
    void generate(const QCPRange& range, const QLocale& locale, QChar format_char, int precision,
        QVector<double>& ticks, QVector<double>* sub_ticks, QVector<QString>* tick_labels) override;

private:
    int _max_ticks;
};

// Value ticks at the smallest step of 1, 2, 5 or 10 × 10^k that gives at most max_ticks ticks in
// the visible range; follows zooming.
class NiceStepTicker : public QCPAxisTicker {
public:
    NiceStepTicker(int max_ticks, bool whole_numbers) : _max_ticks(max_ticks), _whole_numbers(whole_numbers) { }
    void generate(const QCPRange& range, const QLocale& locale, QChar format_char, int precision,
        QVector<double>& ticks, QVector<double>* sub_ticks, QVector<QString>* tick_labels) override;

private:
    int _max_ticks;
    bool _whole_numbers;
};

// Grid, fonts and tick rule of a value axis.
void style_value_axis(QCPAxis* axis, int max_ticks, bool whole_numbers, const QString& label = {});
// A time axis labelled "Zeit [{zone_label}]".
void style_time_axis(QCPAxis* axis, int max_ticks, const QString& zone_label, bool with_label = true);
// The light grid of every panel.
void style_grid(QCPAxisRect* rect);

QColor rgb_colour(std::uint32_t rgb, double opacity = 1.0);

// Blue for −1 through a light neutral to red for +1.
QCPColorGradient cool_to_warm_gradient();

} // namespace hygrowart

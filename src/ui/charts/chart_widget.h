#pragma once

// The frame of every chart: a toolbar (pan, zoom, reset, save as PNG or PDF) above a QCustomPlot,
// or a German message in its place when there is nothing to draw. A chart of many panels gives
// the plot a minimum height, below which the frame scrolls instead of squeezing the panels. Chart builders fill plot()
// and call finish(); the toolbar's "Zurücksetzen" returns every axis to the ranges finish() saw.

#include <QWidget>

#include <vector>

class QCustomPlot;
class QCPAxis;
class QCPRange;
class QLabel;
class QScrollArea;
class QStackedWidget;
class QAction;

namespace hygrowart {

class ChartWidget : public QWidget {
    Q_OBJECT

public:
    explicit ChartWidget(QWidget* parent = nullptr);

    QCustomPlot* plot() const { return _plot; }

    // Removes every graph, item, extra axis rect and layout element, back to an empty plot.
    void clear();
    // Shows the text instead of the plot (with a 20-pixel margin), as for charts without data.
    void show_message(const QString& text);
    // The message shown, empty while the plot is shown.
    QString message() const;
    // Remembers the ranges for "Zurücksetzen", shows the plot and repaints it.
    void finish();
    void reset_view();

    // The plot is never made lower than this; a lower frame scrolls it. 0 (after clear()): no limit.
    void set_minimum_plot_height(int pixels);
    int minimum_plot_height() const;
    // The scroll area around the plot.
    QScrollArea* plot_area() const { return _scroll; }

    // Links the ranges of the time axes so that panning or zooming one moves all of them.
    void share_time_axes(const std::vector<QCPAxis*>& axes);

    // The chart as an image of the given size (or the widget's); the message when one is shown.
    QImage render_image(QSize size = {});
    bool save_png(const QString& path);
    bool save_pdf(const QString& path);

private:
    void set_pan_mode(bool pan);
    void save_dialog(bool pdf);

    QCustomPlot* _plot;
    QLabel* _message;
    QScrollArea* _scroll;
    QStackedWidget* _stack;
    QAction* _pan_action;
    QAction* _zoom_action;
    std::vector<std::pair<QCPAxis*, std::pair<double, double>>> _home;
    bool _linking = false;
};

} // namespace hygrowart

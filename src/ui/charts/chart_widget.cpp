/*
 * Sets a QCustomPlot inside a scroll area and a text label side by side in a stack, so that
 * switching the stack decides which of the two is seen. A drawing starts with clear(), continues
 * with a builder adding rects and graphs to the plot, and ends with finish() or show_message().
 * The ranges recorded by finish() hold plain axis pointers owned by the plot, which is why clear()
 * drops them together with the axes. Saving to a file goes through the plot itself, while
 * render_image() follows whatever the stack shows.
 */
#include "ui/charts/chart_widget.h"

#include <qcustomplot.h>

#include <QActionGroup>
#include <QFileDialog>
#include <QLabel>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>

namespace hygrowart {

ChartWidget::ChartWidget(QWidget* parent)
    : QWidget(parent),
      _plot(new QCustomPlot),
      _message(new QLabel),
      _scroll(new QScrollArea),
      _stack(new QStackedWidget)
{
    auto* toolbar = new QToolBar;
    toolbar->setToolButtonStyle(Qt::ToolButtonTextOnly);
    // An action group is exclusive by default, so checking one mode unchecks the other without any
    // code here.
    auto* modes = new QActionGroup(this);
    _pan_action = toolbar->addAction(QStringLiteral("Verschieben"));
    _pan_action->setToolTip(QStringLiteral("Mit der Maus ziehen verschiebt, das Mausrad zoomt."));
    _pan_action->setCheckable(true);
    _pan_action->setChecked(true);
    _zoom_action = toolbar->addAction(QStringLiteral("Zoomen"));
    _zoom_action->setToolTip(QStringLiteral("Einen Bereich mit der Maus aufziehen, um ihn zu vergrößern."));
    _zoom_action->setCheckable(true);
    modes->addAction(_pan_action);
    modes->addAction(_zoom_action);
    QAction* reset = toolbar->addAction(QStringLiteral("Zurücksetzen"));
    reset->setToolTip(QStringLiteral("Zeigt wieder den ganzen Zeitraum."));
    toolbar->addSeparator();
    QAction* png = toolbar->addAction(QStringLiteral("Als PNG speichern …"));
    png->setToolTip(QStringLiteral("Speichert die Grafik als Bilddatei."));
    QAction* pdf = toolbar->addAction(QStringLiteral("Als PDF speichern …"));
    pdf->setToolTip(QStringLiteral("Speichert die Grafik als PDF-Dokument."));
    // triggered fires on a user's click but not on setChecked(), so the checked state set above
    // has no effect on the plot until the constructor's last line calls set_pan_mode(true).
    connect(_pan_action, &QAction::triggered, this, [this] { set_pan_mode(true); });
    connect(_zoom_action, &QAction::triggered, this, [this] { set_pan_mode(false); });
    connect(reset, &QAction::triggered, this, &ChartWidget::reset_view);
    connect(png, &QAction::triggered, this, [this] { save_dialog(false); });
    connect(pdf, &QAction::triggered, this, [this] { save_dialog(true); });

    // Numbers with a decimal point, as everywhere in the program.
    QLocale locale = QLocale::c();
    // Without this option a value such as 1013 would be written "1,013".
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    _plot->setLocale(locale);
    _plot->setNoAntialiasingOnDrag(true);
    _plot->setBackground(Qt::white);
    _plot->plotLayout()->setRowSpacing(2);
    _message->setMargin(20);
    _message->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    _message->setWordWrap(true);
    _scroll->setWidget(_plot);
    // The plot follows the size of the viewport, and vertical scrolling begins only once the
    // plot's minimum height exceeds the height available.
    _scroll->setWidgetResizable(true);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _stack->addWidget(_scroll);
    _stack->addWidget(_message);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(toolbar);
    layout->addWidget(_stack, 1);
    set_pan_mode(true);
}

void ChartWidget::set_pan_mode(bool pan)
{
    // Zoom mode switches off wheel zooming as well as dragging: the mouse then draws a selection
    // rectangle, and srmZoom turns that rectangle into the new ranges.
    _plot->setInteractions(pan ? QCP::iRangeDrag | QCP::iRangeZoom : QCP::Interactions());
    _plot->setSelectionRectMode(pan ? QCP::srmNone : QCP::srmZoom);
}

void ChartWidget::clear()
{
    // Graphs and items refer to axes that belong to the axis rects in the layout, so they are
    // removed before the layout is emptied.
    _plot->clearPlottables();
    _plot->clearItems();
    _plot->plotLayout()->clear();
    // With the empty rows and columns gone, their stretch factors go too, and the next builder
    // starts from cell (0, 0) again.
    _plot->plotLayout()->simplify();
    // The default legend went with the default axis rect. While this pointer is null, new graphs
    // are not added to a legend automatically; a builder creates its own rects and legend.
    _plot->legend = nullptr;
    _plot->setMinimumHeight(0);
    // The axes recorded here were deleted with the layout, so keeping the entries would leave
    // reset_view() with dangling pointers.
    _home.clear();
}

void ChartWidget::set_minimum_plot_height(int pixels)
{
    // Qt rejects negative minimum sizes, so they are treated as 0, meaning no limit.
    _plot->setMinimumHeight(std::max(pixels, 0));
}

int ChartWidget::minimum_plot_height() const
{
    return _plot->minimumHeight();
}

void ChartWidget::show_message(const QString& text)
{
    _message->setText(text);
    _stack->setCurrentWidget(_message);
}

QString ChartWidget::message() const
{
    // The stack is asked, not the label, because the label keeps its old text after finish() has
    // brought the plot back.
    return _stack->currentWidget() == _message ? _message->text() : QString();
}

void ChartWidget::finish()
{
    _home.clear();
    // axisRects() also finds rects in nested grids, such as the small panels of the history chart.
    // Ranges must be set before finish() is called, or "Zurücksetzen" would return to the axes'
    // earlier values.
    for (QCPAxisRect* rect : _plot->axisRects()) {
        for (QCPAxis* axis : rect->axes()) {
            _home.push_back({axis, {axis->range().lower, axis->range().upper}});
        }
    }
    _stack->setCurrentWidget(_scroll);
    // Painted once when the event loop next runs (or by render_image), not once here and again
    // when the widget is shown.
    _plot->replot(QCustomPlot::rpQueuedReplot);
}

void ChartWidget::reset_view()
{
    // Setting one linked time axis moves its partners too. The history chart gives all of its time
    // axes the same range, so these echoes do not change the result.
    for (const auto& [axis, range] : _home) {
        axis->setRange(range.first, range.second);
    }
    _plot->replot();
}

void ChartWidget::share_time_axes(const std::vector<QCPAxis*>& axes)
{
    for (QCPAxis* axis : axes) {
        // Each connection keeps its own copy of the axis list, so the caller's vector may be
        // temporary. A connection ends when its axis is deleted, so clear() also undoes the
        // linking. qOverload is needed because rangeChanged has a second form that also carries
        // the old range.
        connect(axis, qOverload<const QCPRange&>(&QCPAxis::rangeChanged), this, [this, axes, axis](const QCPRange& r) {
            // The setRange() calls below emit rangeChanged again and re-enter this lambda. With
            // seven axes, one pan makes six such calls; the flag makes them return at once instead
            // of each starting a round of its own.
            if (_linking) {
                return;
            }
            _linking = true;
            for (QCPAxis* other : axes) {
                if (other != axis) {
                    other->setRange(r);
                }
            }
            _linking = false;
        });
    }
}

QImage ChartWidget::render_image(QSize size)
{
    // A default QSize is (-1, -1) and counts as invalid, while (0, 500) is valid but empty; both
    // fall back to the plot's size, or to 1000 × 700 if the plot has no area either.
    if (!size.isValid() || size.isEmpty()) {
        size = _plot->size().isEmpty() ? QSize(1000, 700) : _plot->size();
    }
    if (_stack->currentWidget() == _message) {
        QImage image(size, QImage::Format_ARGB32);
        // A new QImage has undefined pixels, so it needs filling before the label is drawn on it.
        image.fill(Qt::white);
        // The label takes the image's size first so that its words wrap at the image's width.
        _message->resize(size);
        _message->render(&image);
        return image;
    }
    return _plot->toPixmap(size.width(), size.height()).toImage();
}

bool ChartWidget::save_png(const QString& path)
{
    // This is the size of the whole plot, not of the visible part, so panels scrolled out of view
    // are saved too.
    const QSize size = _plot->size().isEmpty() ? QSize(1000, 700) : _plot->size();
    return _plot->savePng(path, size.width(), size.height());
}

bool ChartWidget::save_pdf(const QString& path)
{
    const QSize size = _plot->size().isEmpty() ? QSize(1000, 700) : _plot->size();
    return _plot->savePdf(path, size.width(), size.height());
}

void ChartWidget::save_dialog(bool pdf)
{
    const QString filter = pdf ? QStringLiteral("PDF-Dokument (*.pdf)") : QStringLiteral("PNG-Bild (*.png)");
    QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Grafik speichern"), QString(), filter);
    // A cancelled dialog returns an empty path.
    if (path.isEmpty()) {
        return;
    }
    const QString suffix = pdf ? QStringLiteral(".pdf") : QStringLiteral(".png");
    // "a.PNG" is kept as it is, while "a.png" chosen for a PDF becomes "a.png.pdf".
    if (!path.endsWith(suffix, Qt::CaseInsensitive)) {
        path += suffix;
    }
    const bool saved = pdf ? save_pdf(path) : save_png(path);
    if (!saved) {
        QMessageBox::warning(this, QStringLiteral("Grafik speichern"),
            QStringLiteral("Die Grafik konnte nicht gespeichert werden:\n%1").arg(path));
    }
}

} // namespace hygrowart

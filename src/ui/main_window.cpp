#include "ui/main_window.h"

#include "shell/app_info.h"

#include <QCloseEvent>
#include <QLabel>
#include <QRegularExpression>
#include <QVBoxLayout>

namespace hygrowart {

namespace {
constexpr QSize DEFAULT_SIZE(1080, 620);
constexpr QSize MINIMUM_SIZE(780, 430);
} // namespace

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent)
{
    setWindowTitle(QString::fromUtf8(APP_NAME) + u' ' + QString::fromUtf8(APP_VERSION));
    setMinimumSize(MINIMUM_SIZE);
    resize(DEFAULT_SIZE);

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    auto* title = new QLabel(QString::fromUtf8(APP_NAME), central);
    QFont title_font = title->font();
    title_font.setPointSize(17);
    title_font.setBold(true);
    title->setFont(title_font);
    layout->addWidget(title);
    layout->addWidget(new QLabel(QStringLiteral("Bluetooth-Temperatur- und Feuchtelogger"), central));
    const std::array<QString, 4> initial_texts = {QStringLiteral("BLE-Scan wird gestartet …"),
        QStringLiteral("ESPHome-Proxy: deaktiviert"), QStringLiteral("PC-Zentrale/Weiterleitung: deaktiviert"),
        QStringLiteral("Netzordner-Austausch: deaktiviert")};
    for (std::size_t index = 0; index < _status_lines.size(); ++index) {
        _status_lines[index] = new QLabel(initial_texts[index], central);
        _status_lines[index]->setObjectName(QStringLiteral("status_line_%1").arg(index));
        layout->addWidget(_status_lines[index]);
    }
    layout->addStretch();
    setCentralWidget(central);
}

void MainWindow::set_status_line(StatusLine line, const QString& text)
{
    _status_lines[static_cast<std::size_t>(line)]->setText(text);
}

QString MainWindow::status_line(StatusLine line) const
{
    return _status_lines[static_cast<std::size_t>(line)]->text();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (_closing_allowed || !_close_handler) {
        event->accept();
        return;
    }
    event->ignore();
    _close_handler();
}

bool apply_window_geometry(QWidget& window, const QString& geometry)
{
    static const QRegularExpression FORM(QStringLiteral("^(\\d+)x(\\d+)(?:([+-]\\d+)([+-]\\d+))?$"));
    const QRegularExpressionMatch match = FORM.match(geometry.trimmed());
    if (!match.hasMatch()) {
        return false;
    }
    window.resize(match.captured(1).toInt(), match.captured(2).toInt());
    if (match.hasCaptured(3)) {
        window.move(match.captured(3).toInt(), match.captured(4).toInt());
    }
    return true;
}

QString window_geometry_text(const QWidget& window)
{
    const QPoint position = window.pos();
    return QStringLiteral("%1x%2%3%4%5%6")
        .arg(window.width())
        .arg(window.height())
        .arg(position.x() >= 0 ? QStringLiteral("+") : QString())
        .arg(position.x())
        .arg(position.y() >= 0 ? QStringLiteral("+") : QString())
        .arg(position.y());
}

} // namespace hygrowart

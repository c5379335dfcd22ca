#include "ui/main_window.h"

#include "shell/app_info.h"

#include <QLabel>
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
    layout->addStretch();
    setCentralWidget(central);
}

} // namespace hygrowart

#pragma once

// The program's main window.

#include <QMainWindow>

namespace hygrowart {

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
};

} // namespace hygrowart

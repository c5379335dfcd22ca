#pragma once

// Hover help for every button, entry field, number field, selection list and check box of the
// program. A control with a text of its own gets it with set_hover_help (a tooltip); every other
// control of those kinds receives a generic German text the first time the pointer rests on it,
// from one application-wide event filter, which also covers dialogs opened later. Once a control
// has a text it keeps it, even when its label changes afterwards.
//
// Call install_hover_help(app) once after the QApplication exists.

#include <QObject>
#include <QString>

class QApplication;
class QWidget;

namespace hygrowart {

// The text the filter gives a control of this kind and label now; empty for other kinds
// (labels, tables, canvases, frames) and for the parts a spin box or combo box is made of.
QString generic_hover_text(const QWidget& control);

// A control's own hover text.
void set_hover_help(QWidget* control, const QString& text);

class HoverHelpFilter : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// Installs the filter on the application (once; later calls return the same filter) and gives
// tips their look: pale yellow (#ffffe1), Segoe UI 9 where it exists.
HoverHelpFilter* install_hover_help(QApplication& application);

} // namespace hygrowart

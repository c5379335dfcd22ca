#pragma once

// Qt's own windows (file choosers, standard buttons, context menus of text fields) in German:
// the program speaks German whatever the system's language.

class QApplication;

namespace hygrowart {

// Loads Qt's German translation once per application, from the program's "translations" folder
// (a Windows installation) or Qt's own; false when neither holds it.
bool install_german_qt_texts(QApplication& application);

} // namespace hygrowart

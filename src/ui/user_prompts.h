#pragma once

// The boxes and menus the windows ask the user with. Tests replace them to answer without a
// person; the program uses standard() everywhere.

#include <QString>

#include <functional>
#include <optional>

class QAction;
class QMenu;
class QPoint;
class QWidget;

namespace hygrowart {

enum class PromptAnswer { yes, no, cancel };

struct UserPrompts {
    // A line of text (pre-filled); nothing when the user cancels.
    std::function<std::optional<QString>(
        QWidget* parent, const QString& title, const QString& label, const QString& text)>
        ask_text;
    // A question with "Ja", "Nein" and "Abbrechen"; closing the box counts as cancel.
    std::function<PromptAnswer(QWidget* parent, const QString& title, const QString& text)> ask_yes_no_cancel;
    std::function<void(QWidget* parent, const QString& title, const QString& text)> inform;
    std::function<void(QWidget* parent, const QString& title, const QString& text)> warn;
    std::function<void(QWidget* parent, const QString& title, const QString& text)> show_error;
    // A whole number from `low` to `high`, starting at `value`; nothing when the user cancels.
    std::function<std::optional<int>(
        QWidget* parent, const QString& title, const QString& label, int value, int low, int high)>
        ask_number;
    // A folder chooser, and a chooser of a file to save to (`filter` in Qt's form, e.g.
    // "SQLite-Datenbank (*.sqlite3)"); nothing when the user cancels.
    std::function<std::optional<QString>(QWidget* parent, const QString& title, const QString& start)> choose_folder;
    std::function<std::optional<QString>(QWidget* parent, const QString& title, const QString& start,
        const QString& filter, const QString& default_suffix)>
        choose_save_file;
    // A chooser of an existing file (`filters` in Qt's form, separated by ";;"); nothing when the
    // user cancels.
    std::function<std::optional<QString>(QWidget* parent, const QString& title, const QString& filters)>
        choose_open_file;
    // Pops the menu up at a screen position; the chosen entry, or null.
    std::function<QAction*(QMenu& menu, const QPoint& global_position)> run_menu;

    // Qt's boxes and menus, with German button texts whether or not a translation is loaded.
    static UserPrompts standard();
};

} // namespace hygrowart

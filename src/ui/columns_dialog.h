#pragma once

// The columns dialog of the live table ("Spalten auswählen"): one check box per column in table
// order and "Übernehmen", which refuses an empty choice with a warning and otherwise hands the
// checked keys on and closes.
//
// The main window opens it from "Spalten auswählen…" and "Spalten…":
//     show_columns_dialog(this, LIVE_COLUMNS, _visible_tree_columns(*live_view),
//         [&](const std::vector<std::string>& keys) {
//             apply_column_choice(*live_view, keys, settings, *layout);
//         });

#include <QDialog>
#include <QMessageBox>
#include <QPointer>

#include <functional>
#include <string>
#include <vector>

class QCheckBox;
class QPushButton;
class QTableView;

namespace hygrowart {

class AppSettings;
class TableRegistry;

// A column as the dialog lists it: its key and its fixed heading.
struct ColumnChoice {
    std::string key;
    QString heading;
};

using ApplyColumns = std::function<void(const std::vector<std::string>& keys)>;

class ColumnsDialog : public QDialog {
    Q_OBJECT

public:
    ColumnsDialog(QWidget* parent, std::vector<ColumnChoice> columns, const std::vector<std::string>& displayed,
        ApplyColumns apply);

    QCheckBox* check_box(const std::string& key) const;
    QPushButton* apply_button() const { return _apply; }
    // The warning of the last refused choice while it is open.
    QMessageBox* warning() const { return _warning; }
    // The checked keys in table order.
    std::vector<std::string> checked_keys() const;

private:
    void on_apply();

    std::vector<ColumnChoice> _columns;
    std::vector<QCheckBox*> _boxes;
    QPushButton* _apply = nullptr;
    QPointer<QMessageBox> _warning;
    ApplyColumns _on_apply;
};

// Opens the dialog (deleted when closed) and returns it.
ColumnsDialog* show_columns_dialog(
    QWidget* parent, std::vector<ColumnChoice> columns, const std::vector<std::string>& displayed, ApplyColumns apply);

// The choice for a table whose columns are keyed in table order: shows exactly `keys` in table
// order (a dragged order is not kept), stores them in visible_columns, saves the settings, and
// once the window is idle runs the "Optimale Breite" toggle. A save failure is thrown as
// std::runtime_error with a German text, before the columns change.
void apply_column_choice(
    QTableView& view, const std::vector<std::string>& keys, AppSettings& settings, TableRegistry& registry);

} // namespace hygrowart

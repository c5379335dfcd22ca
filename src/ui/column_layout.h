#pragma once

// Column layout of the program's tables: the wrapped heading row, the registry of tables that
// take part in "Optimale Breite", and the toggle that fits every registered table's displayed
// columns into its width and, pressed again, brings back the widths from before.
//
// The main window owns one TableRegistry:
//     auto* layout = new TableRegistry(this);
//     layout->register_table(live_view, LIVE_COLUMN_KEYS, LIVE_COLUMN_TIPS); // wrapped header
//     layout->add_label_target(optimal_width_button);                       // relabelled
//     layout->add_label_target(optimal_width_action);
//     connect(optimal_width_action, &QAction::triggered, layout, [layout] { layout->optimize_columns(); });
// and after building any table: layout->register_table(view, keys); layout->optimize_columns(view);

#include <QObject>
#include <QPointer>
#include <QString>

#include <map>
#include <string>
#include <vector>

class QAbstractButton;
class QAction;
class QStandardItemModel;
class QTableView;

namespace hygrowart {

class WrappedHeaderView;

// The labels of the toggle.
inline constexpr const char16_t* OPTIMAL_WIDTH_LABEL = u"Optimale Breite";
inline constexpr const char16_t* RESET_WIDTHS_LABEL = u"Breiten zurücksetzen";

// Gives the table a wrapped heading row (or returns the one it has). `keys` name the model's
// columns in model order; `tips` are the heading tips by key.
WrappedHeaderView* install_wrapped_header(
    QTableView* view, std::vector<std::string> keys = {}, std::map<std::string, QString> tips = {});

struct ListingColumn {
    std::string key;
    QString heading;
};
class TableRegistry;

// A read-only listing of rows: a new model with the columns' centred headings on `table`, whole
// rows selected, no row numbers, a permanent vertical scroll bar, the wrapped heading row (through
// `tables` when given, so "Optimale Breite" covers it) and every column `width` pixels wide, at
// least `minimum`, none stretching. Returns the model, owned by the table.
QStandardItemModel* set_up_listing_table(
    QTableView& table, const std::vector<ListingColumn>& columns, TableRegistry* tables, int width, int minimum);

// Pixels below which a column of this key is never made: a table of keys, 38 for the rest.
int _minimum_column_width(const std::string& key);
// The displayed column keys in display order.
std::vector<std::string> _visible_tree_columns(const QTableView& view);
// The widths "Optimale Breite" chooses between for the displayed columns, narrowest first: the
// minimum of the key; every cell whole; every cell whole and the heading wrapped onto its lines
// without a cut word; the heading on one line and the cells with room to spare (at most 320).
// The table shrinks through them from the widest: headings wrap first, then headings wider than
// their column's cells are cut, and cells only when even they do not fit.
std::vector<std::map<std::string, int>> column_width_levels(const QTableView& view);
// Re-wraps the headings of a table after its widths or heading texts changed.
void _apply_tree_heading_layout(QTableView& view);

class TableRegistry : public QObject {
    Q_OBJECT

public:
    explicit TableRegistry(QObject* parent = nullptr);

    // Adds a table (once) and gives it a wrapped heading row; a destroyed table drops out.
    WrappedHeaderView* register_table(
        QTableView* view, std::vector<std::string> keys = {}, std::map<std::string, QString> tips = {});
    std::vector<QTableView*> tables();

    // Without a table: the "Optimale Breite" toggle over every registered table. With one: fits
    // that table once and leaves the toggle alone.
    void optimize_columns(QTableView* only = nullptr);
    bool optimised() const { return _optimised; }
    QString toggle_label() const;

    // A fitted table stays fitted while its rows and its width change (call rows_changed() after
    // a refresh), until the user drags one of its columns or the toggle brings back the widths
    // from before.
    void rows_changed(QTableView* view);
    bool fits_automatically(const QTableView* view) const;

    // A button or menu entry whose text follows the toggle.
    void add_label_target(QAbstractButton* button);
    void add_label_target(QAction* action);

signals:
    void optimised_changed(bool optimised);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Entry {
        QPointer<QTableView> view;
        std::map<std::string, int> saved_widths; // by key, from before "Optimale Breite"
        bool automatic = false; // fitted again when its rows or width change
        bool refit_pending = false;
    };

    void drop_destroyed();
    Entry* entry_of(const QTableView* view);
    void fit_table(QTableView& view);
    void refit_later(Entry& entry);
    void set_optimised(bool optimised);

    std::vector<Entry> _entries;
    std::vector<QPointer<QAbstractButton>> _buttons;
    std::vector<QPointer<QAction>> _actions;
    bool _optimised = false;
    bool _fitting = false; // column resizes now are the registry's own
};

} // namespace hygrowart

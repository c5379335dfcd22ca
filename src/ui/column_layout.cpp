/*
 * Fits table columns into the width at hand and can bring the earlier widths back.
 * register_table() records a table and watches its viewport; after that optimize_columns(),
 * rows_changed() and a changed viewport width lead to fit_table(), which measures with
 * column_width_levels() and applies what fit_visible_widths() returns. An entry's automatic flag
 * decides whether it is fitted again unasked: optimize_columns() sets it, a user's drag or the
 * reset clears it. Widths are saved and applied by column key, which is turned back into a logical
 * index when needed.
 */
#include "ui/column_layout.h"

#include "shell/table_layout.h"
#include "ui/wrapped_header_view.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QResizeEvent>
#include <QStandardItemModel>
#include <QStyle>
#include <QTableView>
#include <QTimer>

#include <algorithm>

namespace hygrowart {

namespace {

constexpr int DEFAULT_MINIMUM_WIDTH = 38;
constexpr int HEADING_EXTRA = 26;
constexpr int CELL_EXTRA = 20;
constexpr int MAXIMUM_PREFERRED = 320;
constexpr int TABLE_MARGIN = 4;
// Below this the table is not laid out yet and its window gives the width.
constexpr int LAID_OUT_WIDTH = 200;
constexpr int WINDOW_MARGIN = 54;
constexpr int LEAST_AVAILABLE = 360;

WrappedHeaderView* wrapped_header(const QTableView& view)
{
    return qobject_cast<WrappedHeaderView*>(view.horizontalHeader());
}

// Without a wrapped header the logical index itself is the key, so column 3 is "3"; logical_of()
// reverses this.
std::string key_of(const QTableView& view, int logical)
{
    if (const auto* header = wrapped_header(view)) {
        return header->column_key(logical);
    }
    return std::to_string(logical);
}

int logical_of(const QTableView& view, const std::string& key)
{
    if (const auto* header = wrapped_header(view)) {
        return header->logical_index_of(key);
    }
    for (int logical = 0; logical < view.horizontalHeader()->count(); ++logical) {
        if (std::to_string(logical) == key) {
            return logical;
        }
    }
    return -1;
}

} // namespace

// Can be called again on the same table: an existing wrapped header stays, and empty keys or tips
// leave those it has. A new header is interactive so that the user can drag columns, and does not
// stretch, because a stretched last column would not keep the width it is given.
WrappedHeaderView* install_wrapped_header(
    QTableView* view, std::vector<std::string> keys, std::map<std::string, QString> tips)
{
    auto* header = wrapped_header(*view);
    if (header == nullptr) {
        header = new WrappedHeaderView(view);
        header->setSectionResizeMode(QHeaderView::Interactive);
        header->setStretchLastSection(false);
        view->setHorizontalHeader(header);
    }
    if (!keys.empty()) {
        header->set_column_keys(std::move(keys));
    }
    if (!tips.empty()) {
        header->set_heading_tips(std::move(tips));
    }
    header->apply_heading_layout();
    return header;
}

int _minimum_column_width(const std::string& key)
{
    // clang-format off
    static const std::map<std::string, int> MINIMUMS = {
        {"status", 34}, {"name", 42}, {"logical_name", 45}, {"model", 70}, {"ble_name", 50}, {"address", 90},
        {"timestamp", 110}, {"sightings", 35}, {"first_seen", 110}, {"last_seen", 110}, {"source", 55},
        {"absolute_humidity", 44}, {"absolute", 50}, {"vapor_pressure", 42}, {"vapor", 48}, {"max_gap", 44},
    };
    // clang-format on
    const auto found = MINIMUMS.find(key);
    return found == MINIMUMS.end() ? DEFAULT_MINIMUM_WIDTH : found->second;
}

// Walks the visual positions and maps each to its logical index, so moved columns come out in the
// order seen. Hidden columns are left out and are therefore neither fitted nor saved.
std::vector<std::string> _visible_tree_columns(const QTableView& view)
{
    const QHeaderView* header = view.horizontalHeader();
    std::vector<std::string> keys;
    for (int visual = 0; visual < header->count(); ++visual) {
        const int logical = header->logicalIndex(visual);
        if (!header->isSectionHidden(logical)) {
            keys.push_back(key_of(view, logical));
        }
    }
    return keys;
}

void _apply_tree_heading_layout(QTableView& view)
{
    if (auto* header = wrapped_header(view)) {
        header->apply_heading_layout();
    }
}

TableRegistry::TableRegistry(QObject* parent) : QObject(parent) { }

WrappedHeaderView* TableRegistry::register_table(
    QTableView* view, std::vector<std::string> keys, std::map<std::string, QString> tips)
{
    drop_destroyed();
    WrappedHeaderView* header = install_wrapped_header(view, std::move(keys), std::move(tips));
    // Registering a table again only updates its header, so the drag handler is not connected
    // twice.
    const bool known
        = std::any_of(_entries.begin(), _entries.end(), [view](const Entry& entry) { return entry.view == view; });
    if (!known) {
        _entries.push_back({view, {}});
        view->viewport()->installEventFilter(this);
        // A column the user drags keeps its width: the table is no longer fitted for them.
        connect(header, &QHeaderView::sectionResized, this, [this, view] {
            // A drag shows as a resize while a mouse button is down. _fitting rules out the
            // registry's own resizing, which can also run while a button is held. The view is only
            // compared here, not dereferenced.
            if (!_fitting && QApplication::mouseButtons() != Qt::NoButton) {
                if (Entry* entry = entry_of(view)) {
                    entry->automatic = false;
                }
            }
        });
    }
    return header;
}

// The pointer leads into _entries and holds only until an entry is added or erased.
TableRegistry::Entry* TableRegistry::entry_of(const QTableView* view)
{
    for (Entry& entry : _entries) {
        if (entry.view == view) {
            return &entry;
        }
    }
    return nullptr;
}

bool TableRegistry::fits_automatically(const QTableView* view) const
{
    for (const Entry& entry : _entries) {
        if (entry.view == view) {
            return entry.automatic;
        }
    }
    return false;
}

void TableRegistry::rows_changed(QTableView* view)
{
    drop_destroyed();
    if (Entry* entry = entry_of(view); entry != nullptr && entry->automatic) {
        fit_table(*view);
    }
}

void TableRegistry::refit_later(Entry& entry)
{
    // Several width changes before the timer fires lead to a single fit.
    if (entry.refit_pending) {
        return;
    }
    entry.refit_pending = true;
    // Once the resize is through, so the viewport reports its new width.
    QTimer::singleShot(0, this, [this, view = entry.view] {
        // The list may have changed since the timer was set, so the entry is looked up again by
        // its table instead of being kept by reference. With destroyed tables dropped first, a
        // null view finds no entry.
        drop_destroyed();
        if (Entry* current = entry_of(view)) {
            current->refit_pending = false;
            if (current->automatic) {
                fit_table(*view);
            }
        }
    });
}

bool TableRegistry::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Resize) {
        const auto* resize = static_cast<QResizeEvent*>(event);
        // A change of height alone does not affect the fit.
        if (resize->size().width() != resize->oldSize().width()) {
            for (Entry& entry : _entries) {
                if (entry.view && entry.view->viewport() == watched && entry.automatic) {
                    refit_later(entry);
                }
            }
        }
    }
    return QObject::eventFilter(watched, event);
}

std::vector<QTableView*> TableRegistry::tables()
{
    drop_destroyed();
    std::vector<QTableView*> views;
    for (const Entry& entry : _entries) {
        views.push_back(entry.view);
    }
    return views;
}

void TableRegistry::drop_destroyed()
{
    std::erase_if(_entries, [](const Entry& entry) { return entry.view.isNull(); });
}

QString TableRegistry::toggle_label() const
{
    return QString::fromUtf16(_optimised ? RESET_WIDTHS_LABEL : OPTIMAL_WIDTH_LABEL);
}

void TableRegistry::add_label_target(QAbstractButton* button)
{
    _buttons.emplace_back(button);
    button->setText(toggle_label());
}

void TableRegistry::add_label_target(QAction* action)
{
    _actions.emplace_back(action);
    action->setText(toggle_label());
}

void TableRegistry::set_optimised(bool optimised)
{
    // Set before the labels are renewed, because toggle_label() reads it. Deleted buttons and
    // actions read as null below and are skipped.
    _optimised = optimised;
    for (const auto& button : _buttons) {
        if (button) {
            button->setText(toggle_label());
        }
    }
    for (const auto& action : _actions) {
        if (action) {
            action->setText(toggle_label());
        }
    }
    emit optimised_changed(optimised);
}

// Has three cases: the toggle while on restores the saved widths and returns; the toggle while off
// saves and fits every table; a given table is only fitted, with nothing saved and the toggle
// unchanged.
void TableRegistry::optimize_columns(QTableView* only)
{
    // Pending layout first, so that the tables report their real widths.
    QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    drop_destroyed();
    const bool toggle = only == nullptr;

    if (toggle && _optimised) {
        for (Entry& entry : _entries) {
            // Nothing saved means the toggle did not fit this table, for instance because it was
            // registered later. It keeps its widths and its automatic flag.
            if (entry.saved_widths.empty()) {
                continue;
            }
            // fit_table() set minimum widths on the header; they are lifted first because a saved
            // width may be narrower.
            if (auto* header = wrapped_header(*entry.view)) {
                header->clear_minimum_widths();
            }
            for (const auto& [key, width] : entry.saved_widths) {
                const int logical = logical_of(*entry.view, key);
                if (logical >= 0) {
                    entry.view->horizontalHeader()->resizeSection(logical, width);
                }
            }
            entry.saved_widths.clear();
            // Otherwise the next refresh or resize would fit the table again and undo the restored
            // widths.
            entry.automatic = false;
            _apply_tree_heading_layout(*entry.view);
        }
        set_optimised(false);
        return;
    }

    for (Entry& entry : _entries) {
        if (!toggle && entry.view != only) {
            continue;
        }
        const std::vector<std::string> visible = _visible_tree_columns(*entry.view);
        if (visible.empty()) {
            continue;
        }
        // The widths have to be read before fit_table() changes them.
        if (toggle && entry.saved_widths.empty()) {
            for (const std::string& key : visible) {
                entry.saved_widths[key] = entry.view->horizontalHeader()->sectionSize(logical_of(*entry.view, key));
            }
        }
        fit_table(*entry.view);
        entry.automatic = true;
    }
    if (!toggle && std::none_of(_entries.begin(), _entries.end(), [only](const Entry& e) { return e.view == only; })) {
        // An unregistered table can still be fitted once.
        fit_table(*only);
    }
    if (toggle) {
        set_optimised(true);
    }
}

// Each level is a maximum over the one before, so a column's four widths never decrease. Take the
// key "name" with a widest cell of 100, 8 pixels of cell room, a wrapped heading of 60 and a
// heading text of 50: the levels are 42, 108, 108 and max(76, 120) = 120. Every row of each
// displayed column is measured, so the cost grows with the table.
std::vector<std::map<std::string, int>> column_width_levels(const QTableView& view)
{
    const QHeaderView* header = view.horizontalHeader();
    const QFontMetrics heading_metrics(header->font());
    const QAbstractItemModel* model = view.model();
    const auto* wrapped = wrapped_header(view);
    // Below this room beside its text a cell is elided: the style's text margin on either side,
    // the grid line and a pixel to spare.
    const int cell_whole_extra = 2 * (view.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &view) + 1) + 2;
    std::map<std::string, int> floor;
    std::map<std::string, int> cells;
    std::map<std::string, int> headings;
    std::map<std::string, int> preferred;
    for (const std::string& key : _visible_tree_columns(view)) {
        const int logical = logical_of(view, key);
        QString heading = model != nullptr ? model->headerData(logical, Qt::Horizontal).toString() : QString();
        heading.replace(u'\n', u' ');
        int widest_cell = 0;
        if (model != nullptr) {
            for (int row = 0; row < model->rowCount(); ++row) {
                const QModelIndex index = model->index(row, logical);
                // A row in its own font (archived rows are italic) is measured in it.
                const QVariant font = index.data(Qt::FontRole);
                const QFontMetrics metrics(font.canConvert<QFont>() ? font.value<QFont>() : view.font());
                widest_cell = std::max(widest_cell, metrics.horizontalAdvance(index.data(Qt::DisplayRole).toString()));
            }
        }
        floor[key] = _minimum_column_width(key);
        cells[key] = std::max(floor[key], widest_cell + cell_whole_extra);
        headings[key] = std::max(cells[key], wrapped != nullptr ? wrapped->heading_minimum_width(logical) : cells[key]);
        const int wanted
            = std::max(heading_metrics.horizontalAdvance(heading) + HEADING_EXTRA, widest_cell + CELL_EXTRA);
        // The cap limits only the spare room. With the same 8 pixels, a widest cell of 400 wants
        // 420, is capped to 320 and then lifted back to its whole width of 408.
        preferred[key] = std::max(headings[key], std::min(wanted, MAXIMUM_PREFERRED));
    }
    return {floor, cells, headings, preferred};
}

void TableRegistry::fit_table(QTableView& view)
{
    const std::vector<std::string> visible = _visible_tree_columns(view);
    if (visible.empty()) {
        return;
    }
    QHeaderView* header = view.horizontalHeader();
    auto* wrapped = wrapped_header(view);
    const std::vector<std::map<std::string, int>> levels = column_width_levels(view);
    // A viewport of 150 leaves 146, which is below 200, so the window decides: 800 wide gives 746,
    // while 300 wide gives 246 and is raised to 360.
    int available = view.viewport()->width() - TABLE_MARGIN;
    if (available < LAID_OUT_WIDTH) {
        available = std::max(view.window()->width() - WINDOW_MARGIN, LEAST_AVAILABLE);
    }
    header->setStretchLastSection(false);
    // resizeSection() emits sectionResized at once, and _fitting keeps the handler from taking
    // that for a drag. The old value is restored afterwards, so a nested call would not end the
    // outer one's guard.
    const bool fitting = _fitting;
    _fitting = true;
    for (const auto& [key, width] : fit_visible_widths(visible, levels, available)) {
        const int logical = logical_of(view, key);
        header->setSectionResizeMode(logical, QHeaderView::Interactive);
        // The minimum comes from the narrowest level, not from the fitted width, which leaves room
        // to drag the column narrower.
        if (wrapped != nullptr) {
            wrapped->set_minimum_width(logical, levels.front().at(key));
        }
        header->resizeSection(logical, width);
    }
    _fitting = fitting;
    _apply_tree_heading_layout(view);
}

QStandardItemModel* set_up_listing_table(
    QTableView& table, const std::vector<ListingColumn>& columns, TableRegistry* tables, int width, int minimum)
{
    auto* model = new QStandardItemModel(0, static_cast<int>(columns.size()), &table);
    std::vector<std::string> keys;
    for (int column = 0; column < static_cast<int>(columns.size()); ++column) {
        model->setHeaderData(column, Qt::Horizontal, columns[static_cast<std::size_t>(column)].heading);
        model->setHeaderData(column, Qt::Horizontal, Qt::AlignCenter, Qt::TextAlignmentRole);
        keys.push_back(columns[static_cast<std::size_t>(column)].key);
    }
    // The model has to be set before the header is worked on, as the sections resized below exist
    // only through its columns.
    table.setModel(model);
    table.setSelectionBehavior(QAbstractItemView::SelectRows);
    table.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    table.verticalHeader()->hide();
    table.setAlternatingRowColors(true);
    table.setWordWrap(false);
    if (tables != nullptr) {
        tables->register_table(&table, keys);
    } else {
        install_wrapped_header(&table, keys);
    }
    QHeaderView* header = table.horizontalHeader();
    header->setMinimumSectionSize(minimum);
    header->setStretchLastSection(false);
    // Comes after the wrapped header is installed, since installing it replaces the header and the
    // widths set on the old one.
    for (int column = 0; column < model->columnCount(); ++column) {
        header->setSectionResizeMode(column, QHeaderView::Interactive);
        header->resizeSection(column, width);
    }
    return model;
}

} // namespace hygrowart

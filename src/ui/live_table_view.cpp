/*
 * Shows the live devices as a sortable table and turns clicks, F2 and menu entries into a new
 * order, a new name, another unit or a signal to the outside. sort_by, rename_selected and
 * set_temperature_unit change the sort fields, the registry or the settings and then call
 * refresh_table, which rebuilds the rows from the app's index. Because rows move or vanish on a
 * rebuild, the selection is carried over by identity id, not by row number. Columns are addressed
 * by their fixed position in LIVE_COLUMNS; hiding and reordering happen in the header alone.
 */
#include "ui/live_table_view.h"

#include "shell/device_periods.h"

#include "shell/app_info.h"
#include "shell/hygrowart_app.h"
#include "ui/live_table_model.h"

#include <QActionGroup>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLoggingCategory>
#include <QMenu>
#include <QScrollBar>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>

Q_LOGGING_CATEGORY(lcLiveTable, "Hygrowart.LiveTable")

namespace hygrowart {

namespace {

// Set explicitly because Qt's own minimum section size depends on font and style and could stop
// the user from making a column this narrow.
constexpr int MINIMUM_COLUMN_WIDTH = 25;

QString app_title()
{
    return QString::fromUtf8(APP_NAME);
}

} // namespace

// Builds the widgets and restores the column choice but loads no rows; the table stays empty until
// the first refresh_table.
LiveTable::LiveTable(HygrowartApp& app, UserPrompts prompts, QWidget* parent)
    : QWidget(parent), _app(app), _prompts(std::move(prompts)), _clock([] { return std::chrono::system_clock::now(); })
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _view = new QTableView(this);
    _view->setObjectName(QStringLiteral("live_table"));
    _model = new LiveTableModel(_view);
    _view->setModel(_model);
    _view->setSelectionBehavior(QAbstractItemView::SelectRows);
    _view->setSelectionMode(QAbstractItemView::SingleSelection);
    _view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _view->setWordWrap(false);
    _view->verticalHeader()->hide();
    // A bar that is always there keeps the width for the columns constant when devices come and
    // go.
    _view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    _view->setContextMenuPolicy(Qt::CustomContextMenu);
    // The focused view receives the key presses, so F2 is caught by filtering its events.
    _view->installEventFilter(this);
    connect(_view, &QWidget::customContextMenuRequested, this, &LiveTable::table_context_menu);
    connect(_view, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
        if (index.isValid()) {
            // The signal carries no identity, so the clicked row must be the selected one before
            // it is emitted.
            _view->selectRow(index.row());
            emit history_requested();
        }
    });
    // Needs the model in place: without it the header has no sections and would ignore the widths
    // set there.
    connect_header();
    layout->addWidget(_view, 1);
    auto* hint = new QLabel(
        QStringLiteral("Doppelklick: Historie · F2: Name ändern · Rechtsklick auf Temperaturkopf: °C, °F oder K"),
        this);
    hint->setObjectName(QStringLiteral("live_table_hint"));
    layout->addWidget(hint);

    // The derived values and the sighting statistics come back at every start.
    const std::vector<std::string> displayed = displayed_live_columns(_app.settings().get(settings::visible_columns));
    // The adjusted list is written back, so the settings agree with what is shown. A failed save
    // is only logged, and the table uses the list all the same.
    _app.settings().set(settings::visible_columns, displayed);
    try {
        _app.settings().save();
    } catch (const std::exception& error) {
        qCWarning(lcLiveTable).noquote() << "Spaltenauswahl konnte nicht gespeichert werden:" << error.what();
    }
    display_columns(displayed);
}

// Everything here belongs to one header object, so install_header calls it again for a new header.
// It also puts the columns back to their starting widths.
void LiveTable::connect_header()
{
    QHeaderView* header = _view->horizontalHeader();
    header->setSectionsClickable(true);
    // Qt's own sorting stays off; the arrow is display only, and the order of the rows comes from
    // refresh_table.
    header->setSortIndicatorShown(true);
    header->setMinimumSectionSize(MINIMUM_COLUMN_WIDTH);
    header->setStretchLastSection(false);
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setDefaultAlignment(Qt::AlignTop | Qt::AlignHCenter);
    header->setContextMenuPolicy(Qt::CustomContextMenu);
    for (std::size_t column = 0; column < LIVE_COLUMN_COUNT; ++column) {
        header->resizeSection(static_cast<int>(column), LIVE_COLUMNS[column].width);
    }
    // The signal reports the logical column, not the place on screen, so the right key is found
    // even after display_columns has moved the columns.
    connect(header, &QHeaderView::sectionClicked, this, [this](int logical) {
        if (logical >= 0 && logical < static_cast<int>(LIVE_COLUMN_COUNT)) {
            sort_by(LIVE_COLUMNS[static_cast<std::size_t>(logical)].key);
        }
    });
    connect(header, &QWidget::customContextMenuRequested, this, &LiveTable::heading_context_menu);
    show_sort_indicator();
}

// Replaces the header while keeping the user's columns and widths. Both are read first, since the
// table deletes its old header. connect_header then sets the starting widths, so the saved ones
// have to follow it, and order and hiding are applied last.
void LiveTable::install_header(QHeaderView* header)
{
    // Hidden columns report no width; they come back later with their width at start.
    const std::vector<std::string> displayed = displayed_columns();
    std::vector<std::pair<int, int>> widths;
    for (const std::string& key : displayed) {
        // The lookup can be dereferenced unchecked because displayed_columns takes its keys from
        // LIVE_COLUMNS.
        const int column = static_cast<int>(*live_column_index(key));
        widths.emplace_back(column, _view->columnWidth(column));
    }
    _view->setHorizontalHeader(header);
    // A widget added to a visible parent stays hidden until shown, and the table places its
    // heading only when it lays itself out again.
    header->setVisible(true);
    // updateGeometries is a protected slot, hence the call by name; the direct connection makes it
    // run before the next line.
    QMetaObject::invokeMethod(_view, "updateGeometries", Qt::DirectConnection);
    connect_header();
    for (const auto& [column, width] : widths) {
        _view->setColumnWidth(column, width);
    }
    display_columns(displayed);
}

void LiveTable::show_sort_indicator()
{
    if (const auto column = live_column_index(_sort_column)) {
        _view->horizontalHeader()->setSortIndicator(
            static_cast<int>(*column), _sort_reverse ? Qt::DescendingOrder : Qt::AscendingOrder);
    }
}

// Rebuilds the table from the app's index, the registry and the settings. The selection and scroll
// position are read before the rows are replaced and put back afterwards.
void LiveTable::refresh_table()
{
    const std::optional<std::string> selected = selected_identity_id();
    const std::string unit = _app.settings().get(settings::temperature_unit);
    _model->set_temperature_unit(unit);

    // Clock, reachability limit and unit are read once, so the rows of one refresh are computed
    // for the same moment and unit.
    const LiveRowContext context {
        _clock(), static_cast<double>(_app.settings().get(settings::reachable_seconds)), unit};
    std::vector<LiveTableRow> table = live_table_rows(_app.live_table_index(), _app.registry(), context);
    // An unknown sort key falls back to column 1, the second in the fixed order.
    sort_live_rows(table, live_column_index(_sort_column).value_or(1), _sort_reverse);
    // The rows are replaced whole; where the user scrolled to stays in view.
    const int vertical = _view->verticalScrollBar()->value();
    const int horizontal = _view->horizontalScrollBar()->value();
    _model->set_rows(std::move(table));
    show_sort_indicator();
    // If the identity no longer has a row, select_identity changes nothing and the refresh simply
    // goes on.
    if (selected) {
        select_identity(*selected);
    }
    // The layout has to be brought up to date first, because a scroll bar clamps a value to its
    // current range. The positions come after the selection, which may itself scroll the view.
    _view->doItemsLayout();
    _view->verticalScrollBar()->setValue(vertical);
    _view->horizontalScrollBar()->setValue(horizontal);
    emit refreshed();
}

// Coming from another column, the first click on temperature sorts ascending, the second
// descending and the third ascending again. An unknown key changes nothing and causes no refresh.
void LiveTable::sort_by(std::string_view key)
{
    if (!live_column_index(key)) {
        return;
    }
    if (key == _sort_column) {
        _sort_reverse = !_sort_reverse;
    } else {
        _sort_column = std::string(key);
        _sort_reverse = false;
    }
    refresh_table();
}

std::optional<std::string> LiveTable::selected_identity_id() const
{
    // The view selects whole rows and one at a time, so the first entry is the only one.
    const QModelIndexList rows = _view->selectionModel()->selectedRows();
    if (rows.isEmpty()) {
        return std::nullopt;
    }
    return _model->data(rows.first(), LiveTableModel::IdentityIdRole).toString().toStdString();
}

std::optional<DeviceIdentity> LiveTable::selected_identity() const
{
    if (const auto identity_id = selected_identity_id()) {
        // Looked up in the registry each time rather than taken from the row, so the caller sees
        // the identity's present state.
        return _app.registry().by_id(*identity_id);
    }
    return std::nullopt;
}

std::optional<std::string> LiveTable::selected_address() const
{
    if (const auto identity = selected_identity()) {
        return identity->address();
    }
    return std::nullopt;
}

// Returns false and leaves the selection as it is when the identity has no row.
bool LiveTable::select_identity(const std::string& identity_id)
{
    const int row = _model->row_of(identity_id);
    if (row < 0) {
        return false;
    }
    _view->selectRow(row);
    return true;
}

// Returns copies in the order of the index, which need not be the order the table is sorted in.
std::vector<DeviceIdentity> LiveTable::live_identities()
{
    std::vector<DeviceIdentity> identities;
    for (const LiveTableIndex::Entry* entry : _app.live_table_index().entries()) {
        identities.push_back(entry->identity);
    }
    return identities;
}

bool LiveTable::require_selection()
{
    // Tests the identity and not just the row: a row whose identity the registry does not find
    // counts as no selection. rename_selected relies on this when it dereferences the result.
    if (selected_identity()) {
        return true;
    }
    _prompts.inform(this, app_title(), QStringLiteral("Bitte zuerst ein Gerät markieren."));
    return false;
}

// Renames in the registry first, then carries the name into the settings, marks the views stale
// and rebuilds the table. Leaving a prompt by cancelling, or giving an empty or unchanged name,
// ends it before anything is altered.
void LiveTable::rename_selected()
{
    if (!require_selection()) {
        return;
    }
    const DeviceIdentity identity = *selected_identity();
    DeviceRegistry& registry = _app.registry();
    const QString current = QString::fromStdString(registry.display_name(identity));
    const std::optional<QString> answer = _prompts.ask_text(this, QStringLiteral("Gerät benennen"),
        QStringLiteral("Name für %1:").arg(QString::fromStdString(identity.address())), current);
    if (!answer) {
        return;
    }
    const QString name = answer->trimmed();
    if (name.isEmpty() || name == current) {
        return;
    }

    // Stays true without a question for an archived identity or one without stored rows; the
    // choice is put to the user only for an active device that has measurements.
    bool reuse_history = true;
    const bool has_rows = _app.row_source()->count(identity, false) > 0;
    if (!identity.archived() && has_rows) {
        const PromptAnswer choice = _prompts.ask_yes_no_cancel(this, QStringLiteral("Bisherige Daten verwenden?"),
            QStringLiteral("Sollen die bisherigen Messwerte weiterhin zu diesem umbenannten Gerät gehören?\n\n"
                           "Ja: Nur der Name ändert sich; die bisherige Historie bleibt verbunden.\n"
                           "Nein: Ein neues Gerät beginnt jetzt. Das bisherige Gerät bleibt als kursives "
                           "Altgerät erhalten."));
        if (choice == PromptAnswer::cancel) {
            return;
        }
        reuse_history = choice == PromptAnswer::yes;
    }

    std::optional<DeviceIdentity> renamed;
    // A refused name ends here, before the settings or the table are touched.
    try {
        renamed = registry.rename(identity.id(), name.toStdString(), reuse_history);
    } catch (const DeviceRegistryError& error) {
        _prompts.warn(this, app_title(), QString::fromUtf8(error.what()));
        return;
    }
    // The registry already holds the new name, so a failure here only warns and the views are
    // refreshed regardless.
    try {
        store_active_display_name(_app.settings(), registry, identity.address());
    } catch (const std::exception& error) {
        _prompts.warn(this, app_title(), QString::fromUtf8(error.what()));
    }
    _app.mark_all_stale();
    refresh_table();
    // Uses the id that rename returned, because after "Nein" the name belongs to a new device and
    // the old id would mark the archived one.
    select_identity(renamed->id());
}

// Accepts just C, F and K and ignores other text. The unit is set before saving, so after a failed
// save it still applies to the running program.
void LiveTable::set_temperature_unit(const QString& unit)
{
    if (unit != QStringLiteral("C") && unit != QStringLiteral("F") && unit != QStringLiteral("K")) {
        return;
    }
    _app.settings().set(settings::temperature_unit, unit.toStdString());
    try {
        _app.settings().save();
    } catch (const std::exception& error) {
        _prompts.warn(this, app_title(), QString::fromUtf8(error.what()));
    }
    refresh_table();
}

// Shows the named columns in the given order and hides the rest. Unknown and repeated keys are
// skipped; a list without a known key hides every column.
void LiveTable::display_columns(const std::vector<std::string>& keys)
{
    QHeaderView* header = _view->horizontalHeader();
    std::vector<int> order;
    for (const std::string& key : keys) {
        const auto column = live_column_index(key);
        if (column && std::find(order.begin(), order.end(), static_cast<int>(*column)) == order.end()) {
            order.push_back(static_cast<int>(*column));
        }
    }
    for (int column = 0; column < static_cast<int>(LIVE_COLUMN_COUNT); ++column) {
        header->setSectionHidden(column, std::find(order.begin(), order.end(), column) == order.end());
    }
    for (std::size_t position = 0; position < order.size(); ++position) {
        // Fills the places from the left and looks up the current place each time, since earlier
        // moves shift the others. For the order 4, 2 the columns 0 1 2 3 4 become 4 0 1 2 3;
        // column 2 now stands at place 3 and moves to 1, giving 4 2 0 1 3.
        header->moveSection(header->visualIndex(order[position]), static_cast<int>(position));
    }
}

// The counterpart of display_columns: walks the header from left to right on screen, so the keys
// can be passed back to it to restore the same order.
std::vector<std::string> LiveTable::displayed_columns() const
{
    const QHeaderView* header = _view->horizontalHeader();
    std::vector<std::string> keys;
    for (int visual = 0; visual < header->count(); ++visual) {
        const int logical = header->logicalIndex(visual);
        if (logical >= 0 && logical < static_cast<int>(LIVE_COLUMN_COUNT) && !header->isSectionHidden(logical)) {
            keys.emplace_back(LIVE_COLUMNS[static_cast<std::size_t>(logical)].key);
        }
    }
    return keys;
}

void LiveTable::heading_context_menu(const QPoint& position)
{
    QHeaderView* header = _view->horizontalHeader();
    // Gives -1 to the right of the last column, which has to be ruled out before the index is used
    // on LIVE_COLUMNS.
    const int logical = header->logicalIndexAt(position);
    if (logical < 0 || LIVE_COLUMNS[static_cast<std::size_t>(logical)].key != "temperature") {
        return;
    }
    const std::string current = _app.settings().get(settings::temperature_unit);
    QMenu menu(this);
    auto* group = new QActionGroup(&menu);
    group->setExclusive(true);
    const std::pair<const char*, const char*> units[]
        = {{"C", "Celsius (°C)"}, {"F", "Fahrenheit (°F)"}, {"K", "Kelvin (K)"}};
    for (const auto& [unit, label] : units) {
        QAction* action = menu.addAction(QString::fromUtf8(label));
        action->setCheckable(true);
        action->setChecked(current == unit);
        // The action carries the bare unit letter, so the choice does not depend on the wording of
        // its label.
        action->setData(QString::fromLatin1(unit));
        group->addAction(action);
    }
    if (QAction* chosen = _prompts.run_menu(menu, header->mapToGlobal(position))) {
        set_temperature_unit(chosen->data().toString());
    }
}

// The position is relative to the viewport, for the row lookup as well as for placing the menu. A
// right click below the last row selects nothing new, so the entries then act on the earlier
// selection.
void LiveTable::table_context_menu(const QPoint& position)
{
    const QModelIndex index = _view->indexAt(position);
    if (index.isValid()) {
        _view->selectRow(index.row());
    }
    QMenu menu(this);
    QAction* history = menu.addAction(QStringLiteral("Live-Tabelle"));
    QAction* chart = menu.addAction(QStringLiteral("Live-Grafik"));
    QAction* rename = menu.addAction(QStringLiteral("Gerät benennen…"));
    QAction* information = menu.addAction(QStringLiteral("Geräteinformationen…"));
    QAction* memory = menu.addAction(QStringLiteral("Gerätespeicher lesen…"));
    if (const std::optional<std::string> address = selected_address()) {
        // What the program itself plans for the sensor's memory; nothing to choose.
        menu.addAction(_app.memory_gap_note(*address))->setEnabled(false);
    }
    menu.addSeparator();
    QAction* scan = menu.addAction(QStringLiteral("Jetzt aktualisieren"));
    // The signals name no device; a receiver has to ask this table for the selected one. A null
    // result matches no entry.
    QAction* chosen = _prompts.run_menu(menu, _view->viewport()->mapToGlobal(position));
    if (chosen == history) {
        emit history_requested();
    } else if (chosen == chart) {
        emit live_chart_requested();
    } else if (chosen == rename) {
        rename_selected();
    } else if (chosen == information) {
        emit device_information_requested();
    } else if (chosen == memory) {
        emit device_memory_requested();
    } else if (chosen == scan) {
        emit scan_requested();
    }
}

// Returning true keeps F2 from the view; other events pass on to it unchanged.
bool LiveTable::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _view && event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_F2) {
        rename_selected();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace hygrowart

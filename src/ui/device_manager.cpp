/*
 * Lists the name periods of the sensors that have measurements and lets the user correct names,
 * start new ones, and join or separate devices. The registry holds the data; the table is a copy
 * that fill() rebuilds from it, together with a map from each row to its period. An action reads
 * the selection through that map, asks the user, changes the registry and ends in after_change(),
 * which informs the program and refills the table. A second view condenses the periods to one line
 * per device name; it has no such map, and the editing buttons are disabled in it.
 */
#include "ui/device_manager.h"

#include "database/measurement_database.h"
#include "shell/app_info.h"
#include "shell/device_periods.h"
#include "shell/hygrowart_app.h"
#include "ui/column_layout.h"
#include "ui/hover_help.h"
#include "ui/main_window.h"
#include "ui/ui_fonts.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLoggingCategory>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>

Q_LOGGING_CATEGORY(lcDeviceManager, "Hygrowart.Devices")

namespace hygrowart {

namespace {

struct Column {
    const char* key;
    const char16_t* heading;
    int width;
    bool stretches;
};

// The order is shared with line_items(), which fills the cells by position, and the name has to
// stay in column 0, where selected_names() and edit_name() read it. A new column needs an entry in
// both places.
constexpr Column COLUMNS[] = {
    {"name", u"Name", 165, true},
    {"valid_from", u"Namenzuteilung von", 175, false},
    {"valid_to", u"bis", 175, false},
    {"ble_name", u"BLE-Name", 135, true},
    {"address", u"Bluetooth-Adresse", 145, false},
    {"group", u"Zusammengeführt als", 175, false},
    {"state", u"Status", 85, false},
};
// Equals the narrowest width in the table above, that of "state", so no starting width is raised
// by the minimum.
constexpr int MINIMUM_COLUMN_WIDTH = 85;

const QString NOTHING_SELECTED = QStringLiteral("Bitte zuerst einen Namen markieren.");
const QString COMPLETE_TIP
    = QStringLiteral("Fasst alle Zeiträume unter ihrem Gerätenamen zu jeweils einer Zeile zusammen.");
const QString PERIODS_TIP = QStringLiteral("Zeigt wieder jeden einzelnen Namenszeitraum an.");

QString app_title()
{
    return QString::fromUtf8(APP_NAME);
}

// Key number i belongs to column i, as the keys are taken in the order of COLUMNS.
std::vector<std::string> column_keys()
{
    std::vector<std::string> keys;
    for (const Column& column : COLUMNS) {
        keys.emplace_back(column.key);
    }
    return keys;
}

// Makes one item per column, in the order of COLUMNS. The items have no owner until appendRow()
// hands them to the model, so each returned list has to be appended.
QList<QStandardItem*> line_items(const DeviceManagerLine& line)
{
    QList<QStandardItem*> items;
    for (const std::string* text :
        {&line.name, &line.valid_from, &line.valid_to, &line.ble_name, &line.address, &line.group, &line.state}) {
        auto* item = new QStandardItem(QString::fromStdString(*text));
        item->setEditable(false);
        item->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        if (line.archived) {
            item->setFont(ui_font(9, false, true));
            item->setForeground(QColor(0x70, 0x70, 0x70));
        }
        items << item;
    }
    return items;
}

QPushButton* button(const QString& text, const QString& tip, QWidget* parent)
{
    auto* made = new QPushButton(text, parent);
    // Push buttons in a QDialog are auto-default, so without this the Enter key could trigger one
    // of them.
    made->setAutoDefault(false);
    set_hover_help(made, tip);
    return made;
}

} // namespace

// Registry and settings are passed as plain pointers and the callbacks hold a reference to the
// application, so the application has to outlive the window.
DeviceManagerServices DeviceManagerServices::of(HygrowartApp& app, MainWindow& window, TableRegistry* tables)
{
    DeviceManagerServices services;
    services.registry = &app.registry();
    services.settings = &app.settings();
    services.rows = app.row_source();
    services.live_addresses = [&app] { return app.live_addresses(); };
    services.measured_addresses = [&app] {
        // A copy of the handle: the store stays open while it is asked, even if another is chosen.
        // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
        const std::shared_ptr<MeasurementDatabase> database = app.database();
        // No open database counts as no measured addresses, not as an error.
        return database ? database->measured_addresses() : std::vector<std::string> {};
    };
    // The callback may outlive the main window; the guarded pointer then turns null and just the
    // marking as stale remains.
    QPointer<MainWindow> main_window(&window);
    services.changed = [&app, main_window] {
        // Everything is marked stale before the refresh, so that the section in front is handled
        // with its mark already set. Only that section is refreshed here.
        app.mark_all_stale();
        if (main_window) {
            main_window->refresh_live_table();
            AnalysisTabs& notebook = main_window->notebook();
            notebook.refresh_section(notebook.section_at(notebook.currentIndex()));
        }
    };
    services.tables = tables;
    return services;
}

// The listed addresses are settled and adjacent periods joined before the table exists, so the
// first fill() already shows the joined state. The program is told of a joining at the very end,
// when the window is complete.
DeviceManager::DeviceManager(DeviceManagerServices services, UserPrompts prompts, QWidget* parent)
    : QDialog(parent), _services(std::move(services)), _prompts(std::move(prompts))
{
    setWindowTitle(QStringLiteral("Geräte und Namenszeiträume"));
    setObjectName(QStringLiteral("device_manager"));
    setModal(false);
    resize(1180, 540);
    setMinimumSize(820, 360);

    // Which sensors are listed, and the joining of adjacent periods of one name, once per opening.
    std::vector<std::string> measured;
    // An unreadable store costs only its own addresses: the failure is logged, and sensors
    // received live are still added below.
    try {
        measured = _services.measured_addresses ? _services.measured_addresses() : std::vector<std::string> {};
    } catch (const std::exception& error) {
        qCWarning(lcDeviceManager).noquote() << "Gemessene Adressen nicht lesbar:" << error.what();
    }
    if (_services.live_addresses) {
        const std::vector<std::string> live = _services.live_addresses();
        measured.insert(measured.end(), live.begin(), live.end());
    }
    // Stays fixed while the window is open, since fill() reuses it. A sensor that delivers its
    // first measurement later appears when the window is opened again.
    _shown = addresses_with_measurements({}, measured);
    int merged = 0;
    try {
        merged = _services.registry->auto_merge_adjacent_same_name(_shown);
    } catch (const std::exception& error) {
        // The window opens all the same; the periods stay as they were.
        qCWarning(lcDeviceManager).noquote()
            << "Automatisches Verbinden der Namenszeiträume fehlgeschlagen:" << error.what();
    }

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* explanation = new QLabel(
        QStringLiteral("Angezeigt werden nur Logger, für die dieser PC, ein verbundener Live-Empfänger, ein "
                       "Smartphone-Backup oder ein E-Mail-Export echte Messwerte enthält. Direkt anschließende "
                       "Zeiträume mit demselben Namen werden automatisch verbunden. Doppelklick oder „Name "
                       "bearbeiten“ korrigiert den ausgewählten gespeicherten Namen. Für eine zeitliche Verbindung "
                       "mit Strg mehrere nicht überlappende Zeilen markieren und „Zeitlich zusammenführen…“ "
                       "wählen."),
        this);
    explanation->setWordWrap(true);
    explanation->setMaximumWidth(1100);
    explanation->setContentsMargins(14, 12, 14, 6);
    layout->addWidget(explanation);

    _table = new QTableView(this);
    _table->setObjectName(QStringLiteral("device_periods"));
    // The model is a child of the table and is deleted with it. It starts without rows; fill()
    // adds them.
    _model = new QStandardItemModel(0, static_cast<int>(std::size(COLUMNS)), _table);
    for (int column = 0; column < static_cast<int>(std::size(COLUMNS)); ++column) {
        _model->setHeaderData(column, Qt::Horizontal, QString::fromUtf16(COLUMNS[column].heading));
        _model->setHeaderData(column, Qt::Horizontal, Qt::AlignCenter, Qt::TextAlignmentRole);
    }
    _table->setModel(_model);
    _table->setSelectionBehavior(QAbstractItemView::SelectRows);
    _table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    _table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    _table->verticalHeader()->hide();
    _table->setAlternatingRowColors(true);
    _table->setWordWrap(false);
    // The registry is optional. Without it the table still gets a wrapped header, but takes no
    // part in the shared column handling.
    if (_services.tables != nullptr) {
        _services.tables->register_table(_table, column_keys());
    } else {
        install_wrapped_header(_table, column_keys());
    }
    // Fetched only after the header was set up above, so that the settings below reach the header
    // that is really in use.
    QHeaderView* header = _table->horizontalHeader();
    header->setMinimumSectionSize(MINIMUM_COLUMN_WIDTH);
    header->setStretchLastSection(false);
    for (int column = 0; column < static_cast<int>(std::size(COLUMNS)); ++column) {
        // For the two stretching columns, "name" and "ble_name", this is no lasting width: in
        // stretch mode Qt sizes them from the space the others leave. The remaining columns start
        // at this width and can be dragged.
        header->resizeSection(column, COLUMNS[column].width);
        header->setSectionResizeMode(
            column, COLUMNS[column].stretches ? QHeaderView::Stretch : QHeaderView::Interactive);
    }
    // The clicked index is ignored; edit_name() works on the selection, which the double click has
    // set to that line.
    connect(_table, &QTableView::doubleClicked, this, [this] { edit_name(); });
    auto* table_box = new QVBoxLayout;
    table_box->setContentsMargins(14, 4, 14, 6);
    table_box->addWidget(_table);
    layout->addLayout(table_box, 1);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(14, 4, 14, 14);
    buttons->setSpacing(0);
    auto* edit = button(QStringLiteral("Name bearbeiten"),
        QStringLiteral("Korrigiert den Namen des markierten Zeitraums, ohne dessen Messwerte zu verändern."), this);
    auto* rename = button(QStringLiteral("Neuer Name ab jetzt"),
        QStringLiteral("Beginnt ab dem aktuellen Zeitpunkt eine neue Namenszuordnung für den markierten Logger."),
        this);
    auto* merge = button(QStringLiteral("Zeitlich zusammenführen…"),
        QStringLiteral("Verbindet die markierten, nicht überlappenden Zeiträume unter einem gemeinsamen Gerätenamen."),
        this);
    auto* split = button(QStringLiteral("Verbindung lösen"),
        QStringLiteral("Löst die markierten Geräte aus ihrer zeitlichen Gruppierung; Messwerte bleiben erhalten."),
        this);
    _view_button = button(QStringLiteral("Komplett"), COMPLETE_TIP, this);
    _width_button = new QPushButton(QString::fromUtf16(OPTIMAL_WIDTH_LABEL), this);
    _width_button->setAutoDefault(false);
    auto* close_button = button(
        QStringLiteral("Schließen"), QStringLiteral("Schließt dieses Fenster, ohne Messwerte zu löschen."), this);
    edit->setObjectName(QStringLiteral("edit_name"));
    rename->setObjectName(QStringLiteral("rename_from_now"));
    merge->setObjectName(QStringLiteral("merge_in_time"));
    split->setObjectName(QStringLiteral("unmerge"));
    _view_button->setObjectName(QStringLiteral("complete_view"));
    _width_button->setObjectName(QStringLiteral("optimal_width"));
    close_button->setObjectName(QStringLiteral("close"));
    connect(edit, &QPushButton::clicked, this, [this] { edit_name(); });
    connect(rename, &QPushButton::clicked, this, [this] { rename_from_now(); });
    connect(merge, &QPushButton::clicked, this, [this] { merge_in_time(); });
    connect(split, &QPushButton::clicked, this, [this] { unmerge(); });
    connect(_view_button, &QPushButton::clicked, this, [this] { toggle_complete_view(); });
    connect(_width_button, &QPushButton::clicked, this, [this] { toggle_optimal_width(); });
    connect(close_button, &QPushButton::clicked, this, &QDialog::close);
    // These four work on single periods, so fill() disables them in the condensed view. The
    // buttons for view, width and closing stay usable.
    _action_buttons = {edit, rename, merge, split};
    // Each number is the gap in pixels before its button: 7 within a group and 18 where a new
    // group begins, so merge and split stand together, as do the view and width buttons.
    const std::pair<QPushButton*, int> row[]
        = {{edit, 0}, {rename, 7}, {merge, 18}, {split, 7}, {_view_button, 18}, {_width_button, 7}};
    for (const auto& [widget, gap] : row) {
        buttons->addSpacing(gap);
        buttons->addWidget(widget);
    }
    buttons->addStretch(1);
    buttons->addWidget(close_button);
    layout->addLayout(buttons);

    // Needs the table, the model, the action buttons and the view button, and so comes after all
    // of them have been created.
    fill();
    // The count is also 0 when the automatic joining failed, so the program is informed only after
    // a joining that went through.
    if (merged > 0 && _services.changed) {
        _services.changed();
    }
}

// Rebuilds all rows and the row map together, because the map is keyed by row number and would
// point to wrong periods if only one of them changed. Removing the rows also clears the selection.
void DeviceManager::fill()
{
    _model->removeRows(0, _model->rowCount());
    _period_of_row.clear();
    const std::vector<PeriodRecord> records = period_records(*_services.registry, _shown);
    if (_complete) {
        for (const CompactedRecord& record : compact_period_records(records)) {
            _model->appendRow(line_items(complete_line(record)));
        }
    } else {
        for (const PeriodRecord& record : records) {
            // The row count before appending is the index the new row will get: 0 for the first
            // record, 1 for the second. Identity and start together name one period in the
            // registry.
            _period_of_row[_model->rowCount()] = {record.identity_id, record.start};
            _model->appendRow(line_items(period_line(record)));
        }
    }
    _apply_tree_heading_layout(*_table);
    for (QPushButton* action : _action_buttons) {
        action->setEnabled(!_complete);
    }
    // The caption names the view a click leads to, not the one on display.
    _view_button->setText(_complete ? QStringLiteral("Zeiträume") : QStringLiteral("Komplett"));
    set_hover_help(_view_button, _complete ? PERIODS_TIP : COMPLETE_TIP);
}

// Returns identity and start of each selected line. The result is a copy, so it stays usable when
// the table is refilled. It is empty in the condensed view, where a line may stand for several
// periods.
std::vector<std::pair<std::string, std::string>> DeviceManager::selected_periods() const
{
    std::vector<std::pair<std::string, std::string>> periods;
    if (_complete) {
        return periods;
    }
    // Selection order, as the user clicked the lines.
    for (const QModelIndex& index : _table->selectionModel()->selectedRows()) {
        const auto found = _period_of_row.find(index.row());
        if (found != _period_of_row.end()) {
            periods.push_back(found->second);
        }
    }
    return periods;
}

// Reads the displayed names from column 0; merge_in_time() uses them to propose a common name.
std::vector<std::string> DeviceManager::selected_names() const
{
    std::vector<std::string> names;
    for (const QModelIndex& index : _table->selectionModel()->selectedRows()) {
        names.push_back(_model->item(index.row(), 0)->text().toStdString());
    }
    return names;
}

// Common end of each successful change: the program is informed first, then the window's own table
// is read anew from the registry. Row numbers and selections from before are no longer valid
// afterwards.
void DeviceManager::after_change()
{
    if (_services.changed) {
        _services.changed();
    }
    fill();
}

// Puts a German lead line before the registry's own message, which is expected in UTF-8.
QString DeviceManager::registry_error_text(const std::exception& error) const
{
    return QStringLiteral("Name konnte nicht geändert werden:\n%1").arg(QString::fromUtf8(error.what()));
}

void DeviceManager::edit_name()
{
    if (_complete) {
        return; // the overview's lines stand for no single period
    }
    const auto periods = selected_periods();
    if (periods.empty()) {
        _prompts.inform(this, app_title(), NOTHING_SELECTED);
        return;
    }
    // With several lines selected just the first is edited. The references point into the local
    // copy of the periods, which lives until the end of the method and so survives the open
    // prompt.
    const auto& [identity_id, start] = periods.front();
    // Outside the condensed view each row has an entry in the map, so the first selected row and
    // the first selected period are the same line.
    const int row = _table->selectionModel()->selectedRows().front().row();
    const QString current = _model->item(row, 0)->text();
    const std::optional<QString> answer = _prompts.ask_text(
        this, QStringLiteral("Gerätenamen bearbeiten"), QStringLiteral("Gespeicherter Name:"), current);
    // Cancelling, a blank text and an unchanged name all end here without a change. With "Bad"
    // stored, the answer " Bad " is trimmed to the same name and counts as unchanged.
    if (!answer || answer->trimmed().isEmpty() || answer->trimmed() == current) {
        return;
    }
    std::optional<DeviceIdentity> edited;
    try {
        edited = _services.registry->edit_name_event(identity_id, start, answer->trimmed().toStdString());
    } catch (const DeviceRegistryError& error) {
        _prompts.show_error(this, app_title(), registry_error_text(error));
        return;
    }
    // The registry has already been changed at this point. A failure to store the display name
    // therefore only warns, and after_change() still runs so that the windows show the new name.
    try {
        store_active_display_name(*_services.settings, *_services.registry, edited->address());
    } catch (const std::exception& error) {
        _prompts.warn(this, app_title(), QString::fromUtf8(error.what()));
    }
    after_change();
}

// Works on the identity of the first selected line, not on its period: the start is not used,
// because the new name begins now. Nothing is changed before the last question is answered.
void DeviceManager::rename_from_now()
{
    const auto periods = selected_periods();
    if (periods.empty()) {
        _prompts.inform(this, app_title(), NOTHING_SELECTED);
        return;
    }
    // The identity can be absent from the registry; the method then ends without a message.
    const std::optional<DeviceIdentity> identity = _services.registry->by_id(periods.front().first);
    if (!identity) {
        return;
    }
    const std::optional<QString> answer = _prompts.ask_text(this, QStringLiteral("Neuer Name ab jetzt"),
        QStringLiteral("Neuer Gerätename:"), QString::fromStdString(_services.registry->display_name(*identity)));
    // Unlike in edit_name(), the unchanged name is accepted here.
    if (!answer || answer->trimmed().isEmpty()) {
        return;
    }
    // The question is put only for an identity that is not archived and has rows. In the other
    // cases there is no choice to make, and the history stays joined to the name.
    bool reuse_history = true;
    if (!identity->archived() && _services.rows && _services.rows->count(*identity, false) > 0) {
        const PromptAnswer choice = _prompts.ask_yes_no_cancel(this, QStringLiteral("Bisherige Daten verwenden?"),
            QStringLiteral("Sollen die bisherigen Messwerte weiterhin zu diesem umbenannten Gerät gehören?\n\n"
                           "Ja: Nur der Name ändert sich; die bisherige Historie bleibt verbunden.\n"
                           "Nein: Ein neues Gerät beginnt jetzt. Das bisherige Gerät bleibt kursiv erhalten."));
        if (choice == PromptAnswer::cancel) {
            return;
        }
        // Cancel has been handled, so this leaves yes, which keeps the history, and no, which
        // begins a new device.
        reuse_history = choice == PromptAnswer::yes;
    }
    try {
        _services.registry->rename(identity->id(), answer->trimmed().toStdString(), reuse_history);
    } catch (const DeviceRegistryError& error) {
        _prompts.show_error(this, app_title(), registry_error_text(error));
        return;
    }
    try {
        store_active_display_name(*_services.settings, *_services.registry, identity->address());
    } catch (const std::exception& error) {
        _prompts.warn(this, app_title(), QString::fromUtf8(error.what()));
    }
    after_change();
}

// Joins either periods of one identity or several whole identities, depending on how many
// different identities the selected lines belong to.
void DeviceManager::merge_in_time()
{
    const auto periods = selected_periods();
    if (periods.size() < 2) {
        _prompts.inform(this, app_title(),
            QStringLiteral("Bitte mindestens zwei zeitlich aufeinanderfolgende Gerätezeilen markieren.\n\n"
                           "Mehrfachauswahl: Strg gedrückt halten und die gewünschten Zeilen anklicken."));
        return;
    }
    // Keeps each identity once, in the order of selection: lines of A, B and A give A, B.
    std::vector<std::string> identities;
    for (const auto& [identity_id, start] : periods) {
        if (std::find(identities.begin(), identities.end(), identity_id) == identities.end()) {
            identities.push_back(identity_id);
        }
    }
    const std::optional<QString> answer = _prompts.ask_text(this, QStringLiteral("Geräte zeitlich zusammenführen"),
        QStringLiteral("Gemeinsamer Gerätename für die verbundenen Zeiträume:\n\n"
                       "Die Bluetooth-Adressen und ursprünglichen Namenszeiträume bleiben erhalten."),
        QString::fromStdString(proposed_merge_name(selected_names())));
    if (!answer) {
        return;
    }
    int members = 0;
    std::string group_name;
    try {
        // Two lines of the same identity are joined as periods, for which their start times are
        // needed. With A, A and B selected there are two identities; these are then joined as a
        // whole and the start times play no part.
        if (identities.size() == 1) {
            std::vector<Moment> starts;
            starts.reserve(periods.size());
            for (const auto& period : periods) {
                starts.emplace_back(period.second);
            }
            const NamePeriodMerge merged
                = _services.registry->merge_name_periods(identities.front(), starts, answer->toStdString());
            members = merged.members;
            group_name = merged.group_name;
        } else {
            const GroupMerge merged = _services.registry->merge_time_related(identities, answer->toStdString());
            members = merged.members;
            group_name = merged.group_name;
        }
    } catch (const RegistryValueError& error) {
        // The message of a value error is shown as it is, without the lead line that
        // registry_error_text() adds to other registry errors.
        _prompts.show_error(this, app_title(), QString::fromUtf8(error.what()));
        return;
    } catch (const DeviceRegistryError& error) {
        _prompts.show_error(this, app_title(), registry_error_text(error));
        return;
    }
    // The table is refilled before the message opens, so the joined lines can already be seen
    // behind it.
    after_change();
    _prompts.inform(this, app_title(),
        QStringLiteral("%1 zeitlich getrennte Geräteverwendungen wurden als „%2“ verbunden.")
            .arg(members)
            .arg(QString::fromStdString(group_name)));
}

// Applies to whole identities: one selected line is enough to release its identity, and several
// lines of the same identity are passed on once.
void DeviceManager::unmerge()
{
    std::vector<std::string> identities;
    for (const auto& [identity_id, start] : selected_periods()) {
        if (std::find(identities.begin(), identities.end(), identity_id) == identities.end()) {
            identities.push_back(identity_id);
        }
    }
    int changed = 0;
    try {
        // An empty selection gives 0 without asking the registry, and so leads to the same message
        // as lines that are not joined.
        changed = identities.empty() ? 0 : _services.registry->unmerge(identities);
    } catch (const DeviceRegistryError& error) {
        _prompts.show_error(this, app_title(), registry_error_text(error));
        return;
    }
    if (changed == 0) {
        _prompts.inform(this, app_title(), QStringLiteral("Die markierten Zeilen sind nicht zusammengeführt."));
        return;
    }
    after_change();
}

void DeviceManager::toggle_complete_view()
{
    // The flag has to change before fill(), which chooses the lines, the enabled buttons and the
    // caption by it.
    _complete = !_complete;
    fill();
}

// The saved widths double as the state: while the list is empty the normal widths apply and a
// click fits the columns; once it is filled, the next click restores them and empties it.
void DeviceManager::toggle_optimal_width()
{
    QHeaderView* header = _table->horizontalHeader();
    if (_saved_widths.empty()) {
        // The widths are recorded before fitting, with the logical column number as index, the
        // same index the restoring loop uses.
        for (int column = 0; column < header->count(); ++column) {
            _saved_widths.push_back(header->sectionSize(column));
        }
        if (_services.tables != nullptr) {
            _services.tables->optimize_columns(_table);
        } else {
            // Without a shared registry a temporary one does the fitting and is gone at the end of
            // the block.
            TableRegistry fitter;
            fitter.optimize_columns(_table);
        }
        _width_button->setText(QString::fromUtf16(RESET_WIDTHS_LABEL));
        return;
    }
    for (int column = 0; column < header->count(); ++column) {
        // The resize mode is restored along with the width, so the columns behave as they did
        // after construction even if fitting changed the mode.
        header->setSectionResizeMode(
            column, COLUMNS[column].stretches ? QHeaderView::Stretch : QHeaderView::Interactive);
        header->resizeSection(column, _saved_widths[static_cast<std::size_t>(column)]);
    }
    _saved_widths.clear();
    _width_button->setText(QString::fromUtf16(OPTIMAL_WIDTH_LABEL));
    // The widths have just changed, so the heading row is laid out again, as fill() does after new
    // rows.
    _apply_tree_heading_layout(*_table);
}

// Each call opens a further window. It deletes itself on closing, so the returned pointer is valid
// only until then.
DeviceManager* show_device_manager(QWidget* parent, DeviceManagerServices services, UserPrompts prompts)
{
    auto* window = new DeviceManager(std::move(services), std::move(prompts), parent);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

} // namespace hygrowart

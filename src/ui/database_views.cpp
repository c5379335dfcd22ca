/*
 * Fills a tab per measurement source with a sub-tab per device, each holding a table page and a
 * chart page, from background queries. Control runs from the tab factory to a source view that
 * asks for its device list, then to the device tab that becomes current, which loads its data on
 * activation. Queries run on a worker and hand their rows back to an apply method on the main
 * thread. Every request draws a new token, and an answer whose token has been replaced is dropped.
 * Catalogue tokens and the last chosen inner page live in the services' memory, keyed by section.
 */
#include "ui/database_views.h"

#include "database/measurement_database.h"
#include "shell/hygrowart_app.h"
#include "ui/analysis_tabs.h"
#include "ui/charts/chart_widget.h"
#include "ui/charts/history_chart.h"
#include "ui/charts/long_term_charts.h"
#include "ui/column_layout.h"
#include "ui/database_query.h"
#include "ui/hover_help.h"
#include "ui/ui_fonts.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDate>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QUuid>
#include <QVBoxLayout>

#include <chrono>

// Defined at global scope because database_query.h declares the category outside the namespace.
Q_LOGGING_CATEGORY(lcDatabaseViews, "Hygrowart")

namespace hygrowart {

namespace {

// Quiet time after the last change of a chart control. Changes at 0, 100 and 150 ms lead to a
// single request at 330 ms.
constexpr int DEBOUNCE_MILLISECONDS = 180;
constexpr int TABLE_COLUMN_WIDTH = 125;
constexpr int TABLE_COLUMN_MINIMUM = 25;
// Below this the seven panels of the time series cannot be read.
constexpr int CHART_MINIMUM_HEIGHT = 520;
// The two page titles are also the values kept in inner_choice, and show_inner compares against
// them, so tab text and stored value have to stay the same string.
const QString TABLE_PAGE = QStringLiteral("Tabelle");
const QString CHART_PAGE = QStringLiteral("Grafik");

struct TableColumn {
    const char* key;
    // UTF-16, so that the table can be constexpr; build_table converts it to a QString.
    const char16_t* heading;
    bool right;
};
// The order has to match the cells of database_table_cells, because a cell finds its column by
// position and not by key.
constexpr TableColumn TABLE_COLUMNS[] = {
    {"timestamp", u"Zeit", false},
    {"logical_name", u"Name", false},
    {"ble_name", u"BLE-Name", false},
    {"address", u"Bluetooth-Adresse", false},
    {"c", u"°C", true},
    {"humidity", u"Feuchte %", true},
    {"dew", u"Taupunkt °C", true},
    {"absolute", u"Abs. Feuchte g/m³", true},
    {"vapor", u"Dampfdruck hPa", true},
    {"battery", u"Batterie %", true},
    {"rssi", u"RSSI dBm", true},
    {"variants", u"Varianten", true},
    {"source", u"Quelle", false},
};

// A random UUID as text. Tokens are compared for equality and carry no order, so a newer one
// cannot be told from an older one by its value.
std::string new_token()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

// A page of text with a 24-pixel margin; the first line bold when asked.
QWidget* message_page(const QString& headline, const QString& text, int wrap, bool busy, QWidget* parent)
{
    auto* page = new QWidget(parent);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(24, 24, 24, 24);
    if (!headline.isEmpty()) {
        auto* bold = new QLabel(headline, page);
        bold->setFont(ui_font(11, true));
        bold->setWordWrap(true);
        layout->addWidget(bold);
    }
    if (!text.isEmpty()) {
        auto* label = new QLabel(text, page);
        label->setWordWrap(true);
        // wrap is a maximum width in pixels, used for the text and for the progress bar.
        label->setMaximumWidth(wrap);
        label->setObjectName(QStringLiteral("message"));
        layout->addWidget(label);
    }
    if (busy) {
        auto* bar = new QProgressBar(page);
        bar->setRange(0, 0); // indeterminate
        bar->setMaximumWidth(wrap);
        layout->addWidget(bar);
    }
    layout->addStretch(1);
    return page;
}

// Empties the layout from the front until takeAt returns null. takeAt gives up the item but leaves
// its widget alive, so both are deleted here. The widget and its children go at once, not through
// the event loop, so callers must reset raw pointers they keep to them. Widgets of a nested layout
// would not be reached.
void clear_layout(QVBoxLayout* layout)
{
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            delete widget;
        }
        delete item;
    }
}

// Builds one model row. The alignment is looked up by position, so cells must not hold more
// entries than TABLE_COLUMNS; fewer leave the remaining columns empty.
QList<QStandardItem*> table_items(const std::vector<std::string>& cells)
{
    QList<QStandardItem*> items;
    for (std::size_t column = 0; column < cells.size(); ++column) {
        auto* item = new QStandardItem(QString::fromStdString(cells[column]));
        item->setEditable(false);
        item->setTextAlignment((TABLE_COLUMNS[column].right ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
        items << item;
    }
    return items;
}

} // namespace

// The callbacks hold the app by reference, so the app must outlive the returned services and all
// their copies, including those inside the views.
DatabaseViewServices DatabaseViewServices::of(HygrowartApp& app, TableRegistry* tables)
{
    DatabaseViewServices services;
    // Asked anew for each query, so a view picks up the database that is open when the query
    // starts. run_query makes this call before it hands over the job, not on the worker.
    services.database = [&app] { return app.database(); };
    services.registry = &app.registry();
    services.run_in_background = [&app](std::string name, WorkerThread::Body body) {
        app.background_tasks().run(std::move(name), std::move(body));
    };
    services.post_to_main = app.main_thread_poster();
    // Read at each drawing, so a changed scan interval counts from the next history chart on.
    services.scan_interval_seconds = [&app] { return app.settings().get(settings::scan_interval_seconds); };
    services.tables = tables;
    return services;
}

// --- The source tab ---

DatabaseSourceView::DatabaseSourceView(DatabaseSection section, DatabaseViewServices services, QWidget* parent)
    : QWidget(parent), _section(std::move(section)), _services(std::move(services))
{
    setObjectName(QString::fromStdString("database_source_" + _section.section));
    _layout = new QVBoxLayout(this);
    _layout->setContentsMargins(0, 0, 0, 0);
    // Creating the view already starts a query, so the services' memory must be set before the
    // constructor runs.
    request_catalogue();
}

// Null while the device list is loading, after a failure, for an empty source and for an index out
// of range.
DatabaseDeviceView* DatabaseSourceView::device_view(int index) const
{
    return _devices != nullptr ? qobject_cast<DatabaseDeviceView*>(_devices->widget(index)) : nullptr;
}

// The device tabs are deleted with the layout's widgets, so _devices is reset to keep device_view
// and activate_selected from following a dangling pointer.
void DatabaseSourceView::clear()
{
    clear_layout(_layout);
    _devices = nullptr;
}

void DatabaseSourceView::request_catalogue()
{
    const std::string token = new_token();
    // Stored under the section and not in this view, so a second view of the same section also
    // makes the answer to the first one stale.
    _services.memory->catalogue_tokens[_section.section] = token;
    clear();
    const QString name = QString::fromStdString(_section.source_name);
    _layout->addWidget(message_page(QStringLiteral("%1: Geräteliste wird geladen …").arg(name),
        QStringLiteral("Beim ersten Öffnen wird gegebenenfalls einmalig ein kleiner Quellenindex aus der großen "
                       "Datenbank erzeugt. Die Oberfläche bleibt dabei bedienbar."),
        820, true, this));

    // The query captures a copy of the source and not this, because it runs on a worker while the
    // view may be deleted. The second lambda receives the view as an argument, after run_query has
    // checked that it still exists.
    run_query<DatabaseSourceView, std::vector<DeviceRecord>>(
        _services, "GoveeDatabaseDevices", this,
        [source = _section.source](MeasurementDatabase& database) { return database.devices(source); },
        QStringLiteral("Geräteliste %1 fehlgeschlagen").arg(name),
        [token](DatabaseSourceView& view, std::vector<DeviceRecord> records, double seconds,
            const std::optional<std::string>& error) {
            view.apply_catalogue(token, std::move(records), seconds, error);
        });
}

// Gets either the records or an error. After requests A, B and C in quick succession, only the
// answer with C's token passes the check, in whatever order the three arrive.
void DatabaseSourceView::apply_catalogue(const std::string& token, std::vector<DeviceRecord> records, double seconds,
    const std::optional<std::string>& error)
{
    if (_services.memory->catalogue_tokens[_section.section] != token) {
        return; // a newer catalogue was asked for
    }
    if (error) {
        clear();
        auto* page = message_page({},
            QStringLiteral("%1 konnte nicht geladen werden: %2")
                .arg(QString::fromStdString(_section.source_name), QString::fromStdString(*error)),
            900, false, this);
        auto* again = new QPushButton(QStringLiteral("Erneut laden"), page);
        again->setObjectName(QStringLiteral("reload"));
        // Without a headline the page holds the text at index 0 and the stretch at index 1, so
        // inserting at 1 puts the button directly below the text.
        qobject_cast<QVBoxLayout*>(page->layout())->insertWidget(1, again, 0, Qt::AlignLeft);
        connect(again, &QPushButton::clicked, this, [this] { request_catalogue(); });
        _layout->addWidget(page);
        return;
    }
    show_catalogue(std::move(records), seconds);
}

void DatabaseSourceView::show_catalogue(std::vector<DeviceRecord> records, double seconds)
{
    clear();
    const QString name = QString::fromStdString(_section.source_name);
    // Returning here leaves _devices null, which activate_selected takes as nothing to do.
    if (records.empty()) {
        _layout->addWidget(message_page(QStringLiteral("Noch keine Daten aus der Quelle %1 importiert.").arg(name),
            QStringLiteral("Über »Importieren…« können Sicherungen oder beliebige Govee-CSV-Dateien wiederholbar "
                           "eingelesen werden."),
            760, false, this));
        return;
    }
    auto* count = new QLabel(QStringLiteral("%1 Geräte in %2 s gefunden · geladen wird nur der aktuell sichtbare "
                                            "Untertab.")
                                 .arg(records.size())
                                 .arg(seconds, 0, 'f', 2),
        this);
    count->setObjectName(QStringLiteral("catalogue_line"));
    count->setContentsMargins(4, 4, 4, 4);
    _layout->addWidget(count);
    _devices = new QTabWidget(this);
    _devices->setObjectName(QStringLiteral("database_devices"));
    _layout->addWidget(_devices, 1);
    for (DeviceRecord& record : records) {
        // The registry's name at the device's last data, where the registry knows the address then.
        const std::optional<std::int64_t> reference = _section.source ? record.source_last_minute : record.last_minute;
        // A device without a last minute keeps its stored name, as there is no point in time to
        // look up.
        if (reference && _services.registry != nullptr) {
            record.display_name
                = device_name_at(*_services.registry, record.ble_address, *reference, record.display_name);
        }
        // Must be built before the record is moved into the new view below. A device without a
        // name shows its key.
        const QString title
            = QString::fromStdString(record.display_name.empty() ? record.device_key : record.display_name);
        _devices->addTab(new DatabaseDeviceView(_section, std::move(record), _services, _devices), title);
    }
    // Connected after the tabs are in place, because adding the first tab already emits
    // currentChanged and would activate a device in the middle of the loop. The first activation
    // is therefore started by hand through the event loop, and is dropped if the view is deleted
    // before.
    connect(_devices, &QTabWidget::currentChanged, this, [this] { activate_selected(); });
    QTimer::singleShot(0, this, [this] { activate_selected(); });
}

// Carries the inner page from device to device within a section: after choosing the chart on one
// device, switching to the next opens its chart too. Without a remembered choice the table is
// shown.
void DatabaseSourceView::activate_selected()
{
    if (_devices == nullptr) {
        return;
    }
    if (auto* device = qobject_cast<DatabaseDeviceView*>(_devices->currentWidget())) {
        const auto& choices = _services.memory->inner_choice;
        const auto remembered = choices.find(_section.section);
        // Has to come before activate, which loads the page that is current and stores it as the
        // remembered choice. In the reverse order a new device would load its table and overwrite
        // a remembered chart.
        device->show_inner(remembered == choices.end() ? TABLE_PAGE.toStdString() : remembered->second);
        device->activate();
    }
}

// --- One device ---

DatabaseDeviceView::DatabaseDeviceView(
    DatabaseSection section, DeviceRecord device, DatabaseViewServices services, QWidget* parent)
    : QWidget(parent), _section(std::move(section)), _device(std::move(device)), _services(std::move(services))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _inner = new QTabWidget(this);
    _table_page = new QWidget(_inner);
    _chart_page = new QWidget(_inner);
    // Both pages get an empty layout now, which build_table and ensure_chart_controls fetch again
    // through layout() when they fill the page.
    new QVBoxLayout(_table_page);
    new QVBoxLayout(_chart_page);
    _inner->addTab(_table_page, TABLE_PAGE);
    _inner->addTab(_chart_page, CHART_PAGE);
    layout->addWidget(_inner);
    // Connected after both pages are added; otherwise the first addTab would call activate and
    // load a table for each device in the list, visible or not.
    connect(_inner, &QTabWidget::currentChanged, this, [this] { activate(); });
}

// Any text other than the chart title selects the table.
void DatabaseDeviceView::show_inner(const std::string& page)
{
    const int index = QString::fromStdString(page) == CHART_PAGE ? 1 : 0;
    if (_inner->currentIndex() != index) {
        const QSignalBlocker quiet(_inner); // the caller activates
        _inner->setCurrentIndex(index);
    }
}

// May be called repeatedly: the table is built once, and an unforced chart request does nothing
// while a chart is loading or already shown.
void DatabaseDeviceView::activate()
{
    if (_inner->currentIndex() == 0) {
        _services.memory->inner_choice[_section.section] = TABLE_PAGE.toStdString();
        if (_table == nullptr) {
            build_table();
        }
    } else {
        _services.memory->inner_choice[_section.section] = CHART_PAGE.toStdString();
        request_chart(false);
    }
}

QString DatabaseDeviceView::table_info() const
{
    return _info != nullptr ? _info->text() : QString();
}

QString DatabaseDeviceView::chart_status() const
{
    return _chart_status != nullptr ? _chart_status->text() : QString();
}

// Finds a box by its caption, the same text that add_chooser used as the key. Null before the
// controls are built.
QComboBox* DatabaseDeviceView::chooser(const QString& caption) const
{
    const auto found = _choosers.find(caption);
    return found == _choosers.end() ? nullptr : found->second;
}

// Runs on the first activation of the table page. A set _table marks the page as built for
// activate, request_page and apply_page.
void DatabaseDeviceView::build_table()
{
    auto* layout = qobject_cast<QVBoxLayout*>(_table_page->layout());
    auto* controls = new QHBoxLayout;
    _info = new QLabel(QStringLiteral("Die neuesten 250 Minuten werden im Hintergrund geladen …"), _table_page);
    _info->setObjectName(QStringLiteral("table_info"));
    _load_button = new QPushButton(QStringLiteral("Ältere 250 laden"), _table_page);
    _load_button->setObjectName(QStringLiteral("load_older"));
    controls->addWidget(_info, 1);
    controls->addWidget(_load_button);
    layout->addLayout(controls);

    _table = new QTableView(_table_page);
    _table->setObjectName(QStringLiteral("database_table"));
    std::vector<ListingColumn> columns;
    for (const TableColumn& column : TABLE_COLUMNS) {
        columns.push_back({column.key, QString::fromUtf16(column.heading)});
    }
    _model = set_up_listing_table(*_table, columns, _services.tables, TABLE_COLUMN_WIDTH, TABLE_COLUMN_MINIMUM);
    layout->addWidget(_table, 1);
    connect(_load_button, &QPushButton::clicked, this, [this] { request_page(); });
    // Last, because request_page returns at once without _table and also writes to _info and
    // _load_button.
    request_page();
}

void DatabaseDeviceView::request_page()
{
    // A request during a running one is ignored, not queued.
    if (_page_loading || _table == nullptr) {
        return;
    }
    _page_loading = true;
    _load_button->setEnabled(false);
    _info->setText(QStringLiteral("Messwerte werden im Hintergrund gelesen …"));
    _page_token = new_token();
    // Everything the worker needs is copied into the query. _before limits the page to what
    // follows the rows already loaded.
    run_query<DatabaseDeviceView, std::vector<TableRow>>(
        _services, "GoveeDatabasePage", this,
        [key = _device.device_key, source = _section.source, before = _before](
            MeasurementDatabase& database) { return database.table_rows(key, source, DATABASE_PAGE_ROWS, before); },
        QStringLiteral("Datenbankseite für %1 fehlgeschlagen").arg(QString::fromStdString(_device.device_key)),
        [token = _page_token](DatabaseDeviceView& view, std::vector<TableRow> rows, double seconds,
            const std::optional<std::string>& error) { view.apply_page(token, std::move(rows), seconds, error); });
}

void DatabaseDeviceView::apply_page(
    const std::string& token, std::vector<TableRow> rows, double seconds, const std::optional<std::string>& error)
{
    if (token != _page_token || _table == nullptr) {
        return;
    }
    // Cleared before the error check, so that the button can try again after a failure. _before is
    // unchanged then, and the same page is asked for.
    _page_loading = false;
    if (error) {
        _info->setText(QStringLiteral("Ladefehler: %1").arg(QString::fromStdString(*error)));
        _load_button->setEnabled(true);
        return;
    }
    for (const TableRow& row : rows) {
        // Looked up at the row's own minute, so one page can show different names for a device
        // that was renamed in between. Without a registry all rows carry the stored name.
        const std::string name = _services.registry != nullptr
            ? device_name_at(*_services.registry, _device.ble_address, row.minute_epoch, _device.display_name)
            : _device.display_name;
        _model->appendRow(table_items(database_table_cells(row, name, _section.source_name)));
    }
    if (!rows.empty()) {
        // The minute of the last row becomes the bound of the next page. An empty page keeps the
        // old bound and the count.
        _before = rows.back().minute_epoch;
        _loaded += static_cast<std::int64_t>(rows.size());
    }
    _info->setText(QString::fromStdString(page_info_text(_loaded, seconds)));
    // A full page means there may be more. If the store holds exactly two full pages, the button
    // stays enabled after the second, and the third request comes back empty and disables it.
    _load_button->setEnabled(rows.size() == static_cast<std::size_t>(DATABASE_PAGE_ROWS));
    if (_services.tables != nullptr && !rows.empty()) {
        QPointer<QTableView> table(_table);
        // Left to the event loop, so the columns are measured after this method has returned. The
        // table is checked again then.
        QTimer::singleShot(0, this, [this, table] {
            if (table) {
                _services.tables->optimize_columns(table);
            }
        });
    }
}

// Builds the chart page once, on the first chart request. The chart configuration is read from
// these widgets, so request_chart calls this before anything else.
void DatabaseDeviceView::ensure_chart_controls()
{
    if (_controls_built) {
        return;
    }
    _controls_built = true;
    // The controls and the chart scroll together, so a small window still shows a readable chart.
    auto* scroll = new QScrollArea(_chart_page);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(scroll);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    scroll->setWidget(content);
    _chart_page->layout()->addWidget(scroll);
    const auto add_chooser = [this](QHBoxLayout* line, const QString& caption, const QStringList& items,
                                 const QString& selected, int characters) {
        line->addWidget(new QLabel(caption + u':', _chart_page));
        auto* box = new QComboBox(_chart_page);
        box->addItems(items);
        // Selects an entry with exactly this text. A default missing from the list would leave the
        // first entry selected.
        box->setCurrentText(selected);
        box->setMinimumContentsLength(characters);
        box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        box->setObjectName(caption);
        line->addWidget(box);
        _choosers[caption] = box;
        // Connected after the default is selected. The other way round, setCurrentText would reach
        // schedule_chart before _debounce exists. The band and week boxes below keep the same
        // order.
        connect(box, &QComboBox::currentIndexChanged, this, [this] { schedule_chart(); });
        return box;
    };
    // Accepts a list of strings as well as a list of pairs, whose first member is the text to
    // show.
    const auto texts = [](const auto& choices) {
        QStringList list;
        for (const auto& choice : choices) {
            if constexpr (std::is_same_v<std::decay_t<decltype(choice)>, std::string>) {
                list << QString::fromStdString(choice);
            } else {
                list << QString::fromStdString(choice.first);
            }
        }
        return list;
    };

    auto* first = new QHBoxLayout;
    set_hover_help(add_chooser(first, QStringLiteral("Zeitraum"), texts(chart_range_choices()),
                       QStringLiteral("Gesamter Zeitraum"), 19),
        QStringLiteral("Wählt zeitraum der Datenbankgrafik."));
    set_hover_help(add_chooser(first, QStringLiteral("Auflösung"), texts(chart_resolution_choices()),
                       QStringLiteral("Automatisch"), 14),
        QStringLiteral("Wählt auflösung der Datenbankgrafik."));
    first->addStretch(1);
    auto* second = new QHBoxLayout;
    set_hover_help(
        add_chooser(second, QStringLiteral("Darstellung"), texts(chart_modes()), QStringLiteral("Zeitverlauf"), 20),
        QStringLiteral("Wählt darstellung der Datenbankgrafik."));
    set_hover_help(
        add_chooser(second, QStringLiteral("Messwert"), texts(chart_metrics()), QStringLiteral("Temperatur"), 18),
        QStringLiteral("Wählt messwert der Datenbankgrafik."));
    _band = new QCheckBox(QStringLiteral("Min./Max.-Band"), _chart_page);
    _band->setObjectName(QStringLiteral("band"));
    _band->setChecked(true);
    set_hover_help(_band,
        QStringLiteral("Zeigt zusätzlich die kleinsten und größten Werte jedes vollständig berechneten Zeitblocks."));
    connect(_band, &QCheckBox::toggled, this, [this] { schedule_chart(); });
    second->addWidget(_band);
    second->addStretch(1);
    auto* third = new QHBoxLayout;
    set_hover_help(
        add_chooser(third, QStringLiteral("Monat"), texts(german_month_names()), QStringLiteral("August"), 12),
        QStringLiteral("Monat für den Monatsvergleich über alle vorhandenen Jahre."));
    third->addWidget(new QLabel(QStringLiteral("Woche:"), _chart_page));
    _week = new QSpinBox(_chart_page);
    _week->setObjectName(QStringLiteral("week"));
    _week->setRange(0, 53);
    _week->setValue(std::max(1, QDate::currentDate().weekNumber()));
    // Without this, typing 32 would already report week 3 after the first digit.
    _week->setKeyboardTracking(false); // typing waits for Return or leaving the field
    set_hover_help(_week, QStringLiteral("Montagswoche 00 bis 53 für den Wochenvergleich über alle Jahre."));
    connect(_week, &QSpinBox::valueChanged, this, [this] { schedule_chart(); });
    third->addWidget(_week);
    third->addWidget(new QLabel(QStringLiteral("Tag MM-TT:"), _chart_page));
    _day = new QLineEdit(QDate::currentDate().toString(QStringLiteral("MM-dd")), _chart_page);
    _day->setObjectName(QStringLiteral("day"));
    _day->setMaximumWidth(_day->fontMetrics().horizontalAdvance(QStringLiteral("0000000")) + 12);
    set_hover_help(_day, QStringLiteral("Monat und Tag, zum Beispiel 08-14, für den Tagesvergleich über alle Jahre."));
    // Comes with Return or on leaving the field, not with each key.
    connect(_day, &QLineEdit::editingFinished, this, [this] { schedule_chart(); });
    third->addWidget(_day);
    third->addStretch(1);
    // Adding the three lines to this layout moves their widgets from _chart_page into content, so
    // they scroll with the chart.
    layout->addLayout(first);
    layout->addLayout(second);
    layout->addLayout(third);
    _chart_status = new QLabel(QStringLiteral("Grafik wird vorbereitet …"), _chart_page);
    _chart_status->setObjectName(QStringLiteral("chart_status"));
    layout->addWidget(_chart_status);
    _chart_body = new QWidget(_chart_page);
    new QVBoxLayout(_chart_body);
    _chart_body->layout()->setContentsMargins(0, 0, 0, 0);
    _chart_body->setMinimumHeight(CHART_MINIMUM_HEIGHT);
    layout->addWidget(_chart_body, 1);

    _debounce = new QTimer(this);
    _debounce->setSingleShot(true);
    _debounce->setInterval(DEBOUNCE_MILLISECONDS);
    // Forced, because the chart on display still belongs to the earlier settings.
    connect(_debounce, &QTimer::timeout, this, [this] { request_chart(true); });
}

void DatabaseDeviceView::schedule_chart()
{
    ensure_chart_controls();
    _debounce->start(); // a running timer starts over
}

// Needs the finished controls, as the choosers are used without a null check.
DatabaseChartConfiguration DatabaseDeviceView::read_configuration() const
{
    return database_chart_configuration(chooser(QStringLiteral("Zeitraum"))->currentText().toStdString(),
        chooser(QStringLiteral("Auflösung"))->currentText().toStdString(),
        chooser(QStringLiteral("Darstellung"))->currentText().toStdString(),
        chooser(QStringLiteral("Messwert"))->currentText().toStdString(), _band->isChecked(),
        chooser(QStringLiteral("Monat"))->currentText().toStdString(), _week->text().toStdString(),
        _day->text().toStdString());
}

// Replaces what the chart area shows. The new content may already be a child of _chart_body, since
// clearing reaches only widgets that are in the layout.
void DatabaseDeviceView::show_in_chart_area(QWidget* content)
{
    auto* layout = qobject_cast<QVBoxLayout*>(_chart_body->layout());
    clear_layout(layout);
    _chart = nullptr;
    layout->addWidget(content);
}

// Without force, a chart already built is kept, as when the user returns to the page. With force
// the controls are read again and the chart is replaced.
void DatabaseDeviceView::request_chart(bool force)
{
    ensure_chart_controls();
    if (_chart_loading) {
        if (force) {
            // A flag and not a counter: three changes during one query lead to a single further
            // request, which reads the controls as they are by then.
            _chart_pending_refresh = true;
        }
        return;
    }
    // _chart_built stays false after a failure, so opening the page again repeats the query.
    if (_chart_built && !force) {
        return;
    }
    show_in_chart_area(
        message_page({}, QStringLiteral("Alle Messwerte des gewählten Zeitraums werden im Hintergrund verdichtet …"),
            820, true, _chart_body));
    _chart_status->setText(QStringLiteral("Datenbankabfrage läuft …"));
    _chart_loading = true;
    _chart_built = false;
    _chart_token = new_token();
    // Kept as a snapshot, so that drawing and the status line match the rows asked for even if a
    // control changes while the query runs.
    _chart_configuration = read_configuration();
    _chart_query_key = chart_query_key(_chart_configuration);

    if (const CachedChartRows* cached = _chart_cache.find(_chart_query_key)) {
        _chart_from_cache = true;
        // The cached rows are copied, because they are used after this method has returned. Going
        // through the event loop and apply_chart gives them the same token check as a query
        // result.
        QTimer::singleShot(0, this, [this, token = _chart_token, rows = *cached]() mutable {
            apply_chart(token, std::move(rows), 0.0, std::nullopt);
        });
        return;
    }
    _chart_from_cache = false;
    ++_chart_queries;
    run_query<DatabaseDeviceView, CachedChartRows>(
        _services, "GoveeDatabaseChart", this,
        [key = _device.device_key, source = _section.source, configuration = _chart_configuration](
            MeasurementDatabase& database) {
            CachedChartRows rows;
            // Calendar modes read hourly rows without range or block size; the other modes use
            // both from the configuration.
            if (is_calendar_mode(configuration.mode)) {
                rows.calendar = database.calendar_hour_rows(key, source);
            } else {
                rows.chart = database.chart_rows(
                    key, source, DATABASE_CHART_POINTS, configuration.range_minutes, configuration.bucket_minutes);
            }
            return rows;
        },
        QStringLiteral("Datenbankgrafik für %1 fehlgeschlagen").arg(QString::fromStdString(_device.device_key)),
        [token = _chart_token](DatabaseDeviceView& view, CachedChartRows rows, double seconds,
            const std::optional<std::string>& error) { view.apply_chart(token, std::move(rows), seconds, error); });
}

void DatabaseDeviceView::apply_chart(
    const std::string& token, CachedChartRows rows, double seconds, const std::optional<std::string>& error)
{
    if (token != _chart_token || _chart_body == nullptr) {
        return;
    }
    // Cleared on success and on failure alike; otherwise later requests would only set the pending
    // flag and no chart would load again.
    _chart_loading = false;
    // Called at both exits, so a change made during the query is not lost when that query fails.
    // The new request starts after this method has returned.
    const auto run_pending = [this] {
        if (_chart_pending_refresh) {
            _chart_pending_refresh = false;
            QTimer::singleShot(0, this, [this] { request_chart(true); });
        }
    };
    if (error) {
        const QString text = QString::fromStdString(*error);
        show_in_chart_area(message_page(
            {}, QStringLiteral("Grafik konnte nicht geladen werden: %1").arg(text), 900, false, _chart_body));
        _chart_status->setText(QStringLiteral("Ladefehler: %1").arg(text));
        run_pending();
        return;
    }
    _chart_cache.store(_chart_query_key, rows);
    _chart_built = true;
    draw(rows);

    const bool calendar = is_calendar_mode(_chart_configuration.mode);
    // Adds up the measurements behind the blocks: two blocks with counts of 60 and 45 give 2
    // blocks and 105 minutes.
    std::int64_t minutes = 0;
    std::optional<std::int64_t> first_bucket;
    std::int64_t blocks = 0;
    if (calendar) {
        for (const CalendarRow& row : rows.calendar) {
            minutes += row.values.measurement_count;
        }
        blocks = static_cast<std::int64_t>(rows.calendar.size());
    } else {
        for (const ChartRow& row : rows.chart) {
            minutes += row.values.measurement_count;
        }
        blocks = static_cast<std::int64_t>(rows.chart.size());
        if (!rows.chart.empty()) {
            // Taken from the first row. It stays unset for calendar modes and for an empty result.
            first_bucket = rows.chart.front().bucket_minutes;
        }
    }
    // Rows from the cache pass no time, so the 0.0 seconds handed over with them do not appear in
    // the status line.
    _chart_status->setText(QString::fromStdString(chart_status_text(
        blocks, minutes, first_bucket, calendar, _chart_from_cache ? std::nullopt : std::optional<double>(seconds))));
    qCInfo(lcDatabaseViews).noquote() << QStringLiteral("Datenbankgrafik %1 in %2 s geladen")
                                             .arg(QString::fromStdString(_device.device_key))
                                             .arg(seconds, 0, 'f', 2);
    run_pending();
}

void DatabaseDeviceView::draw(const CachedChartRows& rows)
{
    auto* chart = new ChartWidget(_chart_body);
    chart->setObjectName(QStringLiteral("database_chart"));
    show_in_chart_area(chart);
    // Set after show_in_chart_area, which resets _chart to null.
    _chart = chart;
    if (_chart_configuration.mode == "Zeitverlauf") {
        // Emptied first, so that ids from the previous drawing do not mix with those of the new
        // rows.
        _run_ids.clear();
        const std::vector<HistoryInputRow> inputs
            = history_rows_of(rows.chart, _chart_configuration.show_band, _run_ids);
        // Assumes 60 seconds when the services offer no scan interval.
        draw_history_chart(*_chart,
            history_chart_data(inputs, _services.scan_interval_seconds ? _services.scan_interval_seconds() : 60));
        return;
    }
    // False means that the mode is not known there, and the chart then shows its name in a
    // message.
    if (!draw_long_term_chart(*_chart, _chart_configuration, rows.chart, rows.calendar)) {
        _chart->show_message(
            QStringLiteral("Unbekannte Darstellung: %1").arg(QString::fromStdString(_chart_configuration.mode)));
    }
}

void install_database_views(AnalysisTabs& notebook, const DatabaseViewServices& services)
{
    for (const DatabaseSection& section : database_sections()) {
        // Registers a factory per section; views and their queries come into being when the
        // notebook calls it. Section and services are captured by value, because the loop variable
        // and the caller's reference may be gone by then.
        notebook.set_tab_factory(section.section, [section, services](const TabRequest& request) -> QWidget* {
            return new DatabaseSourceView(section, services, request.parent);
        });
    }
}

} // namespace hygrowart

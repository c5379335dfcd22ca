/*
 * Lists stored airing events in a table and starts a new analysis of the store. The constructor
 * builds the widgets and ends in load_events(), which queries in the background and passes rows or
 * an error to apply_events(). A counter shared by load_events() and its reply lets a newer reading
 * displace an older one. The analysis runs as a separate job that never touches the table; its
 * outcome is announced through the `analysed` callback of the services.
 */
#include "ui/ventilation_view.h"

#include "shell/hygrowart_app.h"
#include "shell/ventilation_texts.h"
#include "ui/analysis_tabs.h"
#include "ui/column_layout.h"
#include "ui/database_query.h"
#include "ui/hover_help.h"
#include "ui/import_dialogs.h"

#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

namespace hygrowart {
namespace {

constexpr int COLUMN_WIDTH = 130;
constexpr int COLUMN_MINIMUM = 35;
const QString ANALYSIS_LABEL = QStringLiteral("Lüftungsanalyse");

// Pairs cell number `column` with VENTILATION_COLUMNS[column] for the alignment, so
// ventilation_table_cells() must return its cells in that order and no more of them than there are
// columns. The items belong to nobody until apply_events() appends them to the model.
QList<QStandardItem*> event_items(const VentilationEventRow& event)
{
    const std::vector<std::string> cells = ventilation_table_cells(event);
    QList<QStandardItem*> items;
    for (std::size_t column = 0; column < cells.size(); ++column) {
        auto* item = new QStandardItem(QString::fromStdString(cells[column]));
        // Standard items are editable by default; typing into a cell would change the shown text
        // but not the stored event.
        item->setEditable(false);
        item->setTextAlignment(
            (VENTILATION_COLUMNS[column].right_aligned ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
        items << item;
    }
    return items;
}

} // namespace

// The lambdas hold `app` by reference, so it must outlive the services and every view or job that
// carries a copy of them.
VentilationViewServices VentilationViewServices::of(HygrowartApp& app, TableRegistry* tables)
{
    VentilationViewServices services;
    services.database = [&app] { return app.database(); };
    services.run_in_background = [&app](std::string name, WorkerThread::Body body) {
        app.background_tasks().run(std::move(name), std::move(body));
    };
    services.post_to_main = app.main_thread_poster();
    services.tables = tables;
    // Passed on as UTF-16, so umlauts in the data folder's path survive whatever the narrow
    // character set is.
    services.csv_path
        = std::filesystem::path(QDir(app.data_folder()).filePath(QStringLiteral("analysis")).toStdU16String())
        / "fenster-lueftungshinweise.csv";
    services.analysed = [&app] { app.mark_all_stale(); };
    services.prompts = UserPrompts::standard();
    return services;
}

VentilationView::VentilationView(VentilationViewServices services, QWidget* parent)
    : QWidget(parent), _services(std::move(services))
{
    setObjectName(QStringLiteral("ventilation_view"));
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    auto* intro = new QLabel(QStringLiteral("Hinweise aus abrupten 10-Minuten-Änderungen. Ohne Fensterkontakt ist "
                                            "dies eine plausible Erkennung, kein Beweis."),
        this);
    intro->setWordWrap(true);
    _recompute = new QPushButton(QStringLiteral("Neu analysieren"), this);
    _recompute->setObjectName(QStringLiteral("recompute"));
    set_hover_help(_recompute, QStringLiteral("Berechnet die Lüftungshinweise aus dem aktuellen Datenbestand erneut."));
    top->addWidget(intro, 1);
    top->addWidget(_recompute, 0, Qt::AlignTop);
    layout->addLayout(top);

    // Only while the events are read or could not be read.
    auto* message_row = new QHBoxLayout;
    _message = new QLabel(this);
    _message->setObjectName(QStringLiteral("message"));
    _message->setWordWrap(true);
    _reload = new QPushButton(QStringLiteral("Erneut laden"), this);
    _reload->setObjectName(QStringLiteral("reload"));
    _reload->hide();
    message_row->addWidget(_message, 1);
    message_row->addWidget(_reload, 0, Qt::AlignTop);
    layout->addLayout(message_row);

    _table = new QTableView(this);
    _table->setObjectName(QStringLiteral("ventilation_table"));
    std::vector<ListingColumn> columns;
    columns.reserve(VENTILATION_COLUMNS.size());
    for (const VentilationColumn& column : VENTILATION_COLUMNS) {
        // The length is passed along because fromUtf16() would otherwise search for a terminating
        // zero.
        columns.push_back({std::string(column.key),
            QString::fromUtf16(column.heading.data(), static_cast<qsizetype>(column.heading.size()))});
    }
    // The model's columns follow VENTILATION_COLUMNS, the same order in which event_items() builds
    // a row.
    _model = set_up_listing_table(*_table, columns, _services.tables, COLUMN_WIDTH, COLUMN_MINIMUM);
    layout->addWidget(_table, 1);

    connect(_recompute, &QPushButton::clicked, this, &VentilationView::run_ventilation_analysis);
    connect(_reload, &QPushButton::clicked, this, &VentilationView::load_events);
    // Must stay last: it writes to _message and _reload, and its reply fills _model.
    load_events();
}

QString VentilationView::message_text() const
{
    return _message->text();
}

void VentilationView::load_events()
{
    // Numbers this reading. If reading 1 is still running when reading 2 starts, the counter
    // stands at 2 and the late reply of reading 1 is dropped, so it can't replace newer rows or
    // clear a newer message.
    const int generation = ++_load_generation;
    _reload->hide();
    _message->setText(QStringLiteral("Lüftungshinweise werden im Hintergrund gelesen …"));
    _message->show();
    run_query<VentilationView, std::vector<VentilationEventRow>>(
        _services, "GoveeVentilationEvents", this,
        [](MeasurementDatabase& database) { return event_rows(database, VENTILATION_TABLE_LIMIT, false); },
        QStringLiteral("Lüftungshinweise konnten nicht gelesen werden"),
        [generation](VentilationView& view, const std::vector<VentilationEventRow>& events, double,
            const std::optional<std::string>& error) {
            if (generation == view._load_generation) {
                view.apply_events(events, error);
            }
        });
}

void VentilationView::apply_events(
    const std::vector<VentilationEventRow>& events, const std::optional<std::string>& error)
{
    // Runs before the error check, so a failed reading leaves an empty table and not old rows
    // under an error text. Removing rows keeps the headings, which clear() on the model would drop
    // too.
    _model->removeRows(0, _model->rowCount());
    if (error) {
        _message->setText(
            QStringLiteral("Lüftungshinweise konnten nicht gelesen werden: %1").arg(QString::fromStdString(*error)));
        _reload->show();
        emit events_loaded();
        return;
    }
    _message->clear();
    _message->hide();
    for (const VentilationEventRow& event : events) {
        // The model takes ownership of the row's items here.
        _model->appendRow(event_items(event));
    }
    // Without rows there is nothing to fit the columns to, and without a registry nothing to fit
    // them with.
    if (_services.tables != nullptr && !events.empty()) {
        QPointer<QTableView> table(_table);
        // Waits until control is back in the event loop, after the rows are in and events_loaded()
        // has been emitted. With `this` as context the call lapses if the view is destroyed first;
        // the QPointer covers the table going away on its own.
        QTimer::singleShot(0, this, [this, table] {
            if (table) {
                _services.tables->optimize_columns(table);
            }
        });
    }
    emit events_loaded();
}

// Hands the detection to run_database_job() and returns without reloading the table. The job's
// body captures copies of the services and not `this`, so it does not depend on the view still
// existing while it runs.
void VentilationView::run_ventilation_analysis()
{
    ImportServices jobs;
    jobs.database = _services.database;
    jobs.run_in_background = _services.run_in_background;
    jobs.post_to_main = _services.post_to_main;
    run_database_job(
        this, ANALYSIS_LABEL, "GoveeVentilationAnalysis",
        [database = _services.database, csv_path = _services.csv_path, post = _services.post_to_main,
            analysed = _services.analysed](const ProgressCallback& progress, const KeepGoing& keep_going) {
            // The shared pointer is held until the body ends, which keeps the database object
            // alive throughout the detection.
            const auto store = database();
            if (!store) {
                // Thrown outside the try block below, so a missing database does not mark the tabs
                // for rebuilding.
                throw std::runtime_error("Keine Messwertdatenbank geöffnet.");
            }
            try {
                const VentilationSummary summary = detect_ventilation_events(*store, progress, csv_path, keep_going);
                return ANALYSIS_LABEL.toStdString() + " abgeschlossen.\n\n" + ventilation_summary_json(summary, 2);
            } catch (const OperationCancelled&) {
                // Has its own handler ahead of the general one, so a cancelled run passes through
                // without posting `analysed`.
                throw;
            } catch (const std::exception&) {
                // A CSV copy that failed comes after the events were stored: the tabs show them.
                if (post && analysed) {
                    // Goes through the main thread's queue because `analysed` affects the tabs
                    // while this body belongs to a background job. The error is still rethrown, so
                    // the job counts as failed.
                    post(analysed);
                }
                throw;
            }
        },
        _services.analysed, jobs, _services.prompts);
}

void install_ventilation_view(AnalysisTabs& notebook, const VentilationViewServices& services)
{
    // The factory keeps its own copy of the services, so `services` need not outlive this call.
    notebook.set_tab_factory("ventilation",
        [services](const TabRequest& request) -> QWidget* { return new VentilationView(services, request.parent); });
}

} // namespace hygrowart

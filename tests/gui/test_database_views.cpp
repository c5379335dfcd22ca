// The database tabs on a generated store, with the queries on real background jobs: the empty
// and failing catalogues, a rebuilt tab, pages and their button, the names the registry gives,
// and the chart's debounce, pending refresh, cache and shared calendar rows.

#include "ui/database_views.h"

#include "common/background_tasks.h"
#include "database/measurement_database.h"
#include "identities/device_registry.h"
#include "support/event_loop_wait.h"
#include "support/measurement_store.h"
#include "support/scoped_time_zone.h"
#include "ui/charts/chart_widget.h"

#include <qcustomplot.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

using namespace hygrowart;
using namespace hygrowart::testing;
using namespace std::chrono_literals;

namespace {

// The same address as in the fixture's devices.json, which is how stored values under it come to
// be named "Küche".
constexpr const char* KITCHEN = "A4:C1:38:00:00:0A";
// Counted in minutes since the Unix epoch: times 60 it gives 1714557600 seconds, which is 10:00
// UTC.
constexpr std::int64_t MINUTE = 28'575'960; // 2024-05-01T12:00+02:00

// One value per minute without gaps. The first reading climbs from 20000 to 20299 and starts over
// at index 300; the others stay constant.
std::vector<StoredValue> minutes(std::int64_t first, int count)
{
    std::vector<StoredValue> values;
    for (int index = 0; index < count; ++index) {
        values.push_back({first + index, 20000 + index % 300, 50000, 900});
    }
    return values;
}

// Searches the whole widget tree, hidden labels included, so tests can look for a message without
// knowing which label carries it.
QString label_texts(const QWidget& widget)
{
    QStringList texts;
    for (const QLabel* label : widget.findChildren<QLabel*>()) {
        texts << label->text();
    }
    return texts.join(u'\n');
}

// Gives each test its own store and device list in a temporary folder. Views get their
// surroundings through services(), whose background jobs run on real threads but pass a gate that
// hold() closes and release() opens.
class DatabaseViewTest : public ::testing::Test {
protected:
    DatabaseViewTest()
    {
        const std::filesystem::path folder(_folder.path().toStdString());
        _database = std::make_shared<MeasurementDatabase>(folder / "govee-measurements.sqlite3");
        // The stream is a temporary and closes at the end of the statement, so the file is
        // complete before the registry below is built from it.
        std::ofstream(folder / "devices.json") << R"({"schema_version": 1, "devices": [
            {"id": "k", "address": "A4:C1:38:00:00:0A", "ble_name": "GVH5075_000A",
             "valid_from": "2024-01-01T00:00:00+01:00", "valid_to": null, "archived": false,
             "name_events": [{"from": "2024-01-01T00:00:00+01:00", "name": "Küche"}]}]})";
        _registry = std::make_unique<DeviceRegistry>(folder / "devices.json");
    }
    // The gate must open first, because a held job waits without looking at its stop token. The
    // jobs must also be over before the members go: the mutex and the condition variable are
    // declared last and so are destroyed before _tasks.
    ~DatabaseViewTest() override
    {
        release();
        _tasks.stop();
    }

    // The callbacks capture the fixture, so a view made from them must not outlive it. Tests may
    // replace single callbacks in the returned copy, as the failing ones do with the database.
    DatabaseViewServices services()
    {
        DatabaseViewServices result;
        result.database = [this] { return _database; };
        result.registry = _registry.get();
        result.run_in_background = [this](std::string name, WorkerThread::Body body) {
            // Counts requests when they are made, before the job passes the gate.
            ++_jobs;
            _tasks.run(std::move(name), [this, body = std::move(body)](std::stop_token stop) {
                {
                    // The inner block gives the lock back before the body runs; otherwise one
                    // query would block the others, and hold() with them.
                    std::unique_lock lock(_mutex);
                    _released.wait(lock, [this] { return !_held; });
                }
                body(std::move(stop));
            });
        };
        // Queued to the application's thread, so a result reaches a view only while the test
        // handles events, never in the middle of a test step.
        result.post_to_main = [](std::function<void()> function) {
            QMetaObject::invokeMethod(qApp, std::move(function), Qt::QueuedConnection);
        };
        result.scan_interval_seconds = [] { return 60; };
        // All views of one test share this object, which lets a choice made in one device's tab
        // show up in another's.
        result.memory = _memory;
        return result;
    }

    // Queries wait until released.
    void hold()
    {
        // Stops jobs that have not passed the gate yet; a body already running carries on.
        const std::lock_guard lock(_mutex);
        _held = true;
    }
    void release()
    {
        const std::lock_guard lock(_mutex);
        _held = false;
        // Several jobs can be waiting, so all of them are woken.
        _released.notify_all();
    }
    // Says only that no job is running. Results already posted to the main thread may still be
    // queued.
    bool idle() { return _tasks.running() == 0; }

    // Index 1 is the e-mail source and index 2 the merged database, as the messages checked in the
    // tests show. The catalogue is still being loaded when this returns.
    std::unique_ptr<DatabaseSourceView> open(int section_index)
    {
        auto view = std::make_unique<DatabaseSourceView>(database_sections()[section_index], services());
        view->resize(1200, 800);
        view->show();
        return view;
    }

    // Waits for the catalogue and the device's tab. A failed EXPECT does not end the test, so this
    // can return null and callers check the result with ASSERT_TRUE.
    DatabaseDeviceView* opened_device(DatabaseSourceView& view, int index = 0)
    {
        EXPECT_TRUE(wait_until([&] { return view.devices() != nullptr && view.device_view(index) != nullptr; }))
            << label_texts(view).toStdString();
        // Asked again because after a timeout the device tabs may still not exist.
        return view.devices() != nullptr ? view.device_view(index) : nullptr;
    }

    // Declared first and so set before the other members. The expected texts with "MESZ" depend on
    // this zone.
    ScopedTimeZone _zone {"Europe/Berlin"};
    QTemporaryDir _folder;
    std::shared_ptr<MeasurementDatabase> _database;
    std::unique_ptr<DeviceRegistry> _registry;
    std::shared_ptr<DatabaseViewMemory> _memory = std::make_shared<DatabaseViewMemory>();
    BackgroundTasks _tasks;
    int _jobs = 0;

private:
    std::mutex _mutex;
    std::condition_variable _released;
    bool _held = false;
};

TEST_F(DatabaseViewTest, EmptySourceSaysWhatToDoAndAFailureOffersToLoadAgain)
{
    // The store does hold data, but only from the live source, so the e-mail section meets an
    // empty catalogue and not a missing database.
    store_values(*_database, KITCHEN, "GVH5075_000A", SOURCE_LIVE, minutes(MINUTE, 10), "live");
    const auto email = open(1);
    ASSERT_TRUE(wait_until([&] { return label_texts(*email).contains(QStringLiteral("Noch keine Daten")); }));
    EXPECT_TRUE(label_texts(*email).contains(QStringLiteral("Noch keine Daten aus der Quelle E-Mail importiert.")));
    EXPECT_EQ(email->devices(), nullptr);

    DatabaseViewServices failing = services();
    // A null database stands for "none open", which must appear as a message with a reload button.
    failing.database = [] { return std::shared_ptr<MeasurementDatabase>(); };
    DatabaseSourceView broken(database_sections()[2], failing);
    ASSERT_TRUE(wait_until([&] { return broken.findChild<QPushButton*>(QStringLiteral("reload")) != nullptr; }));
    EXPECT_TRUE(label_texts(broken).contains(
        QStringLiteral("Datenbank (gemergt) konnte nicht geladen werden: Keine Messwertdatenbank geöffnet.")));
}

TEST_F(DatabaseViewTest, OnlyTheNewestCatalogueOfASectionIsBuilt)
{
    store_values(*_database, KITCHEN, "GVH5075_000A", SOURCE_EMAIL, minutes(MINUTE, 10), "email");
    // Closed before either view opens, so both catalogue requests are outstanding at once and the
    // second replaces the first.
    hold();
    const auto older = open(2);
    const auto newer = open(2);
    release();
    ASSERT_TRUE(opened_device(*newer));
    // The older request must have finished too; otherwise its missing tabs would prove nothing.
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    // Delivers results still in the queue, giving the outdated catalogue its chance to be built
    // wrongly.
    QApplication::processEvents();
    EXPECT_EQ(older->devices(), nullptr);
    EXPECT_TRUE(label_texts(*older).contains(QStringLiteral("Geräteliste wird geladen")));
}

TEST_F(DatabaseViewTest, PagesOf250GrowBackwardsWithTheRegistrysNames)
{
    // 600 minutes make two full pages of 250 and a last one of 100.
    store_values(*_database, KITCHEN, "GVH5075_000A", SOURCE_EMAIL, minutes(MINUTE, 600), "email");
    // Without an address the registry has nothing to match, so the stored name is displayed.
    // "Dachboden" sorts before "Küche" and takes tab 0.
    store_values(*_database, "", "Dachboden", SOURCE_EMAIL, minutes(MINUTE, 3), "email");
    const auto view = open(1);
    DatabaseDeviceView* attic = opened_device(*view, 0);
    ASSERT_TRUE(attic);
    EXPECT_EQ(view->devices()->tabText(0), QStringLiteral("Dachboden"));
    EXPECT_EQ(view->devices()->tabText(1), QStringLiteral("Küche")); // the registry's name, not the stored one
    EXPECT_TRUE(label_texts(*view).contains(QStringLiteral("2 Geräte in ")));

    // A device without address: its stored name and "–".
    ASSERT_TRUE(wait_until([&] { return attic->table() && attic->table()->model()->rowCount() == 3; }));
    const QAbstractItemModel* model = attic->table()->model();
    EXPECT_EQ(model->index(0, 1).data().toString(), QStringLiteral("Dachboden"));
    EXPECT_EQ(model->index(0, 3).data().toString(), QStringLiteral("–"));
    EXPECT_EQ(model->index(0, 12).data().toString(), QStringLiteral("E-Mail"));
    EXPECT_FALSE(attic->load_button()->isEnabled()); // a short last page

    // Switching to the tab is enough to start loading its first page.
    view->devices()->setCurrentIndex(1);
    DatabaseDeviceView* kitchen = view->device_view(1);
    ASSERT_TRUE(wait_until([&] { return kitchen->table() && kitchen->table()->model()->rowCount() == 250; }));
    const QAbstractItemModel* rows = kitchen->table()->model();
    // The newest of the 600 minutes is 599 minutes after 12:00, that is 9 hours 59 minutes later.
    EXPECT_EQ(rows->index(0, 0).data().toString(), QStringLiteral("01.05.2024 21:59:00 MESZ")); // newest first
    EXPECT_EQ(rows->index(0, 1).data().toString(), QStringLiteral("Küche"));
    EXPECT_EQ(rows->index(0, 3).data().toString(), QString::fromLatin1(KITCHEN));
    EXPECT_EQ(rows->index(0, 5).data().toString(), QStringLiteral("50"));
    EXPECT_EQ(rows->index(0, 11).data().toString(), QStringLiteral("1"));
    EXPECT_TRUE(kitchen->table_info().startsWith(QStringLiteral("250 Minuten geladen · letzte Seite ")));
    ASSERT_TRUE(kitchen->load_button()->isEnabled());
    kitchen->load_button()->click();
    // The same model object grows by each page, so the pointer taken before the click stays
    // usable.
    ASSERT_TRUE(wait_until([&] { return rows->rowCount() == 500; }));
    EXPECT_TRUE(kitchen->load_button()->isEnabled());
    kitchen->load_button()->click();
    ASSERT_TRUE(wait_until([&] { return rows->rowCount() == 600; }));
    // The third page brought 100 rows instead of 250, which marks the end of the data.
    EXPECT_FALSE(kitchen->load_button()->isEnabled());
    // Older pages are appended below, so the last row is the first minute stored.
    EXPECT_EQ(rows->index(599, 0).data().toString(), QStringLiteral("01.05.2024 12:00:00 MESZ"));
}

TEST_F(DatabaseViewTest, AFailedPageLeavesTheButtonUsable)
{
    DatabaseViewServices failing = services();
    failing.database = [] { return std::shared_ptr<MeasurementDatabase>(); };
    DeviceRecord device;
    device.device_key = "x";
    device.display_name = "Flur";
    // Built without a source view around it, so the page request itself meets the missing database
    // and not the catalogue before it.
    DatabaseDeviceView view(database_sections()[2], device, failing);
    view.activate();
    ASSERT_TRUE(wait_until([&] { return view.table_info().startsWith(QStringLiteral("Ladefehler")); }));
    EXPECT_EQ(view.table_info(), QStringLiteral("Ladefehler: Keine Messwertdatenbank geöffnet."));
    // A failure must not leave the button disabled as it is during loading, or the user could not
    // try again.
    EXPECT_TRUE(view.load_button()->isEnabled());
}

// The file behind the tab can be replaced by something else, or held by another writer, while the
// tab is open: each request says so in the tab, and the next one works once the store is back.
TEST_F(DatabaseViewTest, AStoreReplacedOrLockedWhileTheTabIsOpenIsReportedAndTheNextPageWorks)
{
    store_values(*_database, KITCHEN, "GVH5075_000A", SOURCE_EMAIL, minutes(MINUTE, 600), "email");
    const auto view = open(1);
    DatabaseDeviceView* kitchen = opened_device(*view);
    ASSERT_TRUE(kitchen);
    ASSERT_TRUE(wait_until([&] { return kitchen->table() && kitchen->table()->model()->rowCount() == 250; }));

    const std::filesystem::path file = _database->path();
    const std::filesystem::path kept = file.string() + ".kept";
    // Moved aside, not deleted, so that the same store can be put back later in the test.
    std::filesystem::rename(file, kept);
    std::ofstream(file) << std::string(4096, 'x'); // something that is no SQLite file
    kitchen->load_button()->click();
    ASSERT_TRUE(wait_until([&] { return kitchen->table_info().startsWith(QStringLiteral("Ladefehler")); }));
    EXPECT_TRUE(kitchen->table_info().endsWith(QStringLiteral("ist keine SQLite-Datenbank.")))
        << kitchen->table_info().toStdString();
    // The failed request leaves the page already loaded in place.
    EXPECT_EQ(kitchen->table()->model()->rowCount(), 250);
    EXPECT_TRUE(kitchen->load_button()->isEnabled());

    // Back, but held by a writer: the page waits without holding up the window, then arrives.
    std::filesystem::remove(file);
    std::filesystem::rename(kept, file);
    SqliteConnection writer = _database->connect();
    // The exclusive transaction on a second connection makes the page's read wait until the COMMIT
    // below.
    writer.execute("BEGIN EXCLUSIVE");
    kitchen->load_button()->click();
    int timer_ticks = 0;
    QTimer ticking;
    QObject::connect(&ticking, &QTimer::timeout, [&] { ++timer_ticks; });
    ticking.start(10);
    // Five ticks of a 10 ms timer can arrive only if the event loop keeps running while the query
    // waits.
    ASSERT_TRUE(wait_until([&] { return timer_ticks >= 5; }));
    EXPECT_EQ(kitchen->table()->model()->rowCount(), 250);
    // Disabled while the request is outstanding, so a second click cannot ask for the same page
    // twice.
    EXPECT_FALSE(kitchen->load_button()->isEnabled());
    writer.execute("COMMIT");
    // The waiting request completes by itself after the COMMIT, without another click: 250 + 250
    // rows.
    ASSERT_TRUE(wait_until([&] { return kitchen->table()->model()->rowCount() == 500; }));
    EXPECT_TRUE(kitchen->table_info().startsWith(QStringLiteral("500 Minuten geladen")))
        << kitchen->table_info().toStdString();
}

TEST_F(DatabaseViewTest, ChartRequestsAreDebouncedCollapsedAndCached)
{
    // Three days are 4,320 minutes. Spread over 1,800 points that is 2.4 minutes each, so 5-minute
    // blocks are used, and 4,320 / 5 gives the 864 blocks expected below.
    store_values(*_database, KITCHEN, "GVH5075_000A", SOURCE_EMAIL, minutes(MINUTE, 3 * 1440), "email");
    // Set before the view opens, so the device starts on its chart page and the first query is the
    // chart's.
    _memory->inner_choice["email"] = "Grafik";
    const auto view = open(1);
    DatabaseDeviceView* device = opened_device(*view);
    ASSERT_TRUE(device);
    ASSERT_TRUE(wait_until([&] { return device->chart_status().contains(QStringLiteral("geladen in")); }))
        << device->chart_status().toStdString();
    EXPECT_EQ(device->chart_queries(), 1);
    // Three days of minutes at 1,800 points: 5-minute blocks.
    EXPECT_TRUE(device->chart_status().startsWith(
        QStringLiteral("864 Grafikblöcke · 4.320 Messminuten vollständig berücksichtigt · Auflösung 5 min · ")))
        << device->chart_status().toStdString();
    ASSERT_NE(device->chart(), nullptr);
    EXPECT_TRUE(device->chart()->message().isEmpty());

    // Three changes within the debounce time: one query.
    QComboBox* range = device->chooser(QStringLiteral("Zeitraum"));
    // No events are handled between the three calls, so the debounce timer cannot fire until the
    // last choice is set.
    range->setCurrentText(QStringLiteral("Letzte 7 Tage"));
    range->setCurrentText(QStringLiteral("Letzte 30 Tage"));
    range->setCurrentText(QStringLiteral("Letzte 24 Stunden"));
    ASSERT_TRUE(wait_until([&] { return device->chart_queries() == 2 && !device->chart_loading(); }));
    QApplication::processEvents();
    // Checked again after handling events, in case one of the skipped ranges had still started a
    // query. The 1,440 minutes below are 24 hours, so the last choice won.
    EXPECT_EQ(device->chart_queries(), 2);
    EXPECT_TRUE(device->chart_status().contains(QStringLiteral("1.440 Messminuten")))
        << device->chart_status().toStdString();

    // A change while a query runs: exactly one more query after it.
    hold();
    device->chooser(QStringLiteral("Auflösung"))->setCurrentText(QStringLiteral("1 Stunde"));
    // The debounce has to run out first: only then is the query started, and it now waits at the
    // closed gate.
    ASSERT_TRUE(wait_until([&] { return device->chart_loading(); }));
    device->chooser(QStringLiteral("Auflösung"))->setCurrentText(QStringLiteral("6 Stunden"));
    // The second change is only remembered while the first query is outstanding, so the count
    // stays at 3.
    ASSERT_TRUE(wait_until([&] { return device->chart_refresh_pending(); }));
    EXPECT_EQ(device->chart_queries(), 3);
    release();
    // The finished query sets off the remembered refresh, which uses the newest choice, 6 hours.
    ASSERT_TRUE(wait_until([&] { return device->chart_queries() == 4 && !device->chart_loading(); }));
    EXPECT_TRUE(device->chart_status().contains(QStringLiteral("Auflösung 6 h")))
        << device->chart_status().toStdString();

    // Back to a range and resolution of a moment ago: from the cache, no query.
    device->chooser(QStringLiteral("Auflösung"))->setCurrentText(QStringLiteral("Automatisch"));
    // The last 24 hours at automatic resolution were loaded by the second query, so the result is
    // still at hand.
    ASSERT_TRUE(wait_until([&] { return device->chart_status().endsWith(QStringLiteral("aus Zwischenspeicher")); }))
        << device->chart_status().toStdString();
    EXPECT_EQ(device->chart_queries(), 4);

    // The calendar modes share one hourly query.
    device->chooser(QStringLiteral("Darstellung"))->setCurrentText(QStringLiteral("Kalender-Heatmap"));
    // The 72 blocks are three days of 24 hours: the calendar covers the whole store although the
    // range chooser still says 24 hours.
    ASSERT_TRUE(wait_until([&] { return device->chart_queries() == 5 && !device->chart_loading(); }));
    EXPECT_TRUE(device->chart_status().contains(QStringLiteral("72 Grafikblöcke")))
        << device->chart_status().toStdString();
    // The heat map itself: a colour map, not a message.
    ASSERT_NE(device->chart(), nullptr);
    EXPECT_TRUE(device->chart()->message().isEmpty()) << device->chart()->message().toStdString();
    int colour_maps = 0;
    for (int index = 0; index < device->chart()->plot()->plottableCount(); ++index) {
        // qobject_cast gives null for a plottable of another kind, so only colour maps are
        // counted.
        colour_maps += qobject_cast<QCPColorMap*>(device->chart()->plot()->plottable(index)) != nullptr ? 1 : 0;
    }
    EXPECT_EQ(colour_maps, 1);
    device->chooser(QStringLiteral("Darstellung"))->setCurrentText(QStringLiteral("Typische Woche"));
    // The typical week is worked out from the hourly rows the heat map fetched, so the resolution
    // reads 1 h and the query count stays at 5.
    ASSERT_TRUE(wait_until([&] { return device->chart_status().endsWith(QStringLiteral("aus Zwischenspeicher")); }));
    EXPECT_TRUE(device->chart_status().contains(QStringLiteral("Auflösung 1 h")));
    EXPECT_EQ(device->chart_queries(), 5);
}

TEST_F(DatabaseViewTest, TheChosenInnerPageCarriesOverToTheNextDevice)
{
    store_values(*_database, KITCHEN, "GVH5075_000A", SOURCE_EMAIL, minutes(MINUTE, 30), "email");
    // "Bad" sorts before "Küche", so the device without an address is tab 0 and the kitchen is tab
    // 1.
    store_values(*_database, "", "Bad", SOURCE_EMAIL, minutes(MINUTE, 30), "email");
    const auto view = open(1);
    DatabaseDeviceView* first = opened_device(*view, 0);
    ASSERT_TRUE(first);
    ASSERT_TRUE(wait_until([&] { return first->table() != nullptr; }));
    // The choice goes into the memory shared by the views, and activate() then loads what the
    // chosen page needs.
    first->show_inner("Grafik");
    first->activate();
    ASSERT_TRUE(wait_until([&] { return first->chart_queries() == 1 && !first->chart_loading(); }));

    view->devices()->setCurrentIndex(1);
    DatabaseDeviceView* second = view->device_view(1);
    // The second device queries its chart without being told to, because it takes over the
    // remembered page.
    ASSERT_TRUE(wait_until([&] { return second->chart_queries() == 1 && !second->chart_loading(); }));
    EXPECT_EQ(second->table(), nullptr); // its table was never built
}

} // namespace

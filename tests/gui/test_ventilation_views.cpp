// The airing windows: the live notice counts down its three hours and closes itself, one window
// per event; the "Lüftungshinweise" tab lists the stored events of the current detector as the
// window shows numbers, and "Neu analysieren" runs the analysis over the store with its closing
// box, also when the CSV copy fails after the events were stored.

#include "ui/ventilation_notice.h"
#include "ui/ventilation_view.h"

#include "common/background_tasks.h"
#include "shell/ventilation_texts.h"
#include "support/event_loop_wait.h"
#include "support/measurement_store.h"
#include "support/scoped_time_zone.h"

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableView>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace hygrowart;
using namespace hygrowart::testing;
using namespace std::chrono;

namespace {

// Describes an airing that began ten minutes before it was detected. The absolute humidity of
// -1.774 appears in the notice as -1.8.
LiveVentilationEvent airing(const std::string& address, Timestamp detected_at)
{
    return {.address = address,
        .name = "Wohnzimmer",
        .detected_at = detected_at,
        .start_at = detected_at - 10min,
        .delta_temperature_c = -1.5,
        .delta_humidity_percent = -5.0,
        .delta_absolute_humidity_g_m3 = -1.774,
        .direction = "kälter, trockener",
        .score = 5.58};
}

const Timestamp DETECTED = sys_days {2026y / December / 15} + 7h + 30min; // 08:30 MEZ

// A clock that stands still until advance() is called, so three hours pass without waiting. The
// function it hands out points back to this object, which must therefore outlive the window that
// uses it.
class FakeSteadyClock {
public:
    steady_clock::time_point now() const { return _now; }
    void advance(steady_clock::duration step) { _now += step; }
    VentilationNoticeWindow::SteadyClock function()
    {
        return [this] { return now(); };
    }

private:
    steady_clock::time_point _now {hours(1000)};
};

QString label_text(const QWidget& window, const char* name)
{
    const auto* label = window.findChild<QLabel*>(QString::fromLatin1(name));
    // A marker text instead of a null dereference turns a renamed label into a readable failure.
    return label != nullptr ? label->text() : QStringLiteral("<fehlt>");
}

TEST(VentilationNoticeTest, TheWindowShowsTheEventAndCountsDownToItsOwnClosing)
{
    // The detection time is shown in local time, so the zone is fixed to get 08:30 MEZ on any
    // machine.
    const ScopedTimeZone berlin("Europe/Berlin");
    FakeSteadyClock clock;
    // The window deletes itself after closing, so it is created with new and watched through a
    // QPointer. On the stack it would be destroyed a second time.
    QPointer<VentilationNoticeWindow> window(
        new VentilationNoticeWindow(airing("A4:C1:38:00:00:01", DETECTED), clock.function()));
    window->show();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Mögliche Fensteröffnung – Bestätigung erforderlich"));
    EXPECT_EQ(window->size(), QSize(620, 300));
    EXPECT_EQ(window->minimumSize(), QSize(520, 260));
    EXPECT_EQ(label_text(*window, "detail"),
        QStringLiteral("Wohnzimmer: kälter, trockener\nTemperatur -1.5 °C · relative Feuchte -5 %-Pkt. · absolute "
                       "Feuchte -1.8 g/m³"));
    EXPECT_TRUE(label_text(*window, "detected")
                    .startsWith(QStringLiteral("Erkannt: 15.12.2026 08:30:00 MEZ\nDies ist ein aus den Luftwerten "
                                               "berechneter Hinweis, kein sicherer Fensterkontakt.")));
    EXPECT_EQ(window->countdown_text(), QStringLiteral("Verbleibend: 3:00:00"));

    // Above every window only while it appears.
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    ASSERT_TRUE(wait_until([&] { return !window->windowFlags().testFlag(Qt::WindowStaysOnTopHint); }));
    // Changing the window flags of a QWidget hides it until it is shown again, so the window has
    // to be visible after the flag is gone.
    EXPECT_TRUE(window->isVisible());

    clock.advance(1s);
    window->update_countdown();
    EXPECT_EQ(window->countdown_text(), QStringLiteral("Verbleibend: 2:59:59"));
    // Together with the first second this makes 2:59:59 of the three hours, so one second is left
    // and the window must stay open.
    clock.advance(2h + 59min + 58s);
    window->update_countdown();
    EXPECT_EQ(window->countdown_text(), QStringLiteral("Verbleibend: 0:00:01"));
    EXPECT_TRUE(window->isVisible());
    clock.advance(1s);
    window->update_countdown();
    EXPECT_EQ(window->countdown_text(), QStringLiteral("Verbleibend: 0:00:00"));
    // The text at zero could still be read above because the deletion happens later, in the event
    // loop.
    ASSERT_TRUE(wait_until([&] { return window.isNull(); }));
}

TEST(VentilationNoticeTest, EachEventHasOneWindowUntilItIsAcknowledged)
{
    VentilationNotices notices;
    VentilationNoticeWindow* living_room = notices.show(airing("A4:C1:38:00:00:01", DETECTED));
    // 08:30:00.4 falls into the same whole second as 08:30:00, so show() returns the window that
    // is already open instead of making another.
    VentilationNoticeWindow* again = notices.show(airing("A4:C1:38:00:00:01", DETECTED + 400ms));
    VentilationNoticeWindow* later = notices.show(airing("A4:C1:38:00:00:01", DETECTED + 3h));
    VentilationNoticeWindow* bedroom = notices.show(airing("A4:C1:38:00:00:02", DETECTED));
    EXPECT_EQ(again, living_room); // the same second of the same sensor
    EXPECT_NE(later, living_room);
    EXPECT_EQ(notices.open_count(), 3U);
    // An event is identified by its address and its detection time in whole seconds since the
    // epoch.
    const std::string key
        = "A4:C1:38:00:00:01:" + std::to_string(duration_cast<seconds>(DETECTED.time_since_epoch()).count());
    EXPECT_EQ(notices.find(key), living_room);

    auto* acknowledge = living_room->findChild<QPushButton*>(QStringLiteral("acknowledge"));
    ASSERT_NE(acknowledge, nullptr);
    EXPECT_EQ(acknowledge->text(), QStringLiteral("Fensteröffnung zur Kenntnis genommen"));
    EXPECT_EQ(acknowledge->toolTip(), QStringLiteral("Bestätigt diesen Hinweis und schließt das Hinweisfenster."));
    acknowledge->click();
    // Waits for the event loop, since a closed window need not leave the list at once.
    ASSERT_TRUE(wait_until([&] { return notices.open_count() == 2U; }));
    EXPECT_EQ(notices.find(key), nullptr);
    bedroom->close(); // the close box
    ASSERT_TRUE(wait_until([&] { return notices.open_count() == 1U; }));
    // A new event of the same sensor after acknowledging opens a window again.
    notices.show(airing("A4:C1:38:00:00:01", DETECTED));
    // The window for the event three hours later was still open, so this one makes two.
    // Acknowledging an event does not block it from being shown again.
    EXPECT_EQ(notices.open_count(), 2U);
}

class VentilationViewTest : public ::testing::Test {
protected:
    VentilationViewTest()
    {
        _database = std::make_shared<MeasurementDatabase>(
            std::filesystem::path(_folder.path().toStdString()) / "govee-measurements.sqlite3");
    }
    // Background bodies and the callbacks they use refer to members of this fixture, so the tasks
    // are stopped before the members are destroyed.
    ~VentilationViewTest() override { _tasks.stop(); }

    // Gives the view the real database and background tasks but replaces the dialogs, which would
    // wait for a click. Their title and text are collected in boxes instead, separated by a bar
    // and with "Fehler|" in front for errors.
    VentilationViewServices services()
    {
        VentilationViewServices result;
        result.database = [this] { return _database; };
        result.run_in_background
            = [this](std::string name, WorkerThread::Body body) { _tasks.run(std::move(name), std::move(body)); };
        // Results come back through the event queue of the main thread, so tests see them only
        // while events are processed.
        result.post_to_main = [](std::function<void()> function) {
            QMetaObject::invokeMethod(qApp, std::move(function), Qt::QueuedConnection);
        };
        result.csv_path = csv_path;
        result.analysed = [this] { ++analysed; };
        result.prompts.inform
            = [this](QWidget*, const QString& title, const QString& text) { boxes.push_back(title + u'|' + text); };
        result.prompts.show_error = [this](QWidget*, const QString& title, const QString& text) {
            boxes.push_back(QStringLiteral("Fehler|") + title + u'|' + text);
        };
        return result;
    }

    // A device with (or without) an address and one stored event per entry.
    void store_event(const std::string& address, const std::string& name, const std::string& version,
        std::int64_t start_minute, const std::string& confidence, std::optional<double> delta_temperature,
        double delta_humidity)
    {
        // The device and its event are written in one transaction. The key that upsert_device
        // returns links the two, also for a device that has only a name.
        SqliteConnection connection = _database->connect();
        SqliteTransaction transaction(connection);
        const std::string key = _database->upsert_device(connection, {.address = address, .display_name = name});
        // The parameter ?3 is used twice, so an event ends ten minutes after it starts. Direction,
        // score and explanation are the same for each stored event.
        SqliteStatement insert = connection.prepare(
            "INSERT INTO ventilation_events (detector_version, device_key, start_minute, end_minute, direction, "
            "confidence, score, delta_temperature_c, delta_humidity_percent, delta_absolute_humidity_g_m3, "
            "outdoor_support, simultaneous_devices, explanation) VALUES (?1, ?2, ?3, ?3 + 10, 'kälter, trockener', ?4, "
            "5.58, ?5, ?6, -1.774, 2, 1, 'ΔT -1.50 °C')");
        insert.bind(1, version);
        insert.bind(2, key);
        insert.bind(3, start_minute);
        insert.bind(4, confidence);
        // SQLite treats a parameter that was never bound as NULL, which is how an event without a
        // temperature change is stored.
        if (delta_temperature) {
            insert.bind(5, *delta_temperature);
        }
        insert.bind(6, delta_humidity);
        insert.step();
        transaction.commit();
    }

    ScopedTimeZone _zone {"Europe/Berlin"};
    QTemporaryDir _folder;
    std::shared_ptr<MeasurementDatabase> _database;
    BackgroundTasks _tasks;
    // Initialised from _folder, which must therefore stay declared above it.
    std::filesystem::path csv_path
        = std::filesystem::path(_folder.path().toStdString()) / "analysis" / "fenster-lueftungshinweise.csv";
    std::vector<QString> boxes;
    int analysed = 0;
};

// Reads the display texts as the user sees them, so rounding, signs and dashes are part of the
// comparison.
std::vector<QString> row_texts(const QTableView& table, int row)
{
    std::vector<QString> cells;
    for (int column = 0; column < table.model()->columnCount(); ++column) {
        cells.push_back(table.model()->index(row, column).data().toString());
    }
    return cells;
}

TEST_F(VentilationViewTest, TheTableListsTheCurrentEventsNewestFirstWithoutTheEnvironmentClass)
{
    // The store counts in minutes since the epoch; this one is 08:20 in Berlin.
    const std::int64_t morning = duration_cast<minutes>((DETECTED - 10min).time_since_epoch()).count();
    const std::string current(VENTILATION_DETECTOR_VERSION);
    store_event("A4:C1:38:00:00:01", "Wohnzimmer", current, morning, "hoch", -1.5, 5.0);
    store_event("", "Bad ohne Adresse", current, morning + 600, "mittel", std::nullopt, -12.25);
    // This event and the next must not be listed: one has the confidence "Umgebung", the other
    // belongs to another detector version. Both start later than the two expected ones, so a
    // missing filter would put them at the top.
    store_event("A4:C1:38:00:00:03", "Kühlschrank", current, morning + 900, "Umgebung", -3.0, 10.0);
    store_event("A4:C1:38:00:00:01", "Wohnzimmer", "window-shift-2025.01.01.1", morning + 1200, "hoch", -1.0, 1.0);

    VentilationView view(services());
    // The view loads in the background, and its message is empty once the table is filled.
    ASSERT_TRUE(wait_until([&] { return view.message_text().isEmpty(); })) << view.message_text().toStdString();
    const QTableView& table = *view.table();
    std::vector<QString> headings;
    for (int column = 0; column < table.model()->columnCount(); ++column) {
        headings.push_back(table.model()->headerData(column, Qt::Horizontal).toString());
    }
    EXPECT_EQ(headings,
        (std::vector<QString> {QStringLiteral("Beginn"), QStringLiteral("Gerät"), QStringLiteral("Bluetooth-Adresse"),
            QStringLiteral("Richtung"), QStringLiteral("Vertrauen"), QStringLiteral("ΔT °C"),
            QStringLiteral("ΔrF %-Pkt."), QStringLiteral("Δabs. Feuchte g/m³"), QStringLiteral("Außenabgleich"),
            QStringLiteral("gleichzeitige Geräte"), QStringLiteral("Begründung")}));
    ASSERT_EQ(table.model()->rowCount(), 2);
    // The start is 600 minutes after 08:20, which gives 18:20. The missing temperature change and
    // the missing address become dashes, and -12.25, an exact tie, goes to the even digit as
    // -12.2.
    EXPECT_EQ(row_texts(table, 0),
        (std::vector<QString> {QStringLiteral("15.12.2026 18:20:00 MEZ"), QStringLiteral("Bad ohne Adresse"),
            QStringLiteral("–"), QStringLiteral("kälter, trockener"), QStringLiteral("mittel"), QStringLiteral("–"),
            QStringLiteral("-12.2"), QStringLiteral("-1.77"), QStringLiteral("2"), QStringLiteral("1"),
            QStringLiteral("ΔT -1.50 °C")}));
    EXPECT_EQ(row_texts(table, 1)[0], QStringLiteral("15.12.2026 08:20:00 MEZ"));
    EXPECT_EQ(row_texts(table, 1)[5], QStringLiteral("-1.50"));
    // A positive change carries a plus sign, so that warmer or more humid can be told from its
    // opposite at a glance.
    EXPECT_EQ(row_texts(table, 1)[6], QStringLiteral("+5.0"));
    // The role holds horizontal and vertical flags together, so the mask picks out the part that
    // is compared. Numbers stand on the right, texts on the left.
    EXPECT_EQ(table.model()->index(0, 5).data(Qt::TextAlignmentRole).toInt() & Qt::AlignRight, Qt::AlignRight);
    EXPECT_EQ(table.model()->index(0, 1).data(Qt::TextAlignmentRole).toInt() & Qt::AlignLeft, Qt::AlignLeft);
    EXPECT_EQ(table.horizontalHeader()->sectionSize(0), 130);
    EXPECT_EQ(view.recompute_button()->toolTip(),
        QStringLiteral("Berechnet die Lüftungshinweise aus dem aktuellen Datenbestand erneut."));
}

TEST_F(VentilationViewTest, AnEmptyStoreShowsTheHeadingsAndAStoreThatCannotBeReadSaysSo)
{
    {
        VentilationView view(services());
        ASSERT_TRUE(wait_until([&] { return view.message_text().isEmpty(); }));
        EXPECT_EQ(view.table()->model()->rowCount(), 0);
        // The headings belong to the model even when it has no rows.
        EXPECT_EQ(view.table()->model()->columnCount(), 11);
    }
    VentilationViewServices without_store = services();
    // A null pointer stands for a store that is not open. The view has to turn it into a message
    // instead of using it.
    without_store.database = [] { return std::shared_ptr<MeasurementDatabase>(); };
    VentilationView view(without_store);
    ASSERT_TRUE(wait_until([&] { return view.message_text().contains(QStringLiteral("nicht gelesen")); }));
    EXPECT_EQ(view.message_text(),
        QStringLiteral("Lüftungshinweise konnten nicht gelesen werden: Keine Messwertdatenbank geöffnet."));
    // Asks whether the button would be visible if the view were shown. The view is never shown
    // here, so isVisible() would be false in any case.
    EXPECT_TRUE(view.findChild<QPushButton*>(QStringLiteral("reload"))->isVisibleTo(&view));
}

// Ten minutes of a steady living room, then 1.5 °C colder and drier; a steady cellar.
void store_airing(MeasurementDatabase& database, std::int64_t first_minute)
{
    std::vector<StoredValue> living_room;
    std::vector<StoredValue> cellar;
    for (std::int64_t minute = first_minute; minute < first_minute + 60; ++minute) {
        // Values are in thousandths, so the change at minute 20 goes from 22.0 °C and 55 % to 20.5
        // °C and 50 % and lasts until the hour ends.
        const bool aired = minute >= first_minute + 20;
        living_room.push_back({minute, aired ? 20'500 : 22'000, aired ? 50'000 : 55'000});
        // The cellar never changes, so it must not add an event or a device to the summary.
        cellar.push_back({minute, 15'000, 60'000});
    }
    store_values(database, "A4:C1:38:00:00:01", "Wohnzimmer", SOURCE_EMAIL, living_room, "email_csv");
    store_values(database, "A4:C1:38:00:00:02", "Keller", SOURCE_EMAIL, cellar, "email_csv");
}

TEST_F(VentilationViewTest, RecomputingStoresTheEventsAndShowsTheSummary)
{
    store_airing(*_database, duration_cast<minutes>(DETECTED.time_since_epoch()).count());
    VentilationView view(services());
    ASSERT_TRUE(wait_until([&] { return view.message_text().isEmpty(); }));
    // Measurements alone fill no rows; the table shows stored events, and none has been computed
    // yet.
    EXPECT_EQ(view.table()->model()->rowCount(), 0);

    view.recompute_button()->click();
    ASSERT_TRUE(wait_until([&] { return !boxes.empty(); }));
    // The box shows the whole summary as indented JSON, compared to the last character. The living
    // room gives the single event, and the path of the CSV copy comes last.
    EXPECT_EQ(boxes.front().toStdString(),
        "Hygrowart|Lüftungsanalyse abgeschlossen.\n\n{\n  \"detector_version\": \"window-shift-2026.08.05.1\",\n  "
        "\"events\": 1,\n  \"devices\": 1,\n  \"confidence\": {\n    \"Hinweis\": 1\n  },\n  \"by_device\": {\n    "
        "\"Wohnzimmer\": 1\n  },\n  \"csv\": \""
            + csv_path.string() + "\"\n}");
    EXPECT_EQ(analysed, 1);
    EXPECT_TRUE(std::filesystem::is_regular_file(csv_path));
    // In this fixture the analysed callback only counts, so the test loads the table again itself.
    view.load_events();
    ASSERT_TRUE(wait_until([&] { return view.table()->model()->rowCount() == 1; }));
    EXPECT_EQ(row_texts(*view.table(), 0)[1], QStringLiteral("Wohnzimmer"));
}

TEST_F(VentilationViewTest, ACsvCopyThatCannotBeWrittenFailsButTheEventsAreStored)
{
    store_airing(*_database, duration_cast<minutes>(DETECTED.time_since_epoch()).count());
    // A folder where the CSV copy should be.
    std::filesystem::create_directories(csv_path);
    VentilationView view(services());
    view.recompute_button()->click();
    // Waits for both without assuming an order. The view reports the analysis as done even though
    // it also shows an error, because the stored events have changed.
    ASSERT_TRUE(wait_until([&] { return !boxes.empty() && analysed == 1; }));
    EXPECT_TRUE(boxes.front().startsWith(QStringLiteral("Fehler|Hygrowart|Lüftungsanalyse fehlgeschlagen:\n")))
        << boxes.front().toStdString();
    // The event is in the store although the copy failed, so it does not depend on the CSV file
    // being written.
    EXPECT_EQ(query_count(*_database, "SELECT COUNT(*) FROM ventilation_events"), 1);
}

} // namespace

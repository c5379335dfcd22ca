// The import windows with stand-ins for the choosers and boxes and the real e-mail import behind
// them: nothing starts when both choosers are cancelled, the progress window follows the import's
// messages without going back, and the import ends in its summary or its error box.

#include "ui/import_dialogs.h"
#include "ui/qt_texts.h"

#include "common/background_tasks.h"
#include "support/event_loop_wait.h"
#include "support/phone_backup.h"
#include "support/scoped_time_zone.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

using namespace hygrowart;
using namespace hygrowart::testing;

namespace {

// Calls the import entry points with a real database in a temporary folder, real background tasks
// and scripted prompts. The service and prompt callbacks capture the fixture: a chooser returns
// folder_answer or file_answer, while titles, box texts and counts are kept for the test to
// compare. An import body runs on a worker and reports back through calls queued on the Qt event
// loop. A test therefore sets the answers, starts the import and then has to turn the loop with
// wait_until before the box, the counter or the progress window can show the outcome.
class ImportDialogTest : public ::testing::Test {
protected:
    ImportDialogTest()
    {
        _database = std::make_shared<MeasurementDatabase>(
            std::filesystem::path(_folder.path().toStdString()) / "govee-measurements.sqlite3");
    }
    // Stops the tasks before any member is destroyed. The callbacks use members declared after
    // _tasks, such as jobs and boxes, which would otherwise go before _tasks itself.
    ~ImportDialogTest() override { _tasks.stop(); }

    ImportServices services()
    {
        ImportServices result;
        result.database = [this] { return _database; };
        result.imported = [this] { ++imported; };
        // Counts the job before handing it on, so a test can compare jobs as soon as the import
        // function has returned.
        result.run_in_background = [this](std::string name, WorkerThread::Body body) {
            ++jobs;
            _tasks.run(std::move(name), std::move(body));
        };
        // Queued on qApp, the function runs in the main thread when its event loop turns, not
        // inside the worker that posted it; widgets may be touched only there.
        result.post_to_main = [](std::function<void()> function) {
            QMetaObject::invokeMethod(qApp, std::move(function), Qt::QueuedConnection);
        };
        return result;
    }

    UserPrompts prompts()
    {
        UserPrompts result;
        // An unset answer stands for a cancelled chooser. The title is recorded before the answer
        // is given, so cancelled questions appear in asked as well.
        result.choose_folder = [this](QWidget*, const QString& title, const QString&) {
            asked.push_back(title);
            return folder_answer;
        };
        result.choose_open_file = [this](QWidget*, const QString& title, const QString& filters) {
            asked.push_back(title + u'|' + filters);
            return file_answer;
        };
        result.inform
            = [this](QWidget*, const QString& title, const QString& text) { boxes.push_back(title + u'|' + text); };
        // Errors share the list with the ordinary boxes and carry the prefix Fehler|, so one wait
        // for a non-empty list covers both outcomes and the text still tells which one came.
        result.show_error = [this](QWidget*, const QString& title, const QString& text) {
            boxes.push_back(QStringLiteral("Fehler|") + title + u'|' + text);
        };
        return result;
    }

    QString write_csv(const QString& name, const QByteArray& text)
    {
        const QString path = _folder.filePath(name);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
        return path;
    }

    ScopedTimeZone _zone {"Europe/Berlin"};
    QTemporaryDir _folder;
    std::shared_ptr<MeasurementDatabase> _database;
    BackgroundTasks _tasks;
    std::optional<QString> folder_answer;
    std::optional<QString> file_answer;
    std::vector<QString> asked;
    std::vector<QString> boxes;
    int jobs = 0;
    int imported = 0;
};

// Both answers stay unset, so each import asks its second chooser after the first was cancelled.
// The e-mail import asks for a file and then a folder, the phone import for a folder and then a
// file, and the order of the four entries is part of the comparison.
TEST_F(ImportDialogTest, CancellingBothChoosersStartsNothing)
{
    import_email_csv(nullptr, services(), prompts());
    import_smartphone_backup(nullptr, services(), prompts());
    EXPECT_EQ(asked,
        (std::vector<QString> {QStringLiteral("Govee-CSV oder vorhandene analysis.json wählen|Govee CSV/Analyse "
                                              "(*.csv *.json);;CSV (*.csv);;JSON (*.json);;Alle Dateien (*.*)"),
            QStringLiteral("Alternativ Ordner mit Govee-CSV-Dateien wählen"),
            QStringLiteral("Apple-Backup-Ordner, Geräte-Unterordner oder Analyse-Arbeitskopie wählen"),
            QStringLiteral("Alternativ temperature_humidity.sqlite wählen|Govee iOS-Datenbank "
                           "(temperature_humidity.sqlite);;SQLite (*.sqlite *.db);;Alle Dateien (*.*)")}));
    EXPECT_EQ(jobs, 0);
    EXPECT_TRUE(boxes.empty());
    for (const QWidget* widget : QApplication::topLevelWidgets()) {
        EXPECT_NE(widget->objectName(), QStringLiteral("import_progress"));
    }
}

TEST_F(ImportDialogTest, AnEmailFolderEndsInItsSummaryAndTheViewsLearnOfIt)
{
    // Three data rows, of which the middle one has x where the temperature belongs: three rows
    // read, two valid, two new. Semicolons separate the fields because the numbers use a decimal
    // comma.
    write_csv(QStringLiteral("post/Keller_export_1.csv"),
        "Zeit;T;H\n2024-08-14 12:30:00;21,5;48\n2024-08-14 12:31:00;x;48\n2024-08-14 12:32:00;21,6;48\n");
    folder_answer = _folder.filePath(QStringLiteral("post"));
    import_email_csv(nullptr, services(), prompts());
    EXPECT_EQ(jobs, 1);
    ASSERT_TRUE(wait_until([&] { return !boxes.empty(); }));
    EXPECT_TRUE(boxes.front().startsWith(QStringLiteral("Hygrowart|E-Mail-/CSV-Import abgeschlossen.\n\n"
                                                        "Gelesene Zeilen: 3\nGültige Zeilen: 2\n"
                                                        "Bearbeitete neue Varianten: 2\nGeräte: 1\nDauer: ")))
        << boxes.front().toStdString();
    EXPECT_EQ(imported, 1);
    EXPECT_EQ(_database->summary().email, 2);
}

TEST_F(ImportDialogTest, APhoneBackupEndsInThePhoneSummary)
{
    const std::filesystem::path backup = std::filesystem::path(_folder.path().toStdString()) / "Backup" / "iPhone";
    // Three rows of one sensor 60 seconds apart fall into three different minutes, hence three
    // valid values and three new minutes in the summary.
    write_backup(backup,
        {{"Govee_Keller",
            {phone_row("A4C138000001", 1'700'000'000, 1234, 5678), phone_row("A4C138000001", 1'700'000'060, 1240, 5670),
                phone_row("A4C138000001", 1'700'000'120, 1250, 5660)}}},
        device_list_json({{"A4C138000001", "Keller", ""}}));
    folder_answer = QString::fromStdString(backup.string());
    ImportServices phone = services();
    // services() leaves smartphone_import unset; here it goes straight to the database's own
    // backup import and passes both callbacks on.
    phone.smartphone_import
        = [](MeasurementDatabase& database, const std::filesystem::path& path, const ProgressCallback& progress,
              const WorkShareCallback& share) { return database.import_ios_backup(path, progress, share); };
    import_smartphone_backup(nullptr, phone, prompts());
    ASSERT_TRUE(wait_until([&] { return !boxes.empty(); }));
    EXPECT_TRUE(boxes.front().startsWith(QStringLiteral("Hygrowart|Smartphone-Import abgeschlossen.\n\n"
                                                        "Bereits gespeicherte Smartphone-Messminuten: 0\n"
                                                        "Gültige Messwerte im gewählten Backup: 3\n"
                                                        "Davon neue Messminuten: 3\n")))
        << boxes.front().toStdString();
    EXPECT_EQ(imported, 1);
}

TEST_F(ImportDialogTest, AFailureEndsInTheErrorBoxAndMarksNothing)
{
    folder_answer = _folder.filePath(QStringLiteral("leer"));
    QDir().mkpath(*folder_answer);
    import_email_csv(nullptr, services(), prompts());
    ASSERT_TRUE(wait_until([&] { return !boxes.empty(); }));
    EXPECT_EQ(boxes.front(),
        QStringLiteral("Fehler|Hygrowart|E-Mail-/CSV-Import fehlgeschlagen:\n"
                       "Keine CSV-Datei im gewählten Pfad gefunden."));
    EXPECT_EQ(imported, 0);
}

TEST_F(ImportDialogTest, TheProgressWindowFollowsTheImportWithoutGoingBack)
{
    std::mutex mutex;
    std::condition_variable changed;
    int step = 0; // the test lets the import go on one message at a time
    // The predicate is checked before the thread sleeps, so a step set before the worker arrives
    // here is not missed.
    const auto wait_for = [&](int wanted) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return step >= wanted; });
    };
    const ImportWorker worker = [&](const ProgressCallback& progress, const WorkShareCallback&) {
        // 7 of 14 is 50 %. The worker then holds still, so the test can look at this state before
        // the next message replaces it.
        progress("Smartphone 7/14: Küche …");
        wait_for(1);
        progress("E-Mail/CSV vorbereiten 1/10: Keller");
        wait_for(2);
        return ImportResult {};
    };
    // QPointer turns null when the window is deleted, which is how the test learns of its end
    // without touching a dead object.
    const QPointer<ImportProgressWindow> window
        = run_database_import(nullptr, QStringLiteral("Smartphone-Import"), worker, services(), prompts());
    // Still the starting texts, although the worker may have reported already: its messages reach
    // the window through the event loop, which the test has not turned yet.
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Smartphone-Import"));
    EXPECT_EQ(window->status_text(), QStringLiteral("Smartphone-Import wird vorbereitet …"));
    EXPECT_EQ(window->detail_text(), QStringLiteral("0 % · Restdauer wird ermittelt · Ende wird ermittelt"));

    ASSERT_TRUE(wait_until([&] { return window->percentage() == 50; }));
    EXPECT_EQ(window->status_text(), QStringLiteral("Smartphone 7/14: Küche …"));
    EXPECT_TRUE(window->detail_text().startsWith(QStringLiteral("50 % · Restdauer ca. ")))
        << window->detail_text().toStdString();
    {
        const std::lock_guard lock(mutex);
        step = 1;
    }
    changed.notify_all();
    ASSERT_TRUE(wait_until([&] { return window->status_text().startsWith(QStringLiteral("E-Mail/CSV vorbereiten")); }));
    EXPECT_EQ(window->percentage(), 50); // 10 % of a new count does not take the bar back
    {
        const std::lock_guard lock(mutex);
        step = 2;
    }
    changed.notify_all();
    // The worker uses the mutex, the condition variable and step by reference, so the test may not
    // return before the import has ended.
    ASSERT_TRUE(wait_until([&] { return window.isNull(); }));
    ASSERT_EQ(boxes.size(), 1U);
    EXPECT_TRUE(boxes.front().startsWith(QStringLiteral("Hygrowart|Smartphone-Import abgeschlossen.")));
}

TEST_F(ImportDialogTest, AnImportsShareOfTheWorkMovesTheBarUnderItsLastMessage)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool go_on = false;
    const ImportWorker worker = [&](const ProgressCallback& progress, const WorkShareCallback& share) {
        // Once a share has been given, it decides the bar and not the count in the message: 21/21
        // would otherwise stand for a finished import, and 0.3 has to show as 30 %.
        share(0.0);
        progress("E-Mail/CSV vorbereiten 21/21: Keller_export_1.csv"); // hashing done: no 99 %
        share(0.3);
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return go_on; });
        return ImportResult {};
    };
    const QPointer<ImportProgressWindow> window
        = run_database_import(nullptr, QStringLiteral("E-Mail-/CSV-Import"), worker, services(), prompts());
    ASSERT_TRUE(wait_until([&] { return window->percentage() == 30; }));
    EXPECT_EQ(window->status_text(), QStringLiteral("E-Mail/CSV vorbereiten 21/21: Keller_export_1.csv"));
    EXPECT_TRUE(window->detail_text().startsWith(QStringLiteral("30 % · Restdauer ca. ")))
        << window->detail_text().toStdString();
    {
        const std::lock_guard lock(mutex);
        go_on = true;
    }
    changed.notify_all();
    ASSERT_TRUE(wait_until([&] { return window.isNull(); }));
}

} // namespace

TEST(QtTexts, QtsOwnDialogsSpeakGerman)
{
    ASSERT_TRUE(install_german_qt_texts(*qApp));
    EXPECT_TRUE(install_german_qt_texts(*qApp)); // once is enough, twice does no harm
    // Looks up one text in the context of Qt's file dialog, which shows that the translation is in
    // use and not just reported as installed.
    EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Look in:"), QStringLiteral("Suchen in:"));
}

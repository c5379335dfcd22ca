// The windows of a sensor's memory and of its device information: the minutes dialog and its
// refusals, the progress window and the closing boxes, the help window, and the device-information
// window with its text and its "Jetzt lesen" button.

#include "ui/device_information_dialog.h"
#include "ui/device_memory_windows.h"

#include "sensors/ble/simulated_gatt_peripheral.h"
#include "sensors/govee_device_info.h"
#include "shell/device_information_text.h"
#include "support/scoped_time_zone.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextEdit>

#include <gtest/gtest.h>

using namespace hygrowart;
using namespace hygrowart::testing;

namespace {

// Drives the memory and device-information windows with real widgets, while message boxes, the
// minutes question, downloads and sensor reads are replaced by functions that record their
// arguments. The fixtures keep the callbacks a window hands over, so a test decides when progress,
// success or failure arrives, even after the window has been closed. Device identities and stored
// reads go through a real registry and database in a temporary folder. Box texts are compared as
// one "title|text" string, in the order in which they appeared.
constexpr const char* ADDRESS = "A4:C1:38:12:34:56";

// Base fixture with the recorders for boxes, questions, downloads and history requests. The
// functions it hands out capture the fixture itself, so they may only be called while the running
// test's fixture exists.
class DeviceMemoryWindowsTest : public ::testing::Test {
protected:
    // Stands in for the modal boxes so that no test waits for a click. Warnings get the prefix
    // "Warnung|" and land in the same list as plain messages, which keeps both their kind and
    // their order checkable.
    UserPrompts prompts()
    {
        UserPrompts result;
        result.inform
            = [this](QWidget*, const QString& title, const QString& text) { boxes.push_back(title + u'|' + text); };
        result.warn = [this](QWidget*, const QString& title, const QString& text) {
            boxes.push_back(QStringLiteral("Warnung|") + title + u'|' + text);
        };
        // Title and label are filled in by one call, so a percent marker inside either text would
        // not be replaced by the other. Value and limits follow as numbers: a default of 1440 with
        // limits 1 and 28800 ends the entry in "|1440|1|28800".
        result.ask_number = [this](QWidget*, const QString& title, const QString& label, int value, int low, int high) {
            asked.push_back(QStringLiteral("%1|%2|%3|%4|%5").arg(title, label).arg(value).arg(low).arg(high));
            // An empty optional plays the user cancelling the question; a number plays the
            // confirmed input.
            return minutes_answer;
        };
        return result;
    }

    // A download that only records what it was asked and keeps the window's callbacks.
    DeviceMemoryServices services()
    {
        DeviceMemoryServices result;
        // Returns at once without reporting anything; the test calls the kept callbacks later.
        // There is one slot per callback, so a second download replaces those of the first.
        result.download = [this](const std::string& address, int minutes, std::function<void(const QString&)> progress,
                              std::function<void(int, int)> done, std::function<void(const QString&)> failed) {
            downloads.emplace_back(address, minutes);
            report_progress = std::move(progress);
            report_done = std::move(done);
            report_failed = std::move(failed);
        };
        result.show_history_of = [this](const std::string& address) { history_shown.push_back(address); };
        return result;
    }

    // Fixes the zone so that displayed times carry the German abbreviations MEZ or MESZ whatever
    // the machine is set to.
    ScopedTimeZone _zone {"Europe/Berlin"};
    // Must stay declared before the registry, whose initialiser takes its path from this folder.
    // Members are destroyed in reverse order, so the folder also outlives the registry.
    QTemporaryDir _folder;
    DeviceRegistry registry {_folder.filePath(QStringLiteral("devices.json")).toStdString()};
    // Starts empty, so a test that sets nothing behaves as if the minutes question were cancelled.
    std::optional<int> minutes_answer;
    std::vector<QString> boxes;
    std::vector<QString> asked;
    std::vector<std::pair<std::string, int>> downloads;
    std::vector<std::string> history_shown;
    // Empty until a download has been started; calling one of these before that would throw
    // std::bad_function_call.
    std::function<void(const QString&)> report_progress;
    std::function<void(int, int)> report_done;
    std::function<void(const QString&)> report_failed;
};

} // namespace

// Walks through the refusals in turn: no selection, an archived identity, a cancelled question,
// and finally an accepted number of minutes.
TEST_F(DeviceMemoryWindowsTest, TheSelectionMustBeAnActiveSensorAndTheMinutesAreAsked)
{
    read_selected_device_memory(nullptr, std::nullopt, services(), prompts());
    const DeviceIdentity first = registry.ensure_active(ADDRESS, "GVH5075_3456");
    registry.rename(first.id(), "Keller", false);
    const std::optional<DeviceIdentity> archived = registry.by_id(first.id());
    ASSERT_TRUE(archived && archived->archived());
    read_selected_device_memory(nullptr, archived, services(), prompts());
    // One box per refused call, with different texts, so the two reasons stay distinguishable.
    EXPECT_EQ(boxes,
        (std::vector<QString> {QStringLiteral("Gerätespeicher|Bitte zuerst ein Gerät markieren."),
            QStringLiteral("Gerätespeicher|Der Gerätespeicher kann nur für die aktive Verwendung dieses Sensors "
                           "gelesen werden.")}));
    // Both refusals come before the minutes question, so the user is not asked for a number that
    // could not be used.
    EXPECT_TRUE(asked.empty());

    // Cancelling the minutes starts nothing.
    const std::optional<DeviceIdentity> active = registry.active_for_address(ADDRESS);
    // The minutes answer is still empty here, so the question is recorded but no download may
    // follow.
    read_selected_device_memory(nullptr, active, services(), prompts());
    EXPECT_EQ(asked,
        (std::vector<QString> {QStringLiteral("Gerätespeicher lesen|Wie viele Minuten zurück sollen angefordert "
                                              "werden?\n60 = 1 Stunde, 1440 = 1 Tag, maximal 28800 = 20 Tage.|1440|1|"
                                              "28800")}));
    EXPECT_TRUE(downloads.empty());
    minutes_answer = 600;
    // The answer 600 differs from the suggested 1440, which proves that the entered value reaches
    // the download and not the default.
    read_selected_device_memory(nullptr, active, services(), prompts());
    EXPECT_EQ(downloads, (std::vector<std::pair<std::string, int>> {{ADDRESS, 600}}));
    // The read just started was given no parent and its end is never reported, so its window has
    // to be closed here.
    QApplication::closeAllWindows();
}

// Plays two downloads: one that succeeds with the window open, and one that fails after the user
// has closed it.
TEST_F(DeviceMemoryWindowsTest, TheProgressWindowLogsTheDownloadAndABoxReportsItsEnd)
{
    QWidget parent;
    HistoryProgressWindow* window = start_device_memory_read(&parent, services(), ADDRESS, 1440, prompts());
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Govee-Gerätespeicher"));
    EXPECT_EQ(window->size(), QSize(650, 360));
    EXPECT_FALSE(window->isModal());
    report_progress(QStringLiteral("Versuch: Benachrichtigung über UUID, bestätigtes Schreiben"));
    report_progress(QStringLiteral("Verbinde (uuid_notify) …"));
    EXPECT_EQ(window->log_text(),
        QStringLiteral("Versuch: Benachrichtigung über UUID, bestätigtes Schreiben\nVerbinde (uuid_notify) …"));

    // A QPointer turns null when its object is destroyed, whereas the raw pointer would dangle and
    // must not be used after the end is reported.
    QPointer<HistoryProgressWindow> watched(window);
    report_done(1440, 2);
    // Lets the event loop run first, in case the deletion is left to a posted event.
    QApplication::processEvents();
    EXPECT_TRUE(watched.isNull()); // closed and deleted
    EXPECT_EQ(boxes,
        (std::vector<QString> {QStringLiteral(
            "Gerätespeicher|1440 Datensätze aus dem Gerätespeicher übernommen.\nFehlversuche davor: 2")}));
    // A successful end also asks for the history of the address that was read.
    EXPECT_EQ(history_shown, (std::vector<std::string> {ADDRESS}));

    // Closed early: later lines are dropped, the closing box still comes.
    boxes.clear();
    // Starting again replaces the kept callbacks, so the reports below belong to this second
    // window.
    window = start_device_memory_read(&parent, services(), ADDRESS, 60, prompts());
    window->close();
    QApplication::processEvents();
    // The callback outlives the window it was made for, so it has to cope with a window that is
    // already closed.
    report_progress(QStringLiteral("Gerät hat den Beginn der Übertragung bestätigt."));
    report_failed(QStringLiteral("Alle GATT-Verfahren blieben ohne Daten.\nA: x"));
    // The failure arrives as a warning with its line break intact. Being the sole entry, it also
    // shows that neither the closing nor the late progress line raised a box.
    EXPECT_EQ(boxes,
        (std::vector<QString> {
            QStringLiteral("Warnung|Gerätespeicher|Alle GATT-Verfahren blieben ohne Daten.\nA: x")}));
    // The count stays at the one entry from the successful run: a failed download does not open
    // the history.
    EXPECT_EQ(history_shown.size(), 1U);
}

TEST_F(DeviceMemoryWindowsTest, TheHelpWindowListsTheSixWaysToHistory)
{
    QWidget parent;
    show_history_options(&parent);
    // The window is looked up by object name among the parent's children, so this name and the
    // parent link are both part of what is tested.
    auto* window = parent.findChild<QDialog*>(QStringLiteral("history_options_window"));
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Optionen für die Historie"));
    EXPECT_EQ(window->size(), QSize(760, 590));
    EXPECT_EQ(window->minimumSize(), QSize(620, 440));
    auto* text = window->findChild<QTextEdit*>();
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->isReadOnly());
    // A blank line separates the sections, and each section is one heading line plus one text
    // line. A further line break inside a section would fail the count of two below.
    const QStringList sections = text->toPlainText().split(QStringLiteral("\n\n"));
    ASSERT_EQ(sections.size(), 6);
    for (int index = 0; index < sections.size(); ++index) {
        const QStringList lines = sections[index].split(u'\n');
        ASSERT_EQ(lines.size(), 2) << sections[index].toStdString();
        // Headings are numbered from 1 while the index starts at 0, so index 1 must begin with "2.
        // ".
        EXPECT_TRUE(lines[0].startsWith(QStringLiteral("%1. ").arg(index + 1))) << lines[0].toStdString();
    }
    EXPECT_TRUE(sections[1].startsWith(QStringLiteral("2. Interner H5075-Speicher – bis zu etwa 20 Tage\nDie App "
                                                      "probiert drei begrenzte GATT-Verfahren")));
    // The limit grows with the request; the help names the limits the time-out text names.
    EXPECT_TRUE(sections[1].endsWith(QStringLiteral("Ein Versuch endet nach spätestens 50 Sekunden, bei längeren "
                                                    "Abrufen später: für einen Tag nach 83 Sekunden, für 20 Tage "
                                                    "nach 179 Sekunden. Was bis dahin ankam, bleibt gespeichert.")))
        << sections[1].toStdString();
    auto* buttons = window->findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    ASSERT_EQ(buttons->buttons().size(), 1);
    EXPECT_EQ(buttons->buttons()[0]->text(), QStringLiteral("Schließen"));
    buttons->buttons()[0]->click();
    QApplication::processEvents();
    // Closing must delete the window, not just hide it; a hidden one would still be found under
    // the parent.
    EXPECT_EQ(parent.findChild<QDialog*>(QStringLiteral("history_options_window")), nullptr);
}

namespace {

// Adds a real information database and switches for reachability and a running read, so the
// dialog's text comes from stored data while no Bluetooth read is started.
class DeviceInformationDialogTest : public DeviceMemoryWindowsTest {
protected:
    DeviceInformationServices information_services()
    {
        DeviceInformationServices result;
        result.ensure_planned = [this](const std::string& address) { store.ensure_device(address); };
        result.text = [this](const std::string& address) { return device_information_text(store, address); };
        result.reachable = [this](const std::string&) { return reachable; };
        result.read_in_flight = [this] { return in_flight; };
        // Reports the read as started but performs none. The test writes the outcome to the store
        // itself and then calls the kept callback.
        result.start_read = [this](const std::string& address, std::function<void()> finished) {
            reads.push_back(address);
            read_finished = std::move(finished);
            return true;
        };
        return result;
    }

    // Lies in the base fixture's folder, which is already constructed when members of this derived
    // class are initialised.
    DeviceInformationDatabase store {
        _folder.filePath(QStringLiteral("govee-device-information.sqlite3")).toStdString()};
    bool reachable = true;
    bool in_flight = false;
    std::vector<std::string> reads;
    std::function<void()> read_finished;
};

} // namespace

// Follows the text from a newly planned device to one with two stored reads, checking fixed line
// positions and then the sorting of the fields.
TEST_F(DeviceInformationDialogTest, TheWindowShowsThePlanAndEveryStoredRead)
{
    show_selected_device_information(nullptr, std::nullopt, {}, information_services(), prompts());
    EXPECT_EQ(boxes,
        (std::vector<QString> {
            QStringLiteral("Geräteinformationen|Bitte zuerst in der Gerätetabelle einen Logger markieren.")}));
    boxes.clear();

    const DeviceIdentity identity = registry.ensure_active(ADDRESS, "GVH5075_3456");
    QWidget parent;
    DeviceInformationDialog* dialog = show_selected_device_information(
        &parent, identity, QStringLiteral("Küche"), information_services(), prompts());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Geräteinformationen – Küche"));
    EXPECT_EQ(dialog->size(), QSize(760, 560));
    // Opening the window planned the first read.
    ASSERT_TRUE(store.schedule(ADDRESS));
    QStringList lines = dialog->shown_text().split(u'\n');
    ASSERT_EQ(lines.size(), 7);
    EXPECT_EQ(lines[0], QStringLiteral("Bluetooth-Adresse: A4:C1:38:12:34:56"));
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("Separate Datenbank: ")));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral("govee-device-information.sqlite3")));
    // Both abbreviations are accepted because the planned time depends on today's date, which may
    // fall in winter or summer time.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Nächster geplanter Versuch: \\d\\d\\.\\d\\d\\.\\d{4} "
                                                  "\\d\\d:\\d\\d:\\d\\d (MEZ|MESZ)$"))
                    .match(lines[2])
                    .hasMatch())
        << lines[2].toStdString();
    EXPECT_EQ(lines[3], QStringLiteral("Letzter Versuch: –"));
    EXPECT_EQ(lines[4], QStringLiteral("Letzter Erfolg: –"));
    EXPECT_EQ(lines[5], QString());
    EXPECT_TRUE(lines[6].startsWith(QStringLiteral("Noch keine gespeicherten Geräteinformationen.")));

    // A failure, then a success read from the simulated sensor: newest first, every field.
    store.record_failure(ADDRESS, "", local_moment(std::chrono::system_clock::now() - std::chrono::hours(30)));
    // The failure above is dated 30 hours back, so the success stored below with the current time
    // is the newer entry and must come first.
    SimulatedGattCentral central(1);
    const std::string simulated = central.sensors()[0].address;
    SimulatedGattBehaviour behaviour;
    // Refusing this one characteristic makes a partly failed read: the overall result still counts
    // as a success, and the refused item appears with its full UUID and "Lesefehler".
    behaviour.refused_reads = {bluetooth_base_uuid(0x2a27)};
    central.set_behaviour(simulated, behaviour);
    DeviceInformation read = read_device_information(central, simulated);
    // Clearing the signal strength brings out the placeholder, which still keeps its unit: "RSSI:
    // nicht angegeben dBm".
    read.rssi_dbm.reset();
    // The data was read from the simulated sensor's address but is filed under the address the
    // dialog shows.
    store.record_success(ADDRESS, device_information_json(read));
    // The window's text is not tied to the store, so new records need an explicit refill to show
    // up.
    dialog->refill();
    const QString text = dialog->shown_text();
    lines = text.split(u'\n');
    EXPECT_EQ(lines[6], QStringLiteral("Gespeicherte Abfragen: 2"));
    EXPECT_EQ(lines[7], QString());
    EXPECT_EQ(lines[8], QString(68, QChar(0x2500)));
    EXPECT_TRUE(lines[9].endsWith(QStringLiteral(" – Erfolg"))) << lines[9].toStdString();
    EXPECT_EQ(lines[10], QStringLiteral("BLE-Name: ") + QString::fromStdString(read.ble_name));
    EXPECT_EQ(lines[11], QStringLiteral("RSSI: nicht angegeben dBm"));
    EXPECT_EQ(lines[12], QStringLiteral("Standardisierte Geräteinformationen:"));
    EXPECT_TRUE(text.contains(QStringLiteral("\n  Modellnummer: H5075\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("\n  PnP-Hersteller-ID: 0x")));
    EXPECT_TRUE(text.contains(QStringLiteral("GATT-Dienste: %1\nLesbare Merkmale:\n").arg(read.service_uuids.size())));
    EXPECT_TRUE(text.contains(QStringLiteral("[00002a27-0000-1000-8000-00805f9b34fb]: Lesefehler: ")))
        << text.toStdString();
    // With the newest entry first, the older failed attempt closes the text.
    EXPECT_TRUE(text.endsWith(QStringLiteral(" – Fehlversuch\nFehler: unbekannt"))) << text.toStdString();
    // The standard fields come sorted by label.
    QStringList labels;
    // Standard fields are the indented lines without a bracket; characteristic lines carry their
    // UUID in brackets and are skipped. From "  Modellnummer: H5075" the label "Modellnummer"
    // remains.
    for (const QString& line : lines) {
        if (line.startsWith(QStringLiteral("  ")) && !line.contains(u'[')) {
            labels << line.trimmed().section(u':', 0, 0);
        }
    }
    QStringList sorted = labels;
    // Compares UTF-8 bytes, not German dictionary order, so a label starting with an umlaut sorts
    // after those starting with plain letters.
    std::sort(sorted.begin(), sorted.end(), [](const QString& a, const QString& b) { return a.toUtf8() < b.toUtf8(); });
    // Without this check, two empty lists would compare equal and the sorting test would pass
    // without testing anything.
    EXPECT_FALSE(labels.isEmpty());
    EXPECT_EQ(labels, sorted);
}

// Clicks the button in three states: unreachable, reachable with another read running, and free.
TEST_F(DeviceInformationDialogTest, JetztLesenReadsOnlyAReachableSensorAndOneAtATime)
{
    const DeviceIdentity identity = registry.ensure_active(ADDRESS, "GVH5075_3456");
    QWidget parent;
    DeviceInformationDialog* dialog = show_selected_device_information(
        &parent, identity, QStringLiteral("Küche"), information_services(), prompts());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->read_button()->text(), QStringLiteral("Jetzt lesen"));

    reachable = false;
    dialog->read_button()->click();
    // Restored so that the running read is the sole reason for the second refusal.
    reachable = true;
    in_flight = true;
    dialog->read_button()->click();
    EXPECT_EQ(boxes,
        (std::vector<QString> {QStringLiteral("Geräteinformationen|Der Logger ist zurzeit nicht live erreichbar. Es "
                                              "wird kein Bluetooth-Verbindungsversuch gestartet."),
            QStringLiteral("Geräteinformationen|Eine Geräteinformations-Abfrage läuft bereits. Die Logger werden "
                           "absichtlich nacheinander gelesen.")}));
    EXPECT_TRUE(reads.empty());

    in_flight = false;
    dialog->read_button()->click();
    // Has to hold before going on, because the finished callback called below is filled only when
    // a read was started.
    ASSERT_EQ(reads, (std::vector<std::string> {ADDRESS}));
    // The outcome is recorded, then the window reads its text again.
    store.record_failure(ADDRESS, "Das Gerät sendet zurzeit nicht oder ist nicht in Reichweite.");
    // The callback carries no result; the dialog fetches the new failure from the store, which is
    // why the record must be written first.
    read_finished();
    EXPECT_TRUE(dialog->shown_text().endsWith(
        QStringLiteral("Fehler: Das Gerät sendet zurzeit nicht oder ist nicht in Reichweite.")));
    // A window closed before the read ended is left alone.
    dialog->close();
    QApplication::processEvents();
    // The callback is still held after the window has gone, so it must not touch the dialog any
    // more.
    read_finished();
}

// The device manager driven through its table and buttons on a small registry file: which
// sensors it lists, the two views, the four corrections with their questions and refusals, and a
// registry file that cannot be written.

#include "ui/device_manager.h"

#include "mock/scripted_ble_scanner.h"
#include "shell/device_periods.h"
#include "shell/hygrowart_app.h"
#include "shell/live_table_rows.h"
#include "support/event_loop_wait.h"
#include "support/scoped_environment.h"
#include "ui/desktop_view.h"

#include <QApplication>
#include <QFile>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>

using namespace hygrowart;
using Json = nlohmann::ordered_json;

namespace {

const char* const KITCHEN = "A4:C1:38:00:00:0A"; // heard live
const char* const CELLAR = "A4:C1:38:00:00:0B"; // only in an imported backup
const char* const ATTIC = "A4:C1:38:00:00:0C"; // only read from the sensor's memory
const char* const GARAGE = "A4:C1:38:00:00:0D"; // heard live, an older identity archived

// Builds one registry entry. Without an end the identity is open: valid_to is null and archived is
// false. With an end it is archived.
Json identity(std::string_view id, std::string_view address, std::string_view from, std::optional<std::string_view> to,
    std::vector<std::pair<std::string_view, std::string_view>> events)
{
    // The Bluetooth name takes the address from position 15, its last two characters:
    // "A4:C1:38:00:00:0A" gives "GVH5075_0A". The table shows this beside the stored name.
    Json object = {{"id", id}, {"address", address}, {"ble_name", "GVH5075_" + std::string(address.substr(15))},
        {"valid_from", from}, {"valid_to", to ? Json(*to) : Json(nullptr)}, {"archived", to.has_value()},
        {"name_events", Json::array()}};
    // Events keep the given order, on which the checks that index name_events() rely.
    for (const auto& [event_from, name] : events) {
        object["name_events"].push_back({{"from", event_from}, {"name", name}});
    }
    return object;
}

// Only the address and the source matter to these tests; time and name are the same for every row.
JournalRow row(std::string_view address, std::string_view source)
{
    return JournalRow::from_json(
        {{"timestamp", "2026-08-18T10:00:00+02:00"}, {"address", address}, {"name", "GVH5075_00"}, {"source", source}});
}

// Holds a registry file in a temporary folder, the registry and settings built on it, and
// recorders for everything the window asks, reports or changes. A test prepares the answers, calls
// open(), drives the window, and then compares the recorders, the table and the file.
class DeviceManagerTest : public ::testing::Test {
protected:
    // Four addresses with five identities. The kitchen has three names within one identity, while
    // the garage has two identities that meet at 2026-03-01, so both ways of getting several
    // periods on one address are covered.
    DeviceManagerTest()
    {
        write_devices({
            identity("kueche", KITCHEN, "2026-05-01T08:00:00+02:00", std::nullopt,
                {{"2026-05-01T08:00:00+02:00", "GVH5075_000A"}, {"2026-06-01T08:00:00+02:00", "Küche"},
                    {"2026-07-01T08:00:00+02:00", "Wohnküche"}}),
            identity("keller", CELLAR, "2025-01-01T00:00:00+01:00", "2025-12-31T23:00:00+01:00",
                {{"2025-01-01T00:00:00+01:00", "Keller"}}),
            identity(
                "dach", ATTIC, "2026-01-01T00:00:00+01:00", std::nullopt, {{"2026-01-01T00:00:00+01:00", "Dachboden"}}),
            identity("garage-alt", GARAGE, "2025-03-01T00:00:00+01:00", "2026-03-01T00:00:00+01:00",
                {{"2025-03-01T00:00:00+01:00", "Werkstatt"}}),
            identity(
                "garage", GARAGE, "2026-03-01T00:00:00+01:00", std::nullopt, {{"2026-03-01T00:00:00+01:00", "Garage"}}),
        });
        // Built after the file is written, because the registry takes its devices from there.
        registry = std::make_unique<DeviceRegistry>(devices_file());
        settings = std::make_unique<AppSettings>(_folder.filePath(QStringLiteral("settings.json")), nullptr);
        // The cellar has no row here; the window learns of it through measured_addresses in
        // open(). The attic's row comes from the sensor's memory, which does not count as a live
        // sighting.
        rows = {row(KITCHEN, "advertisement"), row(ATTIC, "device_history"), row(GARAGE, "esphome_proxy")};
    }

    std::filesystem::path devices_file() const
    {
        return std::filesystem::path(_folder.path().toStdString()) / "devices.json";
    }
    void write_devices(const std::vector<Json>& devices)
    {
        // Replaces the whole file. The temporary stream is closed at the end of the statement, so
        // a reader on the next line finds the complete text.
        std::ofstream(devices_file(), std::ios::binary) << Json {{"schema_version", 1}, {"devices", devices}}.dump(2);
    }
    std::string devices_text() const
    {
        // The raw bytes of the file: tests compare them before and after an action to show that
        // nothing was written.
        std::ifstream input(devices_file(), std::ios::binary);
        return {std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
    }

    // Connects a window to the fixture. The callbacks capture this and the services hold plain
    // pointers to registry and settings, so the window must be gone before the fixture is.
    std::unique_ptr<DeviceManager> open()
    {
        DeviceManagerServices services;
        services.registry = registry.get();
        services.settings = settings.get();
        services.rows = std::make_shared<RowsInMemory>(*registry, rows);
        // Worked out from rows at the time of the call. An address with several live rows appears
        // several times.
        services.live_addresses = [this] {
            std::vector<std::string> addresses;
            for (const JournalRow& row : rows) {
                if (is_live_sighting(row)) {
                    addresses.push_back(row.address());
                }
            }
            return addresses;
        };
        // The cellar's address in lower case; the window must still match it to the upper-case one
        // in the registry.
        services.measured_addresses = [] { return std::vector<std::string> {"a4:c1:38:00:00:0b"}; };
        services.changed = [this] { ++changes; };

        UserPrompts prompts;
        // Stands in for the input dialog, so no test waits for a user. The question is recorded as
        // title|label|text, where text is the proposed name; an empty answer means cancelled.
        prompts.ask_text = [this](QWidget*, const QString& title, const QString& label, const QString& text) {
            questions.push_back(title + u'|' + label + u'|' + text);
            return answer;
        };
        // Records the title alone, unlike the text question, so the expected entry is just
        // "Bisherige Daten verwenden?".
        prompts.ask_yes_no_cancel = [this](QWidget*, const QString& title, const QString&) {
            questions.push_back(title);
            return keep_history;
        };
        prompts.inform
            = [this](QWidget*, const QString& title, const QString& text) { messages.push_back(title + u'|' + text); };
        // Warnings land in messages together with plain information. The assignment has to follow
        // that of inform, whose function it copies.
        prompts.warn = prompts.inform;
        prompts.show_error
            = [this](QWidget*, const QString& title, const QString& text) { errors.push_back(title + u'|' + text); };
        return std::make_unique<DeviceManager>(std::move(services), std::move(prompts));
    }

    // The table as texts, one line per row, cells joined by " | ".
    static std::vector<std::string> lines(const DeviceManager& window)
    {
        // An empty cell leaves two spaces between the bars, as in "0B |  | Archiv" for a line in
        // no group.
        std::vector<std::string> result;
        const QAbstractItemModel* model = window.table()->model();
        for (int r = 0; r < model->rowCount(); ++r) {
            QStringList cells;
            for (int c = 0; c < model->columnCount(); ++c) {
                cells << model->index(r, c).data().toString();
            }
            result.push_back(cells.join(QStringLiteral(" | ")).toStdString());
        }
        return result;
    }

    // Selects the lines whose name is given, in this order, as Ctrl-clicks would.
    static void select(DeviceManager& window, const std::vector<QString>& names)
    {
        // Starts from an empty selection, then adds row by row without clearing, so the lines stay
        // selected together.
        QItemSelectionModel* selection = window.table()->selectionModel();
        selection->clearSelection();
        const QAbstractItemModel* model = window.table()->model();
        for (const QString& name : names) {
            bool found = false;
            for (int r = 0; r < model->rowCount(); ++r) {
                if (model->index(r, 0).data().toString() == name) {
                    selection->select(model->index(r, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
                    found = true;
                    // The first line with the name is taken; a second line of the same name would
                    // not be selected.
                    break;
                }
            }
            // A fatal assertion leaves just this helper, and the calling test goes on. It also
            // requires a function that returns void.
            ASSERT_TRUE(found) << name.toStdString();
        }
    }

    std::unique_ptr<DeviceRegistry> registry;
    std::unique_ptr<AppSettings> settings;
    std::vector<JournalRow> rows;
    // The reply to every text question until a test changes it; without a value the question
    // counts as cancelled.
    std::optional<QString> answer;
    PromptAnswer keep_history = PromptAnswer::yes;
    std::vector<QString> questions;
    std::vector<QString> messages;
    std::vector<QString> errors;
    // Counts the calls of the changed callback. A refused or cancelled action must leave it as it
    // was.
    int changes = 0;

private:
    QTemporaryDir _folder;
};

TEST(DevicePeriods, ProposedMergeNamePrefersAChosenNameOverAnAdvertisedOne)
{
    struct Case {
        std::vector<std::string> selected;
        std::string proposed;
    };
    // The last chosen name wins; with advertised names alone, the last of those. Letter case does
    // not make a name a chosen one: "gvh5075_3c4d" loses to a later "GVH5075_1A2B". Blank entries
    // are passed over, and an empty selection gives an empty name.
    const Case cases[] = {
        {{"GVH5075_1A2B", "Wohnzimmer"}, "Wohnzimmer"},
        {{"Wohnzimmer", "GVH5075_1A2B"}, "Wohnzimmer"},
        {{"GVH5075_1A2B", "gvh5075_3c4d"}, "gvh5075_3c4d"},
        {{"gvh5075_3c4d", "GVH5075_1A2B"}, "GVH5075_1A2B"},
        {{"Bad", "", "GVH5075_1A2B"}, "Bad"},
        {{"Küche", "Wohnküche"}, "Wohnküche"},
        {{}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(proposed_merge_name(c.selected), c.proposed) << c.selected.size();
    }
}

TEST_F(DeviceManagerTest, ListsSensorsWithMeasurementsOnePeriodALineWithTheirEnds)
{
    const auto window = open();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Geräte und Namenszeiträume"));
    // The sensor known only from its downloaded memory is not listed, the backup-only one is.
    EXPECT_EQ(window->shown_addresses(), (std::set<std::string> {KITCHEN, CELLAR, GARAGE}));
    // Sorted by start, not by sensor. The kitchen's three name events become three lines, each
    // ending where the next begins and the last one open: "Küche" runs from June 1 to July 1, when
    // "Wohnküche" starts.
    EXPECT_EQ(lines(*window),
        (std::vector<std::string> {
            "Keller | 01.01.2025 00:00:00 MEZ | 31.12.2025 23:00:00 MEZ | GVH5075_0B | "
            "A4:C1:38:00:00:0B |  | Archiv",
            "Werkstatt | 01.03.2025 00:00:00 MEZ | 01.03.2026 00:00:00 MEZ | GVH5075_0D | "
            "A4:C1:38:00:00:0D |  | Archiv",
            "Garage | 01.03.2026 00:00:00 MEZ | offen | GVH5075_0D | A4:C1:38:00:00:0D |  | aktiv",
            "GVH5075_000A | 01.05.2026 08:00:00 MESZ | 01.06.2026 08:00:00 MESZ | GVH5075_0A | "
            "A4:C1:38:00:00:0A |  | aktiv",
            "Küche | 01.06.2026 08:00:00 MESZ | 01.07.2026 08:00:00 MESZ | GVH5075_0A | "
            "A4:C1:38:00:00:0A |  | aktiv",
            "Wohnküche | 01.07.2026 08:00:00 MESZ | offen | GVH5075_0A | A4:C1:38:00:00:0A |  "
            "| aktiv",
        }));
    // Archived lines in grey italics.
    const QModelIndex archived = window->table()->model()->index(0, 0);
    EXPECT_TRUE(archived.data(Qt::FontRole).value<QFont>().italic());
    EXPECT_EQ(archived.data(Qt::ForegroundRole).value<QBrush>().color(), QColor(0x70, 0x70, 0x70));
    // Row 2 is "Garage", the active identity, and must keep the normal font although its address
    // also has an archived one.
    EXPECT_FALSE(window->table()->model()->index(2, 0).data(Qt::FontRole).value<QFont>().italic());
    EXPECT_EQ(changes, 0); // nothing to join at opening
}

TEST_F(DeviceManagerTest, CompleteViewHasOneLinePerNameAndNoActions)
{
    answer = QStringLiteral("Garage");
    auto window = open();
    select(*window, {QStringLiteral("Werkstatt"), QStringLiteral("Garage")});
    // Merging first gives the complete view a name that spans two periods; the other names have
    // one period each.
    window->merge_in_time();
    // The message after << is evaluated only on failure, so front() is not called on an empty
    // list.
    ASSERT_TRUE(errors.empty()) << errors.front().toStdString();

    window->findChild<QPushButton*>(QStringLiteral("complete_view"))->click();
    EXPECT_TRUE(window->complete_view());
    // The button names the view it leads to, so in the complete view it reads "Zeiträume".
    EXPECT_EQ(window->findChild<QPushButton*>(QStringLiteral("complete_view"))->text(), QStringLiteral("Zeiträume"));
    for (const char* name : {"edit_name", "rename_from_now", "merge_in_time", "unmerge"}) {
        EXPECT_FALSE(window->findChild<QPushButton*>(QString::fromUtf8(name))->isEnabled()) << name;
    }
    // The two garage periods, one of them open, make one open line; sorted by the folded name.
    EXPECT_EQ(lines(*window),
        (std::vector<std::string> {
            "Garage | 01.03.2025 00:00:00 MEZ | offen | GVH5075_0D | A4:C1:38:00:00:0D | "
            "2 Zeiträume | aktiv",
            "GVH5075_000A | 01.05.2026 08:00:00 MESZ | 01.06.2026 08:00:00 MESZ | GVH5075_0A | "
            "A4:C1:38:00:00:0A | 1 Zeitraum | aktiv",
            "Keller | 01.01.2025 00:00:00 MEZ | 31.12.2025 23:00:00 MEZ | GVH5075_0B | "
            "A4:C1:38:00:00:0B | 1 Zeitraum | Archiv",
            "Küche | 01.06.2026 08:00:00 MESZ | 01.07.2026 08:00:00 MESZ | GVH5075_0A | "
            "A4:C1:38:00:00:0A | 1 Zeitraum | aktiv",
            "Wohnküche | 01.07.2026 08:00:00 MESZ | offen | GVH5075_0A | A4:C1:38:00:00:0A | "
            "1 Zeitraum | aktiv",
        }));

    // A double-click (or "Name bearbeiten") on an overview line asks nothing and changes nothing.
    const std::string before = devices_text();
    // The merge above has asked its question, which must not be mistaken for one from the steps
    // below.
    questions.clear();
    // With a line selected, a missing question cannot be put down to an empty selection.
    window->table()->selectRow(0);
    emit window->table()->doubleClicked(window->table()->model()->index(0, 0));
    // Called directly because the button is disabled in this view: the method itself has to refuse
    // as well.
    window->edit_name();
    EXPECT_TRUE(questions.empty());
    EXPECT_EQ(devices_text(), before);

    window->findChild<QPushButton*>(QStringLiteral("complete_view"))->click();
    EXPECT_FALSE(window->complete_view());
    EXPECT_TRUE(window->findChild<QPushButton*>(QStringLiteral("edit_name"))->isEnabled());
}

TEST_F(DeviceManagerTest, EditNameCorrectsOnePeriodAndIgnoresAnUnchangedName)
{
    auto window = open();
    const std::string before = devices_text();

    // Nothing is selected yet, so a hint appears in place of the question.
    window->edit_name();
    EXPECT_EQ(messages, (std::vector<QString> {QStringLiteral("Hygrowart|Bitte zuerst einen Namen markieren.")}));

    select(*window, {QStringLiteral("Küche")});
    // The same name, the same name after trimming, and blank input: none of the three may write
    // the file or report a change.
    for (const QString& unchanged : {QStringLiteral("Küche"), QStringLiteral("  Küche "), QStringLiteral("   ")}) {
        answer = unchanged;
        window->edit_name();
    }
    answer.reset(); // cancelled
    window->edit_name();
    EXPECT_EQ(devices_text(), before);
    EXPECT_EQ(questions.front(), QStringLiteral("Gerätenamen bearbeiten|Gespeicherter Name:|Küche"));
    EXPECT_EQ(changes, 0);

    answer = QStringLiteral(" Kochnische ");
    window->edit_name();
    // Exactly one change: the three unchanged answers and the cancelled one before it have not
    // been counted.
    EXPECT_EQ(changes, 1);
    const auto kitchen = registry->by_id("kueche");
    ASSERT_TRUE(kitchen);
    // Index 1 is the second of the kitchen's three name events, the one that was "Küche"; its
    // neighbours are not affected.
    EXPECT_EQ(kitchen->name_events()[1].name, "Kochnische");
    EXPECT_EQ(lines(*window)[4].substr(0, 13), "Kochnische | ");
    // The settings carry the current name of the sensor, which the later period still gives.
    EXPECT_EQ(settings->get(settings::device_names)[KITCHEN], "Wohnküche");
}

TEST_F(DeviceManagerTest, RenameFromNowAsksWhetherTheHistoryStays)
{
    auto window = open();
    // The middle period is selected, yet the question proposes "Wohnküche", the name in force now,
    // because the new name follows that one.
    select(*window, {QStringLiteral("Küche")});
    answer = QStringLiteral("Esszimmer");
    // Cancelling the second question drops the rename, even though a new name has already been
    // entered.
    keep_history = PromptAnswer::cancel;
    window->rename_from_now();
    EXPECT_EQ(questions,
        (std::vector<QString> {QStringLiteral("Neuer Name ab jetzt|Neuer Gerätename:|Wohnküche"),
            QStringLiteral("Bisherige Daten verwenden?")}));
    EXPECT_EQ(changes, 0);

    // With "no" the history stays with the old identity, which is archived, and a new identity
    // starts for the same address. With "yes" the same identity gets one more name event, as the
    // restart test at the end shows.
    keep_history = PromptAnswer::no;
    window->rename_from_now();
    EXPECT_EQ(changes, 1);
    const auto active = registry->active_for_address(KITCHEN);
    ASSERT_TRUE(active);
    EXPECT_NE(active->id(), "kueche"); // a new device begins; the old one is kept
    EXPECT_TRUE(registry->by_id("kueche")->archived());
    EXPECT_EQ(registry->display_name(*active), "Esszimmer");
    EXPECT_EQ(settings->get(settings::device_names)[KITCHEN], "Esszimmer");
    // The period beginning now is the last line. The 12 characters are the 9 of the name and the 3
    // of " | ".
    EXPECT_EQ(lines(*window).back().substr(0, 12), "Esszimmer | ");

    // A sensor without rows in memory is renamed without the question.
    questions.clear();
    select(*window, {QStringLiteral("Keller")});
    answer = QStringLiteral("Vorratskeller");
    window->rename_from_now();
    // The name question alone: rows holds nothing for the cellar, so there is no history to decide
    // on.
    EXPECT_EQ(questions.size(), 1U);
}

TEST_F(DeviceManagerTest, MergeNeedsTwoLinesProposesAChosenNameAndUnmergeUndoesIt)
{
    auto window = open();
    const std::string before = devices_text();
    // One line is too few to merge, so the window explains multiple selection and asks for no
    // name.
    select(*window, {QStringLiteral("Garage")});
    window->merge_in_time();
    EXPECT_EQ(messages.back(),
        QStringLiteral("Hygrowart|Bitte mindestens zwei zeitlich aufeinanderfolgende "
                       "Gerätezeilen markieren.\n\nMehrfachauswahl: Strg gedrückt halten und "
                       "die gewünschten Zeilen anklicken."));
    EXPECT_TRUE(questions.empty());
    EXPECT_EQ(devices_text(), before);

    // Lines in no group.
    window->unmerge();
    EXPECT_EQ(messages.back(), QStringLiteral("Hygrowart|Die markierten Zeilen sind nicht zusammengeführt."));

    // Two identities of one address, in either order: the chosen name wins over the advertised one.
    answer = QStringLiteral("Garage");
    // Selected against the table's order. The proposed name is "Werkstatt", the line selected
    // last, although the table lists it before "Garage".
    select(*window, {QStringLiteral("Garage"), QStringLiteral("Werkstatt")});
    window->merge_in_time();
    EXPECT_EQ(questions.back(),
        QStringLiteral("Geräte zeitlich zusammenführen|Gemeinsamer Gerätename für die "
                       "verbundenen Zeiträume:\n\nDie Bluetooth-Adressen und ursprünglichen "
                       "Namenszeiträume bleiben erhalten.|Werkstatt"));
    EXPECT_EQ(messages.back(),
        QStringLiteral("Hygrowart|2 zeitlich getrennte Geräteverwendungen wurden als „Garage“ verbunden."));
    EXPECT_EQ(changes, 1);
    // Merging fills the group column with the common name; the line keeps its own name, period and
    // archived state.
    EXPECT_EQ(lines(*window)[1],
        "Werkstatt | 01.03.2025 00:00:00 MEZ | 01.03.2026 00:00:00 MEZ | GVH5075_0D | "
        "A4:C1:38:00:00:0D | Garage | Archiv");

    // One line of the group is enough to undo the merge.
    select(*window, {QStringLiteral("Werkstatt")});
    window->unmerge();
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(lines(*window)[1].find("| Garage |"), std::string::npos);

    // Two periods of one identity that are no neighbours: the registry's refusal, nothing changed.
    const std::string unmerged = devices_text();
    // "Küche" lies between these two periods, so they do not follow each other directly.
    select(*window, {QStringLiteral("GVH5075_000A"), QStringLiteral("Wohnküche")});
    window->merge_in_time();
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_TRUE(errors.front().startsWith(QStringLiteral("Hygrowart|"))) << errors.front().toStdString();
    // A refused merge shows its own text, without the introduction that a failed rename gets.
    EXPECT_FALSE(errors.front().contains(QStringLiteral("Name konnte nicht geändert werden")));
    EXPECT_EQ(devices_text(), unmerged);
    EXPECT_EQ(changes, 2);
}

TEST_F(DeviceManagerTest, AdjacentPeriodsOfOneNameAreJoinedAtOpening)
{
    // The first two identities share the address and the name and meet at 2026-06-01 08:00, which
    // is what makes them join.
    write_devices({
        identity("a", KITCHEN, "2026-05-01T08:00:00+02:00", "2026-06-01T08:00:00+02:00",
            {{"2026-05-01T08:00:00+02:00", "Bad"}}),
        identity("b", KITCHEN, "2026-06-01T08:00:00+02:00", std::nullopt, {{"2026-06-01T08:00:00+02:00", "Bad"}}),
        // Not listed, so not touched either.
        identity("c", ATTIC, "2026-05-01T08:00:00+02:00", "2026-06-01T08:00:00+02:00",
            {{"2026-05-01T08:00:00+02:00", "Dach"}}),
        identity("d", ATTIC, "2026-06-01T08:00:00+02:00", std::nullopt, {{"2026-06-01T08:00:00+02:00", "Dach"}}),
    });
    // The registry from the constructor still holds the former devices, so a new one is loaded
    // from the rewritten file.
    registry = std::make_unique<DeviceRegistry>(devices_file());
    const auto window = open();
    // Opening the window did the joining by itself, without a question, and reported it as one
    // change.
    EXPECT_EQ(changes, 1);
    const auto lines_now = lines(*window);
    ASSERT_EQ(lines_now.size(), 2U);
    // The name cell starts the line and has no bar before it, so "| Bad |" can match only a later
    // cell, the group column.
    EXPECT_NE(lines_now[0].find("| Bad |"), std::string::npos) << lines_now[0];
    EXPECT_FALSE(registry->by_id("c")->in_group());
}

TEST_F(DeviceManagerTest, RegistryFileThatCannotBeWrittenLeavesTheOldFile)
{
    auto window = open();
    const std::string before = devices_text();
    // A folder where the registry writes its temporary file.
    std::filesystem::create_directory(std::filesystem::path(devices_file()).replace_extension(".tmp"));
    select(*window, {QStringLiteral("Küche")});
    answer = QStringLiteral("Kochnische");
    // The name is accepted, then saving fails: the error has to reach the user, the file stays
    // byte for byte the same, and no change is reported.
    window->edit_name();
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_TRUE(errors.front().startsWith(QStringLiteral(
        "Hygrowart|Name konnte nicht geändert werden:\nDie Geräteliste konnte nicht gespeichert werden")))
        << errors.front().toStdString();
    EXPECT_EQ(devices_text(), before);
    EXPECT_EQ(changes, 0);
}

TEST_F(DeviceManagerTest, OptimalWidthFitsAndRestoresTheColumns)
{
    auto window = open();
    // The size is fixed before showing, so the widths recorded below belong to a laid-out window
    // with room to spare.
    window->resize(1180, 540);
    window->show();
    QApplication::processEvents();
    QHeaderView* header = window->table()->horizontalHeader();
    std::vector<int> before;
    for (int column = 0; column < header->count(); ++column) {
        before.push_back(header->sectionSize(column));
    }
    auto* toggle = window->findChild<QPushButton*>(QStringLiteral("optimal_width"));
    toggle->click();
    EXPECT_EQ(toggle->text(), QStringLiteral("Breiten zurücksetzen"));
    // The second click restores the widths from before the first, as the label returning to
    // "Optimale Breite" also shows.
    toggle->click();
    EXPECT_EQ(toggle->text(), QStringLiteral("Optimale Breite"));
    for (int column = 0; column < header->count(); ++column) {
        EXPECT_GE(header->sectionSize(column), 85) << column;
        if (column != 0 && column != 3) { // the two stretching columns follow the window
            EXPECT_EQ(header->sectionSize(column), before[static_cast<std::size_t>(column)]) << column;
        }
    }
}

// With the program behind the window: a new name from now on outlives a restart and names the
// readings that follow.
TEST(DeviceManagerApp, RenameFromNowOutlivesARestartAndNamesNewReadings)
{
    using namespace std::chrono;
    // Shared by both runs of the program: whatever the second one knows about the sensor was read
    // from here.
    QTemporaryDir folder;
    // Points the data and configuration folders into the temporary one, so that the test does not
    // touch the user's own files.
    hygrowart::testing::ScopedEnvironment environment;
    environment.set("HYGROWART_DATA_DIR", folder.filePath(QStringLiteral("daten")));
    environment.set("LOCALAPPDATA", folder.filePath(QStringLiteral("lokal")));
    environment.set("XDG_CONFIG_HOME", folder.filePath(QStringLiteral("config")));
    environment.set("XDG_DATA_HOME", folder.filePath(QStringLiteral("share")));
    // Called twice with the same folders, which makes the second program a restart of the first.
    // Each run gets a scanner of its own.
    const auto make_app = [&] {
        AppEnvironment app_environment;
        app_environment.data_folder = folder.filePath(QStringLiteral("daten"));
        app_environment.control_folder = folder.filePath(QStringLiteral("lokal"));
        app_environment.scanner = std::make_shared<hygrowart::testing::ScriptedBleScanner>();
        auto app = std::make_unique<HygrowartApp>(std::move(app_environment));
        // Waits up to 30 seconds for the journal before the program is used. EXPECT is needed
        // here, as a fatal assertion cannot stand in a function that returns a value.
        EXPECT_TRUE(app->wait_for_journal(std::chrono::seconds(30)));
        return app;
    };
    // Feeds one reading as if it had been received, with its time moved against now by the given
    // seconds, and returns the number of readings accepted.
    const auto hear = [](HygrowartApp& app, seconds later) {
        const std::vector<std::uint8_t> payload = {0x00, 0x03, 0x41, 0xc5, 87, 0x00};
        return app.accept_readings(
            {decode_h5075_manufacturer_data(payload, KITCHEN, "GVH5075_000A", system_clock::now() + later, -60)},
            SOURCE_ADVERTISEMENT);
    };
    // The name the live table shows for the sensor.
    const auto shown_name = [](DesktopView& desktop) {
        // With any other number of rows the result is empty, so the comparison fails instead of
        // looking at the wrong sensor.
        const QAbstractItemModel* model = desktop.window().live_table().view()->model();
        const int column = static_cast<int>(*live_column_index("name"));
        return model->rowCount() == 1 ? model->index(0, column).data().toString() : QString();
    };

    {
        // The inner block ends the first run completely: window, view and program are destroyed
        // before the second program opens the same folder.
        auto app = make_app();
        DesktopView desktop(*app);
        app->start(&desktop);
        // Heard a minute ago, so the reading lies before the moment of renaming and belongs to the
        // old name.
        ASSERT_EQ(hear(*app, -60s), 1);
        desktop.window().refresh_live_table();
        ASSERT_EQ(shown_name(desktop), QStringLiteral("GVH5075_000A"));

        UserPrompts prompts;
        prompts.ask_text = [](QWidget*, const QString&, const QString&, const QString&) {
            return std::optional<QString>(QStringLiteral("Bad oben"));
        };
        // "Yes" keeps the history with the sensor, so the new name becomes a second name event of
        // the same identity.
        prompts.ask_yes_no_cancel = [](QWidget*, const QString&, const QString&) { return PromptAnswer::yes; };
        DeviceManager manager(DeviceManagerServices::of(*app, desktop.window(), nullptr), prompts);
        ASSERT_EQ(manager.table()->model()->rowCount(), 1);
        manager.table()->selectRow(0);
        manager.rename_from_now();
        // One line became two: the former name up to now, and "Bad oben" from now on.
        EXPECT_EQ(manager.table()->model()->rowCount(), 2);
        // The live table shows the new name without a call of refresh_live_table(), so the rename
        // has updated it.
        EXPECT_EQ(shown_name(desktop), QStringLiteral("Bad oben"));
        app->quit_app();
    }

    auto app = make_app();
    DesktopView desktop(*app);
    app->start(&desktop);
    const auto identity = app->registry().active_for_address(KITCHEN);
    ASSERT_TRUE(identity);
    // The advertised name and "Bad oben", both read back from the file; the check also covers the
    // call of back() that follows.
    ASSERT_EQ(identity->name_events().size(), 2U);
    EXPECT_EQ(identity->name_events().back().name, "Bad oben");
    EXPECT_EQ(app->settings().get(settings::device_names)[KITCHEN], "Bad oben");
    // Timed 5 seconds ahead of now, so this reading falls after the rename and must be shown under
    // the new name.
    ASSERT_EQ(hear(*app, 5s), 1);
    desktop.window().refresh_live_table();
    EXPECT_EQ(shown_name(desktop), QStringLiteral("Bad oben"));
    app->quit_app();
}

} // namespace

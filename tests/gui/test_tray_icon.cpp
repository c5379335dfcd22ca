/*
 * Checks what the tray icon shows and does, and the wording of the info and help texts. The
 * tooltip tests write identities to a devices.json in a temporary folder, load them into a
 * DeviceRegistry and pair them with a map of latest readings keyed by address. The TrayIcon tests
 * hand in a callback that receives menu commands and two functions that read and write the
 * autostart entry, so local variables play the part of the system. The settings objects work on
 * files in temporary folders.
 */
#include "shell/app_info.h"
#include "shell/app_settings.h"
#include "ui/auxiliary_windows.h"
#include "ui/tray_icon.h"

#include "support/german_locale.h"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>

using namespace hygrowart;
using Json = nlohmann::ordered_json;

namespace {

// The archived flag also decides valid_to, so the two cannot contradict each other. The single
// name event starts together with the period, so the name holds for all of it.
Json identity(const std::string& id, const std::string& address, const std::string& name, bool archived)
{
    return {{"id", id}, {"address", address}, {"ble_name", "GVH5075"}, {"valid_from", "2026-01-01T00:00:00+01:00"},
        {"valid_to", archived ? Json("2026-02-01T00:00:00+01:00") : Json(nullptr)}, {"archived", archived},
        {"name_events", Json::array({{{"from", "2026-01-01T00:00:00+01:00"}, {"name", name}}})}};
}

// A missing humidity becomes JSON null under its usual key. The timestamp is the same for all
// readings, so only the predicate given to the tooltip decides what counts as reachable.
JournalRow reading(const std::string& address, double temperature, std::optional<double> humidity)
{
    return JournalRow::from_json(
        Json {{"timestamp", "2026-08-18T14:00:00+02:00"}, {"address", address}, {"name", "GVH5075"},
            {"temperature_c", temperature}, {"relative_humidity_percent", humidity ? Json(*humidity) : Json(nullptr)}});
}

class Tray : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(_folder.isValid()); }

    DeviceRegistry registry(const std::vector<Json>& identities)
    {
        const std::filesystem::path path = std::filesystem::path(_folder.path().toStdString()) / "devices.json";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the registry reads it.
        std::ofstream(path) << Json {{"schema_version", 1}, {"devices", identities}}.dump(2);
        return DeviceRegistry(path);
    }

    // GoogleTest builds a new fixture for each test, so no devices or settings carry over from one
    // test to the next.
    QTemporaryDir _folder;
};

const auto ALWAYS = [](const JournalRow&) { return true; };

} // namespace

TEST_F(Tray, TooltipListsReachableActiveSensorsByName)
{
    // Under the German locale most users have, printf would write "21,0".
    const hygrowart::testing::ScopedGermanLocale german;
    HYGROWART_REQUIRE_GERMAN_LOCALE(german);
    // Three sensors must drop out, each for its own reason: Keller is archived, Dachboden fails
    // the predicate, and Flur has no entry in the map of readings.
    const DeviceRegistry devices = registry({identity("1", "AA:00:00:00:00:01", "wohnzimmer", false),
        identity("2", "AA:00:00:00:00:02", "Bad", false), identity("3", "AA:00:00:00:00:03", "Keller", true),
        identity("4", "AA:00:00:00:00:04", "Dachboden", false), identity("5", "AA:00:00:00:00:05", "Flur", false)});
    const std::map<std::string, JournalRow> latest = {{"AA:00:00:00:00:01", reading("AA:00:00:00:00:01", 21.04, 48.6)},
        {"AA:00:00:00:00:02", reading("AA:00:00:00:00:02", -1.25, std::nullopt)},
        {"AA:00:00:00:00:03", reading("AA:00:00:00:00:03", 12.0, 70.0)}, // archived: left out
        {"AA:00:00:00:00:04", reading("AA:00:00:00:00:04", 30.0, 30.0)}}; // not reachable below
    const auto reachable = [](const JournalRow& row) { return row.address() != "AA:00:00:00:00:04"; };
    // Bad comes first although wohnzimmer is first in the registry. The values are rounded: 21.04
    // gives 21.0, -1.25 gives -1.2 and 48.6 gives 49, while a missing humidity shows as a dash.
    EXPECT_EQ(tray_tooltip_text(devices, latest, reachable), QStringLiteral("Bad -1.2°C –%\nwohnzimmer 21.0°C 49%"));
    EXPECT_EQ(tray_tooltip_text(devices, {}, ALWAYS), QStringLiteral("Hygrowart\nKeine Geräte erreichbar"));
}

TEST_F(Tray, TooltipIsCutAfter127Characters)
{
    std::vector<Json> identities;
    std::map<std::string, JournalRow> latest;
    // Adding 10 keeps every room number at two digits, so sorting by name matches counting order;
    // "Raum 2" would sort after "Raum 10".
    for (int index = 0; index < 12; ++index) {
        const std::string address = "AA:00:00:00:00:" + std::string(index < 10 ? "0" : "") + std::to_string(index);
        identities.push_back(identity(std::to_string(index), address, "Raum " + std::to_string(index + 10), false));
        latest.emplace(address, reading(address, 20.0 + index, 50.0));
    }
    const DeviceRegistry devices = registry(identities);
    const QString text = tray_tooltip_text(devices, latest, ALWAYS);
    // Each line has 18 characters, so twelve lines and their 11 breaks come to 227. The cut at 127
    // leaves six whole lines with breaks (114) and 13 characters of the seventh, ending at the
    // degree sign.
    ASSERT_EQ(text.size(), 127);
    EXPECT_TRUE(text.startsWith(QStringLiteral("Raum 10 20.0°C 50%\nRaum 11 21.0°C 50%\n")));
    EXPECT_EQ(text,
        (QStringList {QStringLiteral("Raum 10 20.0°C 50%"), QStringLiteral("Raum 11 21.0°C 50%"),
             QStringLiteral("Raum 12 22.0°C 50%"), QStringLiteral("Raum 13 23.0°C 50%"),
             QStringLiteral("Raum 14 24.0°C 50%"), QStringLiteral("Raum 15 25.0°C 50%"),
             QStringLiteral("Raum 16 26.0°C 50%"), QStringLiteral("Raum 17 27.0°C 50%")})
            .join(u'\n')
            .left(127));

    QTemporaryDir folder;
    AppSettings settings(folder.filePath(QStringLiteral("settings.json")), nullptr);
    TrayIcon tray(settings, [](TrayEntry) {}, {[] { return false; }, [](bool) { return true; }});
    EXPECT_EQ(tray.tooltip(), QStringLiteral("Hygrowart"));
    // The text already fills the limit, so the appended words must vanish: set_tooltip cuts by
    // itself and does not rely on its caller.
    tray.set_tooltip(text + QStringLiteral("zu viel"));
    EXPECT_EQ(tray.tooltip(), text);
}

TEST_F(Tray, MenuEntriesPostTheirCommand)
{
    AppSettings settings(_folder.filePath(QStringLiteral("settings.json")), nullptr);
    std::vector<TrayEntry> posted;
    TrayIcon tray(
        settings, [&](TrayEntry entry) { posted.push_back(entry); }, {[] { return false; }, [](bool) { return true; }});
    QStringList labels;
    for (QAction* action : tray.menu()->actions()) {
        labels << (action->isSeparator() ? QStringLiteral("—") : action->text());
        // Autostart is a switch that changes a setting and posts no command, so it is left out
        // here. Of the eleven labels, two separators and this entry drop away, which leaves eight
        // commands in menu order.
        if (!action->isSeparator() && action != tray.autostart_action()) {
            action->trigger();
        }
    }
    EXPECT_EQ(labels,
        (QStringList {QStringLiteral("Messwerte anzeigen"), QStringLiteral("Jetzt aktualisieren"),
            QStringLiteral("Einstellungen…"), QStringLiteral("—"), QStringLiteral("Autostart"), QStringLiteral("Hilfe"),
            QStringLiteral("Info"), QStringLiteral("Update-Center"), QStringLiteral("Protokoll öffnen"),
            QStringLiteral("—"), QStringLiteral("Beenden")}));
    EXPECT_EQ(posted,
        (std::vector<TrayEntry> {TrayEntry::show, TrayEntry::scan_now, TrayEntry::settings, TrayEntry::help,
            TrayEntry::info, TrayEntry::update, TrayEntry::log, TrayEntry::quit}));
    EXPECT_EQ(tray.menu()->defaultAction()->text(), QStringLiteral("Messwerte anzeigen"));
}

TEST_F(Tray, AutostartFollowsTheSystemEvenWhenWritingFails)
{
    AppSettings settings(_folder.filePath(QStringLiteral("settings.json")), nullptr);
    settings.load();
    // These two play the system: entry is the real autostart state, and writable decides whether a
    // change succeeds. The hooks capture them by reference, so the test can alter them while the
    // tray exists.
    bool entry = false;
    bool writable = true;
    TrayIcon tray(settings, [](TrayEntry) {},
        {[&] { return entry; },
            [&](bool enabled) {
                if (writable) {
                    entry = enabled;
                }
                return writable;
            }});
    EXPECT_FALSE(tray.autostart_action()->isChecked());

    tray.autostart_action()->trigger();
    EXPECT_TRUE(entry);
    EXPECT_TRUE(settings.get(settings::autostart));
    EXPECT_TRUE(tray.autostart_action()->isChecked());

    writable = false; // the registry refuses: the setting and the mark keep the real state
    // Qt flips a checkable action before its handlers run, so after the refused change the tray
    // has to set the mark back to the real state.
    tray.autostart_action()->trigger();
    EXPECT_TRUE(settings.get(settings::autostart));
    EXPECT_TRUE(tray.autostart_action()->isChecked());

    // Saved to the file as well.
    AppSettings reread(_folder.filePath(QStringLiteral("settings.json")), nullptr);
    reread.load();
    EXPECT_TRUE(reread.get(settings::autostart));
}

TEST_F(Tray, WithoutANotificationAreaNothingIsAnnouncedOrRemembered)
{
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        GTEST_SKIP() << "this display has a notification area";
    }
    AppSettings settings(_folder.filePath(QStringLiteral("settings.json")), nullptr);
    settings.load();
    TrayIcon tray(settings, [](TrayEntry) {}, {[] { return false; }, [](bool) { return true; }});
    EXPECT_FALSE(tray.ensure_visible());
    tray.announce();
    EXPECT_FALSE(settings.snapshot().contains("tray_notice_version"));
    EXPECT_FALSE(tray.show_notice(QStringLiteral("Neues Govee-Gerät erkannt"), QStringLiteral("Bad (GVH5075)")));
}

TEST(AuxiliaryWindows, InfoNamesVersionMakerAndInstallation)
{
    const QStringList lines = info_text(QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e")).split(u'\n');
    ASSERT_EQ(lines.size(), 9);
    EXPECT_EQ(lines[0], QStringLiteral("Hygrowart"));
    EXPECT_EQ(lines[1], QStringLiteral("Version ") + QString::fromUtf8(APP_VERSION));
    EXPECT_EQ(lines[3], QStringLiteral("Lokaler Bluetooth-Logger für Govee H5075."));
    EXPECT_TRUE(lines[6].startsWith(QStringLiteral("Kontakt: ")));
    EXPECT_TRUE(lines[7].startsWith(QStringLiteral("Webseite: ")));
    EXPECT_EQ(lines[8], QStringLiteral("Installationskennung: 0f8fad5b-d9cb-469f-a165-70867728950e"));
    // The help's headings in their order.
    const QString help = help_text();
    // Starting at -1 allows a heading at position 0. A missing heading gives -1 as well, which is
    // never greater than previous, so it fails too.
    qsizetype previous = -1;
    for (const char* heading : {"Tray-Symbol:", "Tabelle:", "Tabs:", "ESPHome-Proxy:", "Mehrere Windows-PCs:"}) {
        const qsizetype at = help.indexOf(QString::fromUtf8(heading));
        EXPECT_GT(at, previous) << heading;
        previous = at;
    }
}

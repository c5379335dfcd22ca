/*
 * Checks how an import's progress messages become a percentage, a remaining time and an end time,
 * and how its result becomes a closing report. The parsing, duration and summary functions are
 * called directly with fixed inputs. ImportProgress keeps state between calls, so its tests run as
 * ordered sequences in which each expectation depends on the messages and shares given before it.
 * Clock times are passed in rather than read, which keeps the expected texts exact.
 */
#include "shell/import_progress.h"

#include "support/scoped_time_zone.h"

#include <gtest/gtest.h>

using namespace hygrowart;

// Both the leading label and the count must fit: "Quellenindex 3/5" has a count but gives no
// value, and the colons and digits of a BLE address are not a count. A zero total or a number too
// large to hold also gives no value, while a finished or overshot count stops at 99.
TEST(ImportProgress, OnlyTheImportsOwnCountsGiveAPercentage)
{
    const struct {
        const char* message;
        std::optional<int> percentage;
    } cases[] = {
        {"Smartphone 7/14: Küche …", 50},
        {"E-Mail 1/3: Keller …", 33},
        {"E-Mail 3/3: Keller, 1,234 geänderte Minuten", 99},
        {"E-Mail/CSV vorbereiten 20/21: Raum20_export_1.csv", 95},
        {"E-Mail/CSV 1/8: x", 12}, // 12.5 rounds to the even neighbour
        {"E-Mail 3/8: x", 38}, // 37.5 as well
        {"E-Mail  \t2/4", 50},
        {"Smartphone-Sicherung 1/2: iPhone …", std::nullopt},
        {"Quellenindex 3/5: NAME:keller", std::nullopt},
        {"E-Mail-Quellenindex wird aktualisiert …", std::nullopt},
        {"Identitäten verbinden: Keller -> A4:C1:38:12:34:AB", std::nullopt},
        {"E-Mail 1/0: leer", std::nullopt},
        {"E-Mail 99999999999999999999/3: zu groß", std::nullopt},
        {"E-Mail 5/3: mehr als alles", 99},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(import_message_percentage(c.message), c.percentage) << c.message;
    }
}

// At most two units appear, so 3725 s loses its last 5 s and reads "1 h 2 min", while a zero
// second unit stays visible. Halves round to the even second (2.5 to 2, 3.5 to 4), and negative
// durations show as zero.
TEST(ImportProgress, DurationsAreShownInTheirLargestUnits)
{
    const struct {
        double seconds;
        const char* text;
    } cases[] = {{3725, "1 h 2 min"}, {125, "2 min 5 s"}, {59.4, "59 s"}, {2.5, "2 s"}, {3.5, "4 s"}, {-3, "0 s"},
        {60, "1 min 0 s"}, {7200, "2 h 0 min"}};
    for (const auto& c : cases) {
        EXPECT_EQ(import_duration_text(c.seconds), c.text) << c.seconds;
    }
}

TEST(ImportProgress, TheShareNeverGoesBackAndGivesTheRemainingTime)
{
    // The expected end times and "MESZ" hold only in this zone, whatever the machine is set to.
    const hygrowart::testing::ScopedTimeZone zone("Europe/Berlin");
    const auto started = std::chrono::steady_clock::time_point {} + std::chrono::hours(5);
    const Timestamp wall_start {std::chrono::seconds(1'714'560'000)}; // 2024-05-01 12:40:00 MESZ
    ImportProgress progress(started);
    // Moves both clocks by the same amount: the steady one measures elapsed time, the wall one
    // dates the end.
    const auto at = [&](int seconds, const char* message) {
        return progress.update(
            message, started + std::chrono::seconds(seconds), wall_start + std::chrono::seconds(seconds));
    };

    // At 0 % there is no rate to extrapolate from, so both estimates are words.
    EXPECT_EQ(at(0, "E-Mail-/CSV-Import wird vorbereitet …"), "0 % · Restdauer wird ermittelt · Ende wird ermittelt");
    // Remaining time is elapsed × (100 − p) / p: 30 s × 50 / 50 = 30 s, so the end is 12:40:30
    // plus 30 s.
    EXPECT_EQ(at(30, "Smartphone 7/14: Küche …"), "50 % · Restdauer ca. 30 s · Ende ca. 12:41 MESZ");
    // A count that starts again from the beginning keeps the bar where it was.
    EXPECT_EQ(at(40, "E-Mail 1/14: Keller …"), "50 % · Restdauer ca. 40 s · Ende ca. 12:41 MESZ");
    EXPECT_EQ(progress.percentage(), 50);
    // This message carries no percentage, yet the estimate still grows with the elapsed time: 60 s
    // × 50 / 50 = 60 s.
    EXPECT_EQ(at(60, "Quellenindex 1/1: NAME:keller"), "50 % · Restdauer ca. 1 min 0 s · Ende ca. 12:42 MESZ");
    // 90 s × 1 / 99 is about 0.9 s, shown as 1 s; the end, about 12:41:31, is shown without its
    // seconds.
    EXPECT_EQ(at(90, "E-Mail 14/14: Keller, 3 geänderte Minuten"), "99 % · Restdauer ca. 1 s · Ende ca. 12:41 MESZ");
    EXPECT_EQ(progress.percentage(), 99);
}

TEST(ImportProgress, AReportedShareOfTheWorkAloneMovesTheBarAndNeverBack)
{
    const hygrowart::testing::ScopedTimeZone zone("Europe/Berlin");
    const auto started = std::chrono::steady_clock::time_point {} + std::chrono::hours(5);
    const Timestamp wall_start {std::chrono::seconds(1'714'560'000)}; // 2024-05-01 12:40:00 MESZ
    ImportProgress progress(started);
    const auto at = [&](int seconds) {
        return std::pair(started + std::chrono::seconds(seconds), wall_start + std::chrono::seconds(seconds));
    };

    // Returns false because the shown percentage stays at 0, but from here on the counts in
    // messages no longer move the bar.
    EXPECT_FALSE(progress.take_share(0.0)); // the import's start
    // Hashing the last of 21 files is not 95 % of an import whose rows are still ahead.
    EXPECT_EQ(progress.update("E-Mail/CSV vorbereiten 20/21: Raum20_export_1.csv", at(5).first, at(5).second),
        "0 % · Restdauer wird ermittelt · Ende wird ermittelt");
    EXPECT_TRUE(progress.take_share(0.25));
    // 30 s × 75 / 25 = 90 s.
    EXPECT_EQ(progress.detail(at(30).first, at(30).second), "25 % · Restdauer ca. 1 min 30 s · Ende ca. 12:42 MESZ");
    EXPECT_FALSE(progress.take_share(0.2));
    EXPECT_FALSE(progress.take_share(0.254)); // still 25 %
    // The 14/14 would give 99 % by itself; here only the time is estimated anew, 40 s × 75 / 25 =
    // 120 s.
    EXPECT_EQ(progress.update("E-Mail 14/14: Keller, 3 geänderte Minuten", at(40).first, at(40).second),
        "25 % · Restdauer ca. 2 min 0 s · Ende ca. 12:42 MESZ");
    // True because the bar moves from 25 to 99; even a full share stays below 100.
    EXPECT_TRUE(progress.take_share(1.0));
    EXPECT_EQ(progress.percentage(), 99);
}

TEST(ImportSummary, PhoneAndEmailImportsCloseWithTheirLines)
{
    ImportResult phone;
    phone.source = "Smartphone";
    phone.files = 2;
    phone.rows_valid = 1'234'567;
    phone.variants_added = 4'321;
    phone.devices = 3;
    phone.elapsed_seconds = 12.345;
    phone.source_minutes_before = 1'000'000;
    phone.source_minutes_after = 1'200'500;
    // New minutes are the difference of the two totals, 1,200,500 − 1,000,000 = 200,500,
    // independent of the variants added. Counts get German thousands points, but the duration
    // keeps a decimal point.
    EXPECT_EQ(import_summary_text("Smartphone-Import", phone),
        "Smartphone-Import abgeschlossen.\n\n"
        "Bereits gespeicherte Smartphone-Messminuten: 1.000.000\n"
        "Gültige Messwerte im gewählten Backup: 1.234.567\n"
        "Davon neue Messminuten: 200.500\n"
        "Davon neue abweichende Messvarianten: 4.321\n"
        "Smartphone-Messminuten danach: 1.200.500\n"
        "Untersuchte Apple-Geräte-Sicherungen: 2\n"
        "Erkannte Geräteeinträge: 3\n\n"
        "Die Zuordnung erfolgt über BLE-Adresse, nicht über das Apple-Gerät. Daher werden auch Daten eines anderen "
        "iPhone/iPad richtig ergänzt.\n"
        "Dauer: 12.3 s");
    // A backup imported before adds no minutes; a smaller total after never shows as negative.
    phone.source_minutes_after = 999'000;
    EXPECT_NE(import_summary_text("Smartphone-Import", phone).find("Davon neue Messminuten: 0\n"), std::string::npos);

    ImportResult email;
    email.source = "E-Mail";
    email.rows_read = 52'000;
    email.rows_valid = 51'998;
    email.variants_added = 51'998;
    email.devices = 4;
    email.elapsed_seconds = 0.04;
    // The two rejected rows show only as the gap between rows read and rows valid.
    EXPECT_EQ(import_summary_text("E-Mail-/CSV-Import", email),
        "E-Mail-/CSV-Import abgeschlossen.\n\n"
        "Gelesene Zeilen: 52.000\n"
        "Gültige Zeilen: 51.998\n"
        "Bearbeitete neue Varianten: 51.998\n"
        "Geräte: 4\n"
        "Dauer: 0.0 s");
}

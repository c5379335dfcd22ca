#include "shell/cli_tool.h"

#include "database/measurement_database.h"
#include "support/scoped_environment.h"
#include "support/scoped_time_zone.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

namespace hygrowart {
namespace {

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

Outcome cli(const std::vector<std::string>& arguments)
{
    std::ostringstream out;
    std::ostringstream err;
    const int status = run_cli_tool(arguments, out, err);
    return {status, out.str(), err.str()};
}

class CliToolTest : public ::testing::Test {
protected:
    CliToolTest()
    {
        _environment.set("HYGROWART_DATA_DIR", _folder.filePath(QStringLiteral("daten")));
        QDir().mkpath(_folder.filePath(QStringLiteral("daten")));
    }

    std::string path(const char* name) const { return _folder.filePath(QString::fromUtf8(name)).toStdString(); }

    void store_two_rows(const std::string& database_path)
    {
        MeasurementDatabase database(database_path);
        std::vector<JournalRow> rows;
        for (const char* timestamp : {"2024-05-01T12:00:10+02:00", "2024-05-01T12:01:10+02:00"}) {
            rows.push_back(JournalRow::from_json({{"timestamp", timestamp}, {"address", "A4:C1:38:12:34:AB"},
                {"name", "GVH5075_34AB"}, {"temperature_c", 21.5}, {"relative_humidity_percent", 48.0},
                {"battery_percent", 80}, {"rssi_dbm", -70}, {"source", "advertisement"}}));
        }
        database.add_live_rows(rows);
    }

    testing::ScopedTimeZone _zone {"Europe/Berlin"};
    QTemporaryDir _folder;
    testing::ScopedEnvironment _environment;
};

TEST_F(CliToolTest, SummaryOfANamedDatabase)
{
    const std::string database = path("eigene.sqlite3");
    store_two_rows(database);
    const Outcome outcome = cli({"summary", "--database", database});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const auto summary = nlohmann::ordered_json::parse(outcome.out);
    std::vector<std::string> keys;
    for (const auto& item : summary.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys,
        (std::vector<std::string> {"path", "journal_mode", "devices", "variants", "minutes", "events", "bytes", "live",
            "smartphone", "email"}));
    EXPECT_EQ(summary["path"], database);
    EXPECT_EQ(summary["journal_mode"], "delete");
    EXPECT_EQ(summary["devices"], 1);
    EXPECT_EQ(summary["minutes"], 2);
    EXPECT_EQ(summary["live"], 2);
    EXPECT_GT(summary["bytes"].get<std::int64_t>(), 0);
}

TEST_F(CliToolTest, SummaryFollowsTheProgramsSettings)
{
    const std::string database = path("anderswo/messwerte.sqlite3");
    QFile settings(_folder.filePath(QStringLiteral("daten/settings.json")));
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write(nlohmann::json({{"database_path", database}}).dump().c_str());
    settings.close();
    store_two_rows(database);
    const Outcome outcome = cli({"summary"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(nlohmann::json::parse(outcome.out)["path"], database);
}

TEST_F(CliToolTest, WrongUseAndMissingFilesAreExplainedInGerman)
{
    const struct {
        std::vector<std::string> arguments;
        int status;
        const char* error_part;
    } cases[] = {
        {{}, 2, "Befehle:"},
        {{"zaubern"}, 2, "Unbekannter Befehl: zaubern"},
        {{"summary", "--gibt-es-nicht"}, 2, "--gibt-es-nicht"},
        {{"summary", "--database", "/nirgends/keine.sqlite3"}, 1, "gibt es nicht"},
        {{"devices", "--source", "telefon"}, 2, "„telefon“ ist keine Quelle"},
        {{"series"}, 2, "--device fehlt"},
        {{"series", "--device", "x", "--max-points", "viele"}, 2, "„viele“ ist keine ganze Zahl"},
        {{"series", "--device", "x", "--database", "/nirgends/keine.sqlite3"}, 1, "gibt es nicht"},
    };
    for (const auto& c : cases) {
        const Outcome outcome = cli(c.arguments);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_NE(outcome.err.find(c.error_part), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.out, "");
    }
    EXPECT_FALSE(QFile::exists(QStringLiteral("/nirgends/keine.sqlite3")));
    EXPECT_EQ(cli({"summary", "--help"}).status, 0);
}

TEST_F(CliToolTest, DevicesAndSeriesForScripts)
{
    const std::string database = path("eigene.sqlite3");
    store_two_rows(database);

    const Outcome devices = cli({"devices", "--database", database});
    ASSERT_EQ(devices.status, 0) << devices.err;
    const auto list = nlohmann::ordered_json::parse(devices.out);
    ASSERT_EQ(list.size(), 1U);
    EXPECT_EQ(list[0]["ble_address"], "A4:C1:38:12:34:AB");
    EXPECT_EQ(list[0]["first_minute"], 28'575'960);
    EXPECT_FALSE(list[0].contains("minute_count"));
    const std::string key = list[0]["device_key"];
    const auto live = nlohmann::ordered_json::parse(cli({"devices", "--source", "live", "--database", database}).out);
    ASSERT_EQ(live.size(), 1U); // the live ingest keeps the live index
    EXPECT_EQ(live[0]["minute_count"], 2);
    EXPECT_EQ(live[0]["source_last_minute"], 28'575'961);
    EXPECT_EQ(nlohmann::ordered_json::parse(cli({"devices", "--source", "email", "--database", database}).out),
        nlohmann::ordered_json::array());

    const Outcome series = cli({"series", "--device", key, "--database", database});
    ASSERT_EQ(series.status, 0) << series.err;
    EXPECT_EQ(series.out,
        "minute_epoch;local_time;temperature_c;temperature_min_c;temperature_max_c;humidity_percent;"
        "humidity_min_percent;humidity_max_percent;battery_percent;battery_min_percent;battery_max_percent;"
        "rssi_dbm;rssi_min_dbm;rssi_max_dbm;variant_count;measurement_count;bucket_minutes\n"
        "28575960;2024-05-01T12:00:00+02:00;21.5;21.5;21.5;48;48;48;80;80;80;-70;-70;-70;1;1;1\n"
        "28575961;2024-05-01T12:01:00+02:00;21.5;21.5;21.5;48;48;48;80;80;80;-70;-70;-70;1;1;1\n");
    // A request of 15 minutes puts both minutes into one bucket.
    const Outcome coarse = cli({"series", "--device", key, "--bucket-minutes", "15", "--database", database});
    EXPECT_NE(
        coarse.out.find("\n28575960;2024-05-01T12:00:00+02:00;21.5;21.5;21.5;48;48;48;80;80;80;-70;-70;-70;2;2;15\n"),
        std::string::npos)
        << coarse.out;
    // An unknown device has no rows, only the header line.
    EXPECT_EQ(cli({"series", "--device", "gibt-es-nicht", "--database", database}).out.find('\n') + 1,
        cli({"series", "--device", "gibt-es-nicht", "--database", database}).out.size());
}

} // namespace
} // namespace hygrowart

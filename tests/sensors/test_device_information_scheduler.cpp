/*
 * Checks how a sensor is chosen for a background read and how the outcome of that read is stored.
 * A tick passes through three gates: the marker must be free, the sensor must be due in the store,
 * and it must have been heard recently. The chosen address then goes through a reader function,
 * and the result or error is recorded in the store, which plans the next attempt. The marker is
 * started before a read and finished after its outcome, whether or not storing worked. Readers are
 * simulated sensors or lambdas that throw.
 */
#include "sensors/device_information_scheduler.h"

#include "sensors/ble/simulated_gatt_peripheral.h"
#include "support/local_moment_text.h"
#include "support/scoped_time_zone.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace hygrowart;
using hygrowart::testing::moment;
using hygrowart::testing::ScopedTimeZone;
using namespace std::chrono;

namespace {

// Ignores the bound and answers each draw alike. With 0, each plan falls on a midnight, so the
// expected moments follow from the dates alone.
RandBelow always(std::int64_t second)
{
    return [second](std::int64_t) { return second; };
}

// In upper case and in ascending order: the first matches what the code returns for other
// spellings, the second decides who goes first when plans are equal.
const char* const FIRST = "A4:C1:38:00:00:01";
const char* const SECOND = "A4:C1:38:00:00:02";
const char* const THIRD = "A4:C1:38:00:00:03";

struct LogRecord {
    std::string message;
    std::string details;
};

// The order of the members matters. `_folder` and `_now` are declared before `_store`, so the path
// and the clock exist when the store is opened, and the store is destroyed before the folder is
// removed.
class DeviceInformationSchedulerTest : public ::testing::Test {
protected:
    DeviceInformationSchedulerTest()
        : _store(
            std::filesystem::path(_folder.path().toStdString()) / "info.sqlite3", always(0), [this] { return _now; },
            50ms)
    {
    }

    // Last heard `seconds_ago` before now.
    KnownSensor heard(const char* address, double seconds_ago) const
    {
        // The cast turns fractional seconds into the clock's own ticks, which a time_point needs
        // for the subtraction. A larger number means heard longer ago.
        return {address, _now.instant - duration_cast<system_clock::duration>(duration<double>(seconds_ago))};
    }

    DeviceInformationLog logger()
    {
        // Captures `this`, so records land in the fixture's `_log`, and an empty `_log` means that
        // nothing was reported.
        return [this](const std::string& message, const std::string& details) { _log.push_back({message, details}); };
    }

    ScopedTimeZone _berlin {"Europe/Berlin"};
    QTemporaryDir _folder;
    LocalMoment _now = moment("2026-08-18T21:00:00+02:00");
    DeviceInformationDatabase _store;
    DeviceInformationReadMarker _marker;
    std::vector<LogRecord> _log;
};

} // namespace

TEST(DeviceInformationReadMarker, OneReadAtATime)
{
    DeviceInformationReadMarker marker;
    EXPECT_FALSE(marker.in_flight());
    // The address is trimmed and put in upper case when the marker is set, which is why it
    // compares equal to FIRST.
    EXPECT_TRUE(marker.try_start(" a4:c1:38:00:00:01"));
    EXPECT_EQ(marker.address(), std::optional<std::string>(FIRST));
    // A refused start leaves the running read's address in place.
    EXPECT_FALSE(marker.try_start(SECOND));
    EXPECT_EQ(marker.address(), std::optional<std::string>(FIRST));
    marker.finish();
    EXPECT_FALSE(marker.in_flight());
    EXPECT_TRUE(marker.try_start(SECOND));
}

TEST(DeviceInformationReachability, AtMostTheSettingsSecondsOldOrFromTheFuture)
{
    const Timestamp now = sys_days {2026y / August / 18} + 19h;
    // The limit is inclusive: 150 s still counts and 151 s does not. A moment ahead of now counts
    // as heard, so a clock set back does not hide a sensor, while a missing moment never counts.
    EXPECT_TRUE(heard_recently(now - 150s, now, 150.0));
    EXPECT_FALSE(heard_recently(now - 151s, now, 150.0));
    EXPECT_TRUE(heard_recently(now + 30s, now, 150.0));
    EXPECT_TRUE(heard_recently(now - 299s, now, 300.0));
    EXPECT_FALSE(heard_recently(std::nullopt, now, 150.0));
}

TEST_F(DeviceInformationSchedulerTest, TheTickReadsTheSensorDueLongestAmongThoseHeardNow)
{
    // A failure plans the next day at the drawn second, here 00:00, so the failure of the 16th is
    // due from the 17th. The ticks below change neither the plans nor the marker: FIRST is chosen
    // twice, and try_start still succeeds afterwards.
    _store.record_failure(FIRST, "x", moment("2026-08-16T10:00:00+02:00")); // due since the 17th
    _store.record_failure(SECOND, "x", moment("2026-08-17T10:00:00+02:00")); // due since the 18th
    _store.record_failure(THIRD, "x", moment("2026-08-17T10:00:00+02:00")); // due since the 18th

    // The one due longest is read first.
    EXPECT_EQ(
        device_information_to_read(_marker, _store, {heard(THIRD, 5), heard(SECOND, 5), heard(FIRST, 5)}, _now, 150.0),
        std::optional<std::string>(FIRST));
    // Not heard for 151 s: it stays due, and the next due one that is heard goes first; equal
    // plans go by address.
    EXPECT_EQ(device_information_to_read(
                  _marker, _store, {heard(FIRST, 151), heard(THIRD, 5), heard(SECOND, 150)}, _now, 150.0),
        std::optional<std::string>(SECOND));
    // Heard again (under its address in another case, the newest row counting): read at once.
    EXPECT_EQ(device_information_to_read(
                  _marker, _store, {heard(FIRST, 400), heard("a4:c1:38:00:00:01", 10), heard(SECOND, 5)}, _now, 150.0),
        std::optional<std::string>(FIRST));
    // A row without a readable moment is not heard now.
    EXPECT_EQ(device_information_to_read(_marker, _store, {{FIRST, std::nullopt}}, _now, 150.0), std::nullopt);
    // Nothing is read while a read is in flight.
    ASSERT_TRUE(_marker.try_start(THIRD));
    // FIRST is due and was heard 5 s ago, so the marker alone causes the empty answer.
    EXPECT_EQ(device_information_to_read(_marker, _store, {heard(FIRST, 5)}, _now, 150.0), std::nullopt);
}

TEST_F(DeviceInformationSchedulerTest, SensorsEnterThePlanAtTheirFirstTickWithoutAReadInFlight)
{
    // One sensor heard now, one row with a blank address that must be skipped, and one last heard
    // 500 s ago, beyond the limit of 150 s.
    const std::vector<KnownSensor> known = {heard(FIRST, 5), {"  ", _now.instant}, heard(SECOND, 500)};
    ASSERT_TRUE(_marker.try_start(THIRD));
    // The result is ignored because the side effect is what counts: with a read in flight the tick
    // returns before it plans new sensors.
    device_information_to_read(_marker, _store, known, _now, 150.0);
    EXPECT_FALSE(_store.schedule(FIRST).has_value());
    _marker.finish();

    // With zeros the first plan is tomorrow at midnight: planned, but not due yet.
    EXPECT_EQ(device_information_to_read(_marker, _store, known, _now, 150.0), std::nullopt);
    EXPECT_EQ(_store.schedule(FIRST)->next_attempt_at, "2026-08-19T00:00:00+02:00");
    // SECOND is planned although it was not heard recently. Being heard decides who is read, not
    // who enters the plan.
    EXPECT_EQ(_store.schedule(SECOND)->next_attempt_at, "2026-08-19T00:00:00+02:00");
    EXPECT_EQ(device_information_to_read(_marker, _store, known, moment("2026-08-19T00:00:00+02:00"), 150.0),
        std::nullopt); // both are due then, but the newest rows are from the evening before
    const LocalMoment midnight = moment("2026-08-19T00:00:00+02:00");
    // The same plan with a row one second old is enough for a read. At midnight the earlier rows
    // were more than three hours old.
    EXPECT_EQ(device_information_to_read(_marker, _store, {{SECOND, midnight.instant - 1s}}, midnight, 150.0),
        std::optional<std::string>(SECOND));
}

TEST_F(DeviceInformationSchedulerTest, AReadFromTheSimulatedSensorIsStoredAndPlannedAWeekAhead)
{
    // The simulation and the reader both get 19:00 UTC, the same instant as `_now`, so the moments
    // in the record and in the plan agree.
    SimulatedGattCentral central(1, SimulatedTime::virtual_clock, [] { return sys_days {2026y / August / 18} + 19h; });
    const std::string address = central.sensors().at(0).address;
    const DeviceInformationReader reader = [&](const std::string& wanted) {
        return read_device_information(central, wanted, 10.0, {}, [] { return sys_days {2026y / August / 18} + 19h; });
    };

    const DeviceInformationOutcome outcome
        = read_and_record_device_information(address, reader, _store, _now, logger());

    ASSERT_TRUE(outcome.result.has_value());
    EXPECT_FALSE(outcome.error.has_value());
    ASSERT_TRUE(outcome.next_attempt.has_value());
    // 18 August plus seven days, at the drawn second 0.
    EXPECT_EQ(moment_text(*outcome.next_attempt), "2026-08-25T00:00:00+02:00");
    const std::optional<DeviceInformationAttempt> stored = _store.latest_success(address);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->ble_name, central.sensors().at(0).name);
    ASSERT_TRUE(stored->payload.has_value());
    // The stored JSON has to turn back into the very record the caller received, so nothing is
    // lost on the way through the database.
    EXPECT_EQ(device_information_from_json(*stored->payload), *outcome.result);
    EXPECT_EQ(outcome.result->standard_fields.at("Modellnummer"), "H5075");
    EXPECT_TRUE(_log.empty());

    // The sensor refusing the connection is an ordinary failed attempt, retried the next day.
    SimulatedGattBehaviour refusing;
    refusing.refuses_connection = true;
    central.set_behaviour(address, refusing);
    const DeviceInformationOutcome failed = read_and_record_device_information(address, reader, _store, _now, logger());
    EXPECT_FALSE(failed.result.has_value());
    EXPECT_EQ(failed.error, "GATT-Verbindung oder Lesezugriff fehlgeschlagen: Das Gerät hat die Verbindung abgelehnt.");
    // The failure replaces the plan made by the success: the next attempt moves from the 25th
    // forward to the 19th.
    EXPECT_EQ(moment_text(failed.next_attempt.value()), "2026-08-19T00:00:00+02:00");
    EXPECT_EQ(_store.schedule(address)->last_error, *failed.error);
    // The failed read leaves the moment of the last success in place.
    EXPECT_EQ(_store.schedule(address)->last_success_at, "2026-08-18T21:00:00+02:00");
    EXPECT_TRUE(_log.empty());
}

TEST_F(DeviceInformationSchedulerTest, EveryFailureEndsInAnOutcomeAlsoWhenTheStoreCannotBeWritten)
{
    // The readers throw three kinds of error. The time-out and the BleError are expected and only
    // recorded; the std::logic_error stands for an unexpected one, which is also logged.
    const DeviceInformationReader scan_timeout = [](const std::string&) -> DeviceInformation {
        throw DeviceInfoTimeoutError("Die Bluetooth-Suche hat nicht innerhalb von 15 Sekunden geendet.");
    };
    const DeviceInformationReader no_adapter
        = [](const std::string&) -> DeviceInformation { throw BleError("Kein Bluetooth-Adapter gefunden."); };
    const DeviceInformationReader broken
        = [](const std::string&) -> DeviceInformation { throw std::logic_error("kaputt"); };
    const DeviceInformationReader works = [](const std::string& address) {
        DeviceInformation information;
        information.address = address;
        information.ble_name = "GVH5075_0001";
        return information;
    };

    EXPECT_EQ(read_and_record_device_information(FIRST, scan_timeout, _store, _now, logger()).error,
        "Die Bluetooth-Suche hat nicht innerhalb von 15 Sekunden geendet.");
    EXPECT_EQ(read_and_record_device_information(FIRST, no_adapter, _store, _now, logger()).error,
        "Kein Bluetooth-Adapter gefunden.");
    EXPECT_TRUE(_log.empty());
    // An unexpected error is logged and recorded like the others.
    EXPECT_EQ(read_and_record_device_information(FIRST, broken, _store, _now, logger()).error, "kaputt");
    ASSERT_EQ(_log.size(), 1U);
    EXPECT_EQ(_log[0].message, "Geräteinformationen konnten nicht gelesen werden");
    EXPECT_EQ(_log[0].details, "kaputt");
    // Each of the three failures became an attempt, the unexpected one included. The checks
    // further down compare against this count.
    EXPECT_EQ(_store.attempts(FIRST).size(), 3U);

    // A read cut short because the program ends is no attempt of the sensor: nothing recorded.
    std::stop_source ending;
    // The stop is requested during the read, so the token has to be looked at after the reader has
    // thrown; a check beforehand would miss it.
    const DeviceInformationReader stopped = [&](const std::string&) -> DeviceInformation {
        ending.request_stop();
        throw DeviceInfoError("Das Lesen der Geräteinformationen wurde abgebrochen.");
    };
    const std::optional<DeviceInformationSchedule> plan_before = _store.schedule(FIRST);
    const DeviceInformationOutcome cut_short
        = read_and_record_device_information(FIRST, stopped, _store, _now, logger(), ending.get_token());
    EXPECT_TRUE(cut_short.error.has_value());
    EXPECT_FALSE(cut_short.next_attempt.has_value());
    EXPECT_EQ(_store.attempts(FIRST).size(), 3U);
    // The whole plan is compared, so neither the next moment nor the last error may have changed.
    EXPECT_EQ(_store.schedule(FIRST), plan_before);

    // The store is locked longer than its busy time-out: the outcome still comes, without a
    // planned moment and with the store's error, so the marker is cleared and the read is not lost
    // silently.
    _log.clear();
    ASSERT_TRUE(_marker.try_start(FIRST));
    SqliteConnection other((std::filesystem::path(_folder.path().toStdString()) / "info.sqlite3").string(), {});
    // The store's time-out is 50 ms, so both calls below fail while this lock is held. The
    // rollback has to come before the store is queried again.
    other.execute("BEGIN EXCLUSIVE");
    const DeviceInformationOutcome unstored = read_and_record_device_information(FIRST, works, _store, _now, logger());
    const DeviceInformationOutcome unstored_failure
        = read_and_record_device_information(FIRST, no_adapter, _store, _now, logger());
    other.execute("ROLLBACK");

    // The data that was read is still handed over; only storing it failed. Here the outcome holds
    // a result and an error at once.
    ASSERT_TRUE(unstored.result.has_value());
    EXPECT_FALSE(unstored.next_attempt.has_value());
    ASSERT_TRUE(unstored.error.has_value());
    // rfind with position 0 finds the text only at the very start, so this checks a prefix; the
    // rest comes from the store.
    EXPECT_EQ(unstored.error->rfind("Geräteinformationen konnten nicht gespeichert werden: ", 0), 0U)
        << *unstored.error;
    EXPECT_NE(unstored.error->find("gesperrt"), std::string::npos) << *unstored.error;
    EXPECT_FALSE(unstored_failure.next_attempt.has_value());
    // When the read and the storing both fail, both texts are kept, the read's first, separated by
    // a line break.
    EXPECT_EQ(unstored_failure.error->rfind("Kein Bluetooth-Adapter gefunden.\nGeräteinformationen konnten", 0), 0U)
        << *unstored_failure.error;
    // One record per failed storing. The missing adapter adds none of its own, as it is an
    // ordinary failure.
    ASSERT_EQ(_log.size(), 2U);
    EXPECT_EQ(_log[0].message, "Geräteinformationen A4:C1:38:00:00:01 konnten nicht gespeichert werden");

    // What the main thread does with the outcome: the marker is free for the next read.
    _marker.finish();
    EXPECT_TRUE(_marker.try_start(SECOND));
    EXPECT_EQ(_store.attempts(FIRST).size(), 3U);
}

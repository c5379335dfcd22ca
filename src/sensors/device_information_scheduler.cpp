/*
 * Picks the sensor whose device information is read next and turns one read into a stored outcome.
 * The choice merges the known sensors by normalised address, lets the store plan and rank them,
 * and takes the first one heard recently. The job calls the given reader, turns its exceptions
 * into error texts and records success or failure, which yields the next planned moment. The
 * choice only looks at the marker; the caller has to start and finish it around the job.
 */
#include "sensors/device_information_scheduler.h"

#include <map>

namespace hygrowart {

namespace {

const char* const READ_FAILED_LOG = "Geräteinformationen konnten nicht gelesen werden";
const char* const STORE_FAILED = "Geräteinformationen konnten nicht gespeichert werden: ";

} // namespace

bool heard_recently(std::optional<Timestamp> newest_at, Timestamp now, double reachable_seconds)
{
    if (!newest_at) {
        return false;
    }
    // The limit itself still counts: with reachable_seconds 300, an age of 300 s is true and 300.5
    // s is false.
    return std::chrono::duration<double>(now - *newest_at).count() <= reachable_seconds;
}

bool DeviceInformationReadMarker::try_start(std::string_view address)
{
    // A refused start leaves the address of the running read untouched.
    if (_address) {
        return false;
    }
    _address = DeviceInformationDatabase::normalize_address(address);
    return true;
}

void DeviceInformationReadMarker::finish()
{
    _address.reset();
}

std::optional<std::string> device_information_to_read(const DeviceInformationReadMarker& marker,
    DeviceInformationDatabase& store, const std::vector<KnownSensor>& known, const LocalMoment& now,
    double reachable_seconds)
{
    if (marker.in_flight()) {
        return std::nullopt;
    }
    // The newest moment per address, whatever case the address was written in.
    std::map<std::string, std::optional<Timestamp>> newest;
    for (const KnownSensor& sensor : known) {
        const std::string address = DeviceInformationDatabase::normalize_address(sensor.address);
        if (address.empty()) {
            continue;
        }
        // The entry is made even when the sensor has no moment, so that it still reaches the store
        // and gets a plan.
        std::optional<Timestamp>& kept = newest[address];
        if (sensor.newest_at && (!kept || *kept < *sensor.newest_at)) {
            kept = sensor.newest_at;
        }
    }
    std::vector<std::string> addresses;
    addresses.reserve(newest.size());
    for (const auto& [address, moment] : newest) {
        addresses.push_back(address);
    }
    // The store returns the longest due first, so the first one heard is the answer. Those not
    // heard are passed over and stay due for a later tick.
    for (const std::string& address : store.due_addresses(addresses, now)) {
        if (heard_recently(newest.at(address), now.instant, reachable_seconds)) {
            return address;
        }
    }
    return std::nullopt;
}

DeviceInformationOutcome read_and_record_device_information(const std::string& address,
    const DeviceInformationReader& read, DeviceInformationDatabase& store, const LocalMoment& attempted,
    const DeviceInformationLog& log, const std::stop_token& stop)
{
    DeviceInformationOutcome outcome;
    outcome.address = DeviceInformationDatabase::normalize_address(address);
    try {
        outcome.result = read(outcome.address);
    } catch (const DeviceInfoError& error) {
        outcome.error = error.what(); // also the scan's time-out
    } catch (const BleError& error) {
        outcome.error = error.what();
    } catch (const std::exception& error) {
        // Failures outside the two error types above are also logged; those two travel in the
        // outcome alone.
        log(READ_FAILED_LOG, error.what());
        outcome.error = error.what();
    } catch (...) {
        log(READ_FAILED_LOG, "unbekannter Fehler");
        outcome.error = "Unbekannter Fehler beim Lesen der Geräteinformationen.";
    }

    // Only a read without a result is dropped on a stop; one that still finished is stored.
    if (!outcome.result && stop.stop_requested()) {
        return outcome;
    }
    try {
        if (outcome.result) {
            outcome.next_attempt
                = store.record_success(outcome.address, device_information_json(*outcome.result), attempted);
        } else {
            outcome.next_attempt = store.record_failure(outcome.address, outcome.error.value_or(""), attempted);
        }
    } catch (const std::exception& error) {
        log("Geräteinformationen " + outcome.address + " konnten nicht gespeichert werden", error.what());
        const std::string stored_error = STORE_FAILED + std::string(error.what());
        // The store's error goes on a line after the read's, so neither hides the other.
        outcome.error = outcome.error ? *outcome.error + "\n" + stored_error : stored_error;
    }
    return outcome;
}

} // namespace hygrowart

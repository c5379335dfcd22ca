/*
 * Takes in new sensor readings, live or downloaded from a sensor's memory, and passes each batch
 * on in a fixed order: sort out repeats, write the journal, hand over to the sinks, then update
 * the device registry and the state in memory. The journal decides: if it refuses a batch, the
 * store still gets the rows, but the seen identifiers, the newest rows and _all_rows stay
 * unchanged, so the same readings count as new when they are delivered again. Every change of
 * _all_rows made here happens under _all_rows_append_lock.
 */
#include "shell/reading_intake.h"

#include "common/ascii_text.h"
#include "shell/database_writes.h"

#include <QLoggingCategory>
#include <QString>

#include <algorithm>
#include <set>

Q_LOGGING_CATEGORY(lcIntake, "Hygrowart.Intake")

namespace hygrowart {
namespace {

// The name a sensor advertises. A row read from a sensor's memory names only the model ("H5075"),
// which must not replace it, as the store does not take it either.
std::string_view advertised_name(const JournalRow& row)
{
    // The result is a view and must not outlive the row. Empty means that the row has no
    // advertised name to offer to ensure_active().
    return row.source() == SOURCE_DEVICE_HISTORY ? std::string_view() : std::string_view(row.name());
}

} // namespace

ReadingIntake::ReadingIntake(
    HistoryStore& journal, DeviceRegistry& registry, std::string session_id, Sinks sinks, std::size_t recent_arrivals)
    : _journal(journal),
      _registry(registry),
      _session_id(std::move(session_id)),
      _sinks(std::move(sinks)),
      _seen_measurement_ids(recent_arrivals)
{
}

// Marks measurements as already known, so that accept() and accept_downloaded() do not write them
// to the journal again. It therefore has to run before such readings come in.
void ReadingIntake::take_recent_measurement_keys(std::span<const MeasurementIdSet::Key> keys)
{
    for (const MeasurementIdSet::Key& key : keys) {
        _seen_measurement_ids.insert_key(key);
    }
}

void ReadingIntake::take_earlier_newest(std::span<const JournalRow> rows)
{
    for (const JournalRow& row : rows) {
        const std::string address = ascii_upper(row.address());
        const auto held = _latest.find(address);
        if (held == _latest.end()) {
            _latest.emplace(address, row);
        } else if (held->second.instant_less(row)) {
            held->second = row;
        }
    }
}

void ReadingIntake::drop_oldest_rows(std::size_t count)
{
    const std::lock_guard lock(_all_rows_append_lock);
    // A count above the number of rows held empties the list instead of running past its end.
    _all_rows.erase(
        _all_rows.begin(), _all_rows.begin() + static_cast<std::ptrdiff_t>(std::min(count, _all_rows.size())));
}

IntakeOutcome ReadingIntake::accept(
    const std::vector<H5075Reading>& readings, std::string_view source, std::string_view proxy_host)
{
    IntakeOutcome outcome;
    std::vector<JournalRow> new_rows;
    std::vector<JournalRow> repeats;
    MeasurementIdSet in_this_batch;
    for (const H5075Reading& reading : readings) {
        JournalRow row = JournalRow::from_reading(reading, source, _session_id, proxy_host);
        // The second set finds repeats inside the batch, as _seen_measurement_ids is filled only
        // once the journal has the rows. With B already known, a batch A, A, B gives one new row
        // and two repeats.
        if (_seen_measurement_ids.contains(row.measurement_id()) || !in_this_batch.insert(row.measurement_id())) {
            repeats.push_back(std::move(row));
            continue;
        }
        new_rows.push_back(std::move(row));
    }

    bool journalled = true;
    std::optional<JournalSpan> span;
    if (!new_rows.empty()) {
        try {
            JournalSpan written;
            _journal.append_rows(new_rows, &written);
            // Set only after the write returned, so the store gets no journal position for rows
            // the journal refused.
            span = written;
            if (_sinks.journalled) {
                _sinks.journalled(new_rows, written);
            }
        } catch (const std::exception& error) {
            journalled = false;
            outcome.error = QStringLiteral("%1 Messwerte konnten nicht ins Journal geschrieben werden: %2")
                                .arg(new_rows.size())
                                .arg(QString::fromUtf8(error.what()))
                                .toStdString();
            qCCritical(lcIntake).noquote() << QStringLiteral("Stapel von %1 mit %2 neuen Messwerten nicht übernommen:")
                                                  .arg(QString::fromUtf8(source.data(), qsizetype(source.size())))
                                                  .arg(new_rows.size())
                                           << error.what();
        }
    }

    // The database and the forwarders get the batch even when the journal refused it: whatever
    // store still works keeps the readings. The database gets the repeats too, so it learns every
    // delivery path; the forwarders only what is new here (the others have had the repeats).
    if (!new_rows.empty() && _sinks.forward) {
        _sinks.forward(new_rows, source);
    }
    // Copied because the new rows are still needed below. Of five readings with two repeats, the
    // forwarders get three and the store five, the new ones first.
    std::vector<JournalRow> outgoing = new_rows;
    outgoing.insert(outgoing.end(), repeats.begin(), repeats.end());
    if (!outgoing.empty() && _sinks.store) {
        _sinks.store(std::move(outgoing), transport_source_ref(source, proxy_host), span);
    }
    // Leaves before the identifiers are marked as seen; otherwise a later delivery would count as
    // a repeat and never reach the journal.
    if (!journalled) {
        return outcome;
    }

    std::string registry_error;
    std::vector<JournalRow> accepted_rows;
    std::map<std::string, std::string> accepted_names;
    // One write of the device list for all sensors the batch is the first of.
    DeviceRegistry::SaveOnce registry_saves(_registry);
    for (JournalRow& row : new_rows) {
        _seen_measurement_ids.insert(row.measurement_id());
        const std::string address = ascii_upper(row.address());
        const auto identities = _registry.identities(true);
        // Has to be found out before ensure_active(), which may create the identity. The list is
        // fetched again for every row, so a second row of the same new sensor finds the identity
        // made for the first.
        const bool new_address = std::none_of(identities.begin(), identities.end(),
            [&](const DeviceIdentity& identity) { return ascii_upper(identity.address()) == address; });
        // The reading is safe in the journal; an identity that cannot be saved now is made again
        // from the journal at the next start.
        std::string name;
        try {
            const DeviceIdentity identity
                = _registry.ensure_active(address, advertised_name(row), row.timestamp_text());
            name = _registry.display_name(identity, row.timestamp_text());
            // Each name is listed once, in order of first appearance: rows from sensors A, B and A
            // give two names.
            if (!name.empty()
                && std::find(outcome.device_names.begin(), outcome.device_names.end(), name)
                    == outcome.device_names.end()) {
                outcome.device_names.push_back(name);
            }
        } catch (const std::exception& error) {
            // Only the first failure is logged and reported, so one unwritable list does not fill
            // the log row by row. The row itself goes on with an empty name.
            if (registry_error.empty()) {
                registry_error = error.what();
                qCCritical(lcIntake).noquote() << "Geräteliste beim Übernehmen nicht gespeichert:" << error.what();
            }
        }
        // Takes the place without comparing moments: within a batch, the last row of an address
        // stays.
        _latest.insert_or_assign(address, row);
        if (new_address && _sinks.new_device) {
            _sinks.new_device(row);
        }
        if (_sinks.accepted) {
            _sinks.accepted(row, name);
        }
        if (_sinks.accepted_batch) {
            // Copied here because the row is moved into _all_rows below. The names are keyed by
            // the address as the row spells it, not by the upper-case form.
            accepted_rows.push_back(row);
            accepted_names[row.address()] = name;
        }
        // Taken after the sinks have been called and released at the end of each pass, so none of
        // them runs while the lock is held.
        const std::lock_guard lock(_all_rows_append_lock);
        _all_rows.push_back(std::move(row));
        ++outcome.accepted;
    }
    try {
        registry_saves.finish();
    } catch (const std::exception& error) {
        if (registry_error.empty()) {
            registry_error = error.what();
            qCCritical(lcIntake).noquote() << "Geräteliste beim Übernehmen nicht gespeichert:" << error.what();
        }
    }
    if (!registry_error.empty()) {
        outcome.error = "Die Geräteliste konnte nicht gespeichert werden: " + registry_error;
    }
    // Called once per batch, when all its rows are in _all_rows and the attempt to save the device
    // list is over.
    if (_sinks.accepted_batch && !accepted_rows.empty()) {
        _sinks.accepted_batch(accepted_rows, accepted_names);
    }
    return outcome;
}

// Works like accept() for rows read from a sensor's memory, but calls neither the forwarding sink
// nor those for new devices and accepted rows. Repeats need no list of their own, since the store
// gets the whole input.
IntakeOutcome ReadingIntake::accept_downloaded(const std::vector<JournalRow>& rows)
{
    IntakeOutcome outcome;
    std::vector<JournalRow> new_rows;
    MeasurementIdSet in_this_batch;
    for (const JournalRow& row : rows) {
        if (!_seen_measurement_ids.contains(row.measurement_id()) && in_this_batch.insert(row.measurement_id())) {
            new_rows.push_back(row);
        }
    }
    bool journalled = true;
    std::optional<JournalSpan> span;
    if (!new_rows.empty()) {
        try {
            JournalSpan written;
            _journal.append_rows(new_rows, &written);
            span = written;
            if (_sinks.journalled) {
                _sinks.journalled(new_rows, written);
            }
        } catch (const std::exception& error) {
            journalled = false;
            outcome.error = QStringLiteral("%1 Datensätze aus dem Gerätespeicher konnten nicht ins Journal "
                                           "geschrieben werden: %2")
                                .arg(new_rows.size())
                                .arg(QString::fromUtf8(error.what()))
                                .toStdString();
        }
    }
    // The store gets every row, also repeats (a receipt more) and rows the journal refused.
    if (!rows.empty() && _sinks.store) {
        _sinks.store(rows, std::string(SOURCE_DEVICE_HISTORY), span);
    }
    if (!journalled) {
        return outcome;
    }

    // The pointers lead into new_rows, which must therefore stay unchanged until the registry loop
    // is done; its rows are moved away only at the very end.
    std::map<std::string, const JournalRow*> newest_by_address;
    for (const JournalRow& row : new_rows) {
        _seen_measurement_ids.insert(row.measurement_id());
        // A reference to the map's pointer, which starts as null for a new address, so the
        // assignment below updates the map itself. Timestamps are compared as text, which needs a
        // uniform notation; of equal ones the later row wins.
        const JournalRow*& newest = newest_by_address[ascii_upper(row.address())];
        if (newest == nullptr || newest->timestamp_text() <= row.timestamp_text()) {
            newest = &row;
        }
    }
    DeviceRegistry::SaveOnce registry_saves(_registry);
    // One call per address is enough, made with its newest row, however many rows were downloaded.
    for (const auto& [address, newest] : newest_by_address) {
        try {
            _registry.ensure_active(address, advertised_name(*newest), newest->timestamp_text());
        } catch (const std::exception& error) {
            // The rows are in the journal; the identity is made from it at the next start.
            outcome.error = std::string("Die Geräteliste konnte nicht gespeichert werden: ") + error.what();
        }
        const auto known = _latest.find(address);
        // A live row newer than the download stays: if the memory ends at 12:00 and a reading from
        // 12:03 is held, that reading remains the latest.
        if (known == _latest.end() || known->second.timestamp_text() <= newest->timestamp_text()) {
            _latest.insert_or_assign(address, *newest);
        }
    }
    try {
        registry_saves.finish();
    } catch (const std::exception& error) {
        outcome.error = std::string("Die Geräteliste konnte nicht gespeichert werden: ") + error.what();
    }
    // Counts new rows only: of 1440 downloaded rows with 1000 already known, 440 are accepted.
    outcome.accepted = static_cast<int>(new_rows.size());
    const std::lock_guard lock(_all_rows_append_lock);
    // Appended as one block at the end, so _all_rows follows the order of arrival, and downloaded
    // rows may be older than those before them.
    _all_rows.insert(
        _all_rows.end(), std::make_move_iterator(new_rows.begin()), std::make_move_iterator(new_rows.end()));
    return outcome;
}

} // namespace hygrowart

#pragma once

// The intake: every reading of every road (local scan, ESPHome proxy, other computers over HTTP
// or the shared folder) goes through here on the main thread. It drops repeats by their
// measurement identifier, journals the new readings, keeps the sensors' identities current and
// hands each batch on to the measurement database and the forwarders.
//
// A reading counts as seen only once it is in the journal: when the journal cannot be written,
// the batch is reported as failed and taken again when it is delivered again.

#include "identities/device_registry.h"
#include "identities/history_store.h"
#include "identities/journal_row.h"
#include "identities/measurement_id_set.h"
#include "sensors/govee_protocol.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hygrowart {

struct IntakeOutcome {
    // Readings new to the program, now journalled.
    int accepted = 0;
    // The accepted devices' display names at their readings' moments, each once, in order of
    // first acceptance; empty names left out.
    std::vector<std::string> device_names;
    // German; empty when the whole batch went through. Set when the journal refused the batch
    // (then nothing was accepted) or when the device list could not be saved.
    std::string error;
};

class ReadingIntake {
public:
    struct Sinks {
        // The batch's rows for the measurement database, with the source reference and, when the
        // batch's new rows were journalled, where their lines are.
        std::function<void(std::vector<JournalRow> rows, std::string source_ref, std::optional<JournalSpan> journalled)>
            store;
        // The rows the batch added to the journal, in journal order, and where their lines are.
        std::function<void(const std::vector<JournalRow>& rows, const JournalSpan& lines)> journalled;
        // The batch's rows for the forwarders, which decide by the source what they take.
        std::function<void(const std::vector<JournalRow>& rows, std::string_view source)> forward;
        // The first reading of an address no identity has ever had.
        std::function<void(const JournalRow& row)> new_device;
        // Every newly journalled reading, in batch order, with its identity's display name at
        // the reading's moment (empty when the device list could not be asked).
        std::function<void(const JournalRow& row, const std::string& display_name)> accepted;
        // Once per batch, the newly journalled readings together, with the display names of their
        // addresses (as the rows write them) at the readings' moments.
        std::function<void(const std::vector<JournalRow>& rows, const std::map<std::string, std::string>& names)>
            accepted_batch;
    };

    // `recent_arrivals`: how many arrivals at least are recognised when delivered again (the
    // default keeps 131,072, nine days of ten sensors heard once a minute).
    ReadingIntake(HistoryStore& journal, DeviceRegistry& registry, std::string session_id, Sinks sinks,
        std::size_t recent_arrivals = std::size_t {1} << 17);
    ReadingIntake(const ReadingIntake&) = delete;
    ReadingIntake& operator=(const ReadingIntake&) = delete;

    // The identifiers of the rows journalled last before this run (HistoryStore::
    // recent_measurement_keys), oldest first; called before the first batch. A batch delivered
    // again is recognised when its first delivery is among the recent arrivals the intake keeps
    // (RecentMeasurementIds); an older repeat is journalled once more, and the store, whose
    // variants are unique, only counts a receipt more.
    void take_recent_measurement_keys(std::span<const MeasurementIdSet::Key> keys);
    // The newest journalled row of addresses (from the journal's index): each becomes the address's
    // newest row unless this run has a newer one.
    void take_earlier_newest(std::span<const JournalRow> rows);

    // Takes one batch of one road. Main thread only.
    IntakeOutcome accept(
        const std::vector<H5075Reading>& readings, std::string_view source, std::string_view proxy_host = {});

    // Takes the rows read from a sensor's memory (source `device_history`). They are journalled
    // and stored like a live road's readings, but they are no live sightings: no forwarding, no
    // airing watch, no new-device notice. The newest of them becomes the address's newest row when
    // it is newer than the one the program has. Main thread only.
    IntakeOutcome accept_downloaded(const std::vector<JournalRow>& rows);

    // The first `count` rows leave memory (the journal's index has them).
    void drop_oldest_rows(std::size_t count);
    // Every row this run journalled and still holds, in journal order, growing at its end.
    const std::vector<JournalRow>& all_rows() const { return _all_rows; }
    // Held while rows are appended to all_rows(), for readers on other threads.
    std::mutex& all_rows_append_lock() { return _all_rows_append_lock; }
    // The newest accepted row per upper-case address.
    const std::map<std::string, JournalRow>& latest() const { return _latest; }
    const std::string& session_id() const { return _session_id; }

private:
    HistoryStore& _journal;
    DeviceRegistry& _registry;
    const std::string _session_id;
    Sinks _sinks;
    std::vector<JournalRow> _all_rows;
    std::mutex _all_rows_append_lock;
    RecentMeasurementIds _seen_measurement_ids;
    std::map<std::string, JournalRow> _latest;
};

} // namespace hygrowart

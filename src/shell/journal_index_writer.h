#pragma once

// Keeps the journal's index up to date on a thread of its own: first it indexes what the journal
// gained while the program was off (or all of it, the first time), then every batch the intake
// journals, in the order handed over. Questions to the index that must see exactly the batches
// handed over before them (the live table's earlier sightings) run on the same thread, in turn.
// Nothing here is needed to keep readings safe: the journal has them, and the next start indexes
// what a stop left out, so stop() drops what still waits.

#include "analysis/sensor_comparison.h"
#include "common/worker_thread.h"
#include "database/journal_index.h"
#include "identities/device_registry.h"
#include "identities/history_store.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace hygrowart {

class JournalIndexWriter {
public:
    struct CatchUpOutcome {
        JournalIndex::CatchUp catch_up;
        double seconds = 0.0;
        std::string error; // German; empty when it worked
    };
    using Task = std::function<void(const JournalIndex& index)>;

    // Starts indexing the journal up to `end`; `caught_up` runs on the writer's thread afterwards
    // (not after a stop).
    JournalIndexWriter(JournalIndex& index, const HistoryStore& journal, std::uint64_t end,
        std::function<void(const CatchUpOutcome&)> caught_up);
    ~JournalIndexWriter();
    JournalIndexWriter(const JournalIndexWriter&) = delete;
    JournalIndexWriter& operator=(const JournalIndexWriter&) = delete;

    // Queues rows just journalled, with where their lines landed.
    void add(std::vector<JournalRow> rows, JournalAdvance advance);
    // Queues a question; it runs after everything queued before it.
    void ask(Task task);
    // True when the index has caught up and every batch handed over is in it; false after the time-out.
    bool wait_idle(std::chrono::milliseconds timeout);
    // Grows whenever the index took rows in (caught up, or a batch added).
    std::uint64_t generation() const { return _generation.load(); }
    // Ends the thread; what still waits is dropped (the next start indexes it from the journal).
    void stop();

private:
    struct Job {
        std::vector<JournalRow> rows;
        JournalAdvance advance;
        Task task;
    };
    void run(const std::stop_token& stop);

    JournalIndex& _index;
    const HistoryStore& _journal;
    std::uint64_t _end;
    std::function<void(const CatchUpOutcome&)> _caught_up;
    std::mutex _mutex;
    std::condition_variable_any _changed;
    std::deque<Job> _queue;
    bool _busy = true; // catching up
    std::atomic<std::uint64_t> _generation = 0;
    // Last: its thread ends before anything it uses.
    WorkerThread _thread;
};

// The views' rows of each identity, read from the journal's index. A read first waits a moment
// for the batches handed to the writer, so a view made right after a scan shows that scan; while
// the index still catches up after a start, it reads what is there.
class IndexRowSource : public IdentityRowSource {
public:
    // All three must outlive the source.
    IndexRowSource(const JournalIndex& index, const DeviceRegistry& registry, JournalIndexWriter& writer);

    void for_each(const DeviceIdentity& identity, bool live_only,
        const std::function<void(const JournalRow&)>& take) const override;
    std::int64_t count(const DeviceIdentity& identity, bool live_only) const override;
    std::vector<JournalRow> page(
        const DeviceIdentity& identity, bool live_only, std::int64_t offset, std::int64_t limit) const override;
    std::uint64_t generation() const override;

private:
    MomentRange range_of(const DeviceIdentity& identity) const;

    const JournalIndex& _index;
    const DeviceRegistry& _registry;
    JournalIndexWriter& _writer;
};

} // namespace hygrowart

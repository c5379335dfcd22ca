/*
 * Feeds the journal index from one background thread and lets views read it. The constructor
 * starts run, which catches up first and then takes jobs off a queue one at a time; add and ask
 * fill that queue. _mutex guards the queue and _busy, and _changed signals both new work and
 * finished work. IndexRowSource gives the writer a short time to become idle before it reads the
 * index.
 */
#include "shell/journal_index_writer.h"

#include "common/stop_wait.h"

#include <QLoggingCategory>
#include <QString>

Q_LOGGING_CATEGORY(lcJournalIndex, "Hygrowart.JournalIndex")

namespace hygrowart {

JournalIndexWriter::JournalIndexWriter(JournalIndex& index, const HistoryStore& journal, std::uint64_t end,
    std::function<void(const CatchUpOutcome&)> caught_up)
    : _index(index), _journal(journal), _end(end), _caught_up(std::move(caught_up))
{
    // run may use the other members at once; they are all built by now because _thread is declared
    // last.
    _thread.start("journal-index", [this](const std::stop_token& stop) { run(stop); });
}

JournalIndexWriter::~JournalIndexWriter()
{
    stop();
}

void JournalIndexWriter::add(std::vector<JournalRow> rows, JournalAdvance advance)
{
    // An empty batch would raise the generation without any new rows.
    if (rows.empty()) {
        return;
    }
    {
        const std::lock_guard lock(_mutex);
        _queue.push_back({std::move(rows), std::move(advance), {}});
    }
    _changed.notify_all();
}

// The task must not be empty: run tells questions from batches by it and would take the job for
// rows.
void JournalIndexWriter::ask(Task task)
{
    {
        const std::lock_guard lock(_mutex);
        _queue.push_back({{}, {}, std::move(task)});
    }
    _changed.notify_all();
}

bool JournalIndexWriter::wait_idle(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(_mutex);
    // _busy covers a job that has left the queue but is not finished, and the catch-up before the
    // first job. Called from a task or from caught_up, this can only time out, because that very
    // call keeps _busy set.
    return _changed.wait_for(lock, timeout, [this] { return _queue.empty() && !_busy; });
}

void JournalIndexWriter::stop()
{
    _thread.stop();
    const std::lock_guard lock(_mutex);
    // Jobs added after this stay queued with no thread to run them, so wait_idle then times out.
    _queue.clear();
}

void JournalIndexWriter::run(const std::stop_token& stop)
{
    const auto started = std::chrono::steady_clock::now();
    CatchUpOutcome outcome;
    try {
        outcome.catch_up = _index.catch_up(_journal, _end, stop);
    } catch (const OperationCancelled&) {
        // _busy stays true, so wait_idle does not report an index that was stopped halfway as
        // caught up.
        return;
    } catch (const std::exception& error) {
        // A failed catch-up does not end the thread: caught_up receives the error, and queued jobs
        // are still taken.
        outcome.error = error.what();
    }
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ++_generation;
    if (_caught_up) {
        _caught_up(outcome);
    }
    for (;;) {
        Job job;
        {
            std::unique_lock lock(_mutex);
            _busy = false;
            _changed.notify_all();
            wait_or_stop(_changed, lock, stop, [this] { return !_queue.empty(); });
            // A stop goes before jobs still queued.
            if (stop.stop_requested()) {
                return;
            }
            job = std::move(_queue.front());
            _queue.pop_front();
            // Set under the same lock as the pop, so wait_idle cannot see an empty queue while
            // this job is unfinished. The job then runs without the lock, and add and ask need not
            // wait for the index.
            _busy = true;
        }
        try {
            if (job.task) {
                job.task(_index);
            } else {
                // After lines the index has not taken (a line cut off by a crash, a batch that
                // failed here), the batch is read from the journal together with them, so that
                // none is left out and none is indexed twice.
                if (!advance_follows(_index.position(), job.advance)) {
                    // Reads only to the end of this batch, not of the journal, so that the next
                    // queued batch can follow on from there.
                    _index.catch_up(_journal, job.advance.to.offset, stop);
                } else {
                    _index.add(job.rows, job.advance);
                }
                ++_generation;
            }
        } catch (const std::exception& error) {
            // The rows are in the journal; the next start indexes them.
            qCWarning(lcJournalIndex).noquote()
                << "Journal-Index nicht fortgeschrieben:" << QString::fromUtf8(error.what());
        }
    }
}

namespace {
// Long enough for a batch to reach the index, short enough not to be felt when it catches up.
constexpr std::chrono::milliseconds WAIT_FOR_BATCHES {200};
} // namespace

IndexRowSource::IndexRowSource(const JournalIndex& index, const DeviceRegistry& registry, JournalIndexWriter& writer)
    : _index(index), _registry(registry), _writer(writer)
{
}

MomentRange IndexRowSource::range_of(const DeviceIdentity& identity) const
{
    // The result is ignored on purpose: after the time-out the read goes ahead with what the index
    // holds.
    _writer.wait_idle(WAIT_FOR_BATCHES);
    const auto [from, to] = _registry.period_bounds(identity);
    return {from, to};
}

std::uint64_t IndexRowSource::generation() const
{
    // Waiting first lets the number include batches queued just before the call.
    _writer.wait_idle(WAIT_FOR_BATCHES);
    return _writer.generation();
}

void IndexRowSource::for_each(
    const DeviceIdentity& identity, bool live_only, const std::function<void(const JournalRow&)>& take) const
{
    // range_of is an argument, so its wait is over before the index is read; count and page rely
    // on the same order.
    _index.for_each_row(identity.address(), range_of(identity), live_only, take);
}

std::int64_t IndexRowSource::count(const DeviceIdentity& identity, bool live_only) const
{
    return _index.count(identity.address(), range_of(identity), live_only);
}

std::vector<JournalRow> IndexRowSource::page(
    const DeviceIdentity& identity, bool live_only, std::int64_t offset, std::int64_t limit) const
{
    return _index.page_rows(identity.address(), range_of(identity), live_only, offset, limit);
}

} // namespace hygrowart

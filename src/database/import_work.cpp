/*
 * Keeps the done and expected units of an import such that the done ones never exceed the total,
 * and turns a stop request of the current worker into OperationCancelled.
 */
#include "database/import_work.h"

#include "common/worker_thread.h"

#include <algorithm>

namespace hygrowart {

namespace {

// How long a connection of an import waits for another writer before it gives up, as the store's
// busy time-out.
constexpr int IMPORT_BUSY_TIMEOUT_MS = 60'000;

} // namespace

void stop_import_if_asked()
{
    if (current_worker_stop_token().stop_requested()) {
        throw OperationCancelled("Der Import wurde abgebrochen; bereits Gespeichertes bleibt erhalten.");
    }
}

void stop_import_statements(SqliteConnection& connection)
{
    connection.give_up_on(current_worker_stop_token(), IMPORT_BUSY_TIMEOUT_MS);
}

void ImportWork::expect(double units)
{
    _total += std::max(units, 0.0);
    _expected = true;
    report();
}

void ImportWork::forgo(double units)
{
    _total = std::max(_total - std::max(units, 0.0), _done);
    report();
}

void ImportWork::correct(double estimated, double actual)
{
    // With 100 units expected and 40 done, an estimate of 50 that turns out as 10 leaves a total
    // of 60.
    _total = std::max(_total + std::max(actual, 0.0) - std::max(estimated, 0.0), _done);
    _expected = true;
    report();
}

void ImportWork::did(double units)
{
    _done = std::min(_done + std::max(units, 0.0), _total);
    report();
}

void ImportWork::end_part(double done_before, double units)
{
    // With 30 done before, a part of 20 and 35 counted, this adds 15; a negative rest adds
    // nothing.
    did(done_before + units - _done);
}

void ImportWork::report() const
{
    if (_report) {
        _report(_total > 0.0 ? _done / _total : (_expected ? 1.0 : 0.0));
    }
}

} // namespace hygrowart

#pragma once

// An import run on a worker as the program runs it, whose worker is stopped (as when the program
// quits) the moment the import reports a given progress message.

#include "common/worker_thread.h"
#include "database/measurement_database.h"

#include <chrono>
#include <exception>
#include <string>
#include <vector>

namespace hygrowart::testing {

struct StoppedImport {
    std::vector<std::string> messages; // every message the import reported, the stopping one included
    std::exception_ptr failure; // what the import threw; empty when it returned
};

// `import(progress)` runs on a WorkerThread that is asked to stop when the message `stop_at`
// arrives; returns once the import has ended.
template <typename Import> StoppedImport import_stopped_at(const std::string& stop_at, const Import& import)
{
    StoppedImport outcome;
    WorkerThread worker;
    worker.start("GoveeDatabaseImport", [&](const std::stop_token&) {
        try {
            import([&](const std::string& message) {
                outcome.messages.push_back(message);
            if (message == stop_at) {
                worker.request_stop();
            }
        });
        } catch (...) {
        outcome.failure = std::current_exception();
        }
});
// The import ends by itself, stopped or not; no test import takes minutes.
worker.wait_finished(std::chrono::minutes(5));
worker.stop();
return outcome;
}

// Rethrows the import's failure, for EXPECT_THROW.
inline void rethrow(const StoppedImport& outcome)
{
    if (outcome.failure) {
        std::rethrow_exception(outcome.failure);
    }
}

} // namespace hygrowart::testing

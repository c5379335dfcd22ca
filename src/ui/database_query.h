#pragma once

// Reading the store for a view without holding up the window: the query runs as a background
// job and its result comes back through the event queue, to a view that may be gone by then.

#include "common/worker_thread.h"
#include "database/measurement_database.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

Q_DECLARE_LOGGING_CATEGORY(lcDatabaseViews)

namespace hygrowart {

inline double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs `query` on the store as a background job and hands its result, its time in seconds and
// its error to `apply` on the main thread, unless the view is gone by then. A failure is logged
// as "{failure}: {error}". `services` offers database(), run_in_background and post_to_main.
template <typename View, typename Result, typename Services>
void run_query(const Services& services, std::string job_name, View* view_pointer,
    std::function<Result(MeasurementDatabase&)> query, QString failure,
    std::function<void(View&, Result, double, const std::optional<std::string>&)> apply)
{
    QPointer<View> view(view_pointer);
    services.run_in_background(std::move(job_name),
        [view, post = services.post_to_main, database = services.database(), query = std::move(query),
            failure = std::move(failure), apply = std::move(apply)](std::stop_token stop) {
            const auto start = std::chrono::steady_clock::now();
            Result result {};
            std::optional<std::string> error;
            try {
                if (!database) {
                    throw std::runtime_error("Keine Messwertdatenbank geöffnet.");
                }
                result = query(*database);
            } catch (const std::exception& thrown) {
                qCWarning(lcDatabaseViews).noquote()
                    << QStringLiteral("%1: %2").arg(failure, QString::fromUtf8(thrown.what()));
                error = thrown.what();
            }
            if (stop.stop_requested()) {
                return; // the program ends
            }
            const double seconds = seconds_since(start);
            post([view, apply, result = std::move(result), seconds, error]() mutable {
                if (view) {
                    apply(*view, std::move(result), seconds, error);
                }
            });
        });
}

} // namespace hygrowart

// What the store's intake of the journal costs at a start. Every start used to hand the whole
// journal to the store once more; now the store remembers how far it has read. Generates a
// journal of ten sensors heard once a minute, then measures in one run:
//   whole      the first start after an upgrade (the store remembers nothing): every line taken
//              in, which is also what every start cost before (the baseline);
//   nothing    a start with nothing appended since the last one;
//   one day    a start after a day of the ten sensors (14,400 lines) was appended while the
//              program was off.
// and checks that each line reached the store exactly once (one variant and one receipt each).
//
//   hygrowart-bench-replay [LINES]      (default 1000000 lines, about 70 days)

#include "generated_journal.h"
#include "shell/database_writes.h"

#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <string>

using namespace hygrowart;
using Steady = std::chrono::steady_clock;

namespace {

struct Replay {
    JournalMigration::Outcome outcome;
    double seconds = 0.0;
};

Replay replay(
    const std::shared_ptr<MeasurementDatabase>& database, const HistoryStore& journal, const DeviceRegistry& registry)
{
    Replay result;
    const auto started = Steady::now();
    JournalMigration migration(database, journal, journal.size(), registry,
        [&](const JournalMigration::Outcome& done) { result.outcome = done; });
    migration.wait(std::chrono::hours(1));
    result.seconds = std::chrono::duration<double>(Steady::now() - started).count();
    return result;
}

std::int64_t replay_receipts(const MeasurementDatabase& database)
{
    SqliteConnection connection = database.connect(true);
    SqliteStatement query(connection,
        "SELECT COALESCE(SUM(receipt_count), 0) FROM measurement_transport_sources WHERE source_ref = "
        "'JSONL-Migration'");
    query.step();
    return query.column_int64(0);
}

} // namespace

int main(int argc, char** argv)
{
    const long lines = argc > 1 ? std::stol(argv[1]) : 1000000;
    constexpr long DAY = 10 * 24 * 60;
    QTemporaryDir folder;
    const std::filesystem::path root(folder.path().toStdString());
    std::printf("writing %ld journal lines …\n", lines);
    bench::write_journal(root / "readings.jsonl", lines);
    HistoryStore journal(root / "readings.jsonl");
    DeviceRegistry registry(root / "devices.json");
    const auto database = std::make_shared<MeasurementDatabase>(root / "govee-measurements.sqlite3");
    std::printf("journal: %.0f MiB\n", static_cast<double>(journal.size()) / (1 << 20));

    const Replay whole = replay(database, journal, registry);
    const Replay nothing = replay(database, journal, registry);
    bench::write_journal(root / "readings.jsonl", DAY, lines, true);
    const Replay day = replay(database, journal, registry);

    std::printf("whole     %8zu lines  %8.3f s   (baseline: every start before)\n", whole.outcome.rows, whole.seconds);
    std::printf("nothing   %8zu lines  %8.3f s   (%.5f x baseline)\n", nothing.outcome.rows, nothing.seconds,
        nothing.seconds / whole.seconds);
    std::printf("one day   %8zu lines  %8.3f s   (%.4f x baseline)   goal: <= 1 s\n", day.outcome.rows, day.seconds,
        day.seconds / whole.seconds);

    const auto summary = database->summary();
    const long expected = lines + DAY;
    if (!whole.outcome.error.empty() || !day.outcome.error.empty() || whole.outcome.rows != std::size_t(lines)
        || nothing.outcome.rows != 0 || day.outcome.rows != std::size_t(DAY) || summary.variants != expected
        || replay_receipts(*database) != expected) {
        std::fprintf(stderr, "not every line reached the store once: %lld variants, %lld receipts of %ld lines\n",
            static_cast<long long>(summary.variants), static_cast<long long>(replay_receipts(*database)), expected);
        return 1;
    }
    return 0;
}

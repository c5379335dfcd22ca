// hygrowart-bench-imports: the phone-backup and e-mail/CSV imports against the bare sqlite3 shell.
//
//   hygrowart-bench-imports phone [ROWS_PER_DEVICE]   10 device tables of ROWS_PER_DEVICE rows (default 2,000,000)
//   hygrowart-bench-imports email [FILES]             FILES CSV exports of 30 days, 30 % duplicates (default 2,000)
//   hygrowart-bench-imports stop [ROWS_PER_DEVICE]    the quit during a phone import (default 200,000 rows per table)
//
// Every import runs as `hygrowart-cli import-backup` / `import-email` in a child process, so its wall
// time and its peak resident memory (wait4's ru_maxrss) are those of the whole program. Each case
// checks its work in the store afterwards and fails when the counts differ from what was generated.
// The shell baseline runs the same set statements as the import (staging table, one count, one
// touch and one merge statement per 25,000 rows, the minute refresh per table or file) on the same
// rows; the statements mirror the store's own, which it keeps to itself.

#include "common/worker_thread.h"
#include "database/database_normalization.h"
#include "database/email_csv.h"
#include "database/measurement_database.h"
#include "shell_import_statements.h"
#include "support/phone_backup.h"

#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace hygrowart;
using bench::SHELL_REFRESH_TOUCHED;
using bench::SHELL_STAGING;
using hygrowart::testing::DATABASE_FILE_ID;
using hygrowart::testing::DEVICE_LIST_FILE_ID;
using hygrowart::testing::GOVEE_DOMAIN;
using hygrowart::testing::sql_text;
using hygrowart::testing::stored_path;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock never jumps when the system time is adjusted, so a long import cannot get a
// wrong or negative duration.
double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Also the length of ROOMS: a device's number is its index there, so a higher count needs more
// rooms. The checks on the devices table expect exactly this number.
constexpr int DEVICES = 10;
// Rows per flush in the shell scripts. A 30-day export of 43,200 rows takes two flushes, a phone
// table of 2,000,000 rows takes 80.
constexpr std::int64_t BATCH_ROWS = 25'000;
// 2021-01-01T00:00:00Z in minutes.
constexpr std::int64_t FIRST_MINUTE = 1'609'459'200 / 60;
// Used only to print "met" or "MISSED"; a process above it does not fail the run.
constexpr double MEMORY_GOAL_MB = 300.0;

// Indexed by device number. The phone backup uses these as display names. The e-mail exports put
// them at the start of the file name, from which the shell baseline derives the device key again
// through email_label, so a changed name must still survive that round trip.
const char* const ROOMS[DEVICES] = {
    "Wohnzimmer", "Küche", "Bad", "Schlafzimmer", "Keller", "Büro", "Flur", "Kinderzimmer", "Dachboden", "Gästezimmer"};

// What the checks found; a case that could not do its work fails the run.
struct Verdict {
    // Starts true and can only turn false, so one failed check decides the exit code however many
    // later ones hold.
    bool ok = true;
    // Reports and carries on instead of stopping, so the remaining cases still run and print their
    // figures after a failure.
    void require(bool holds, const std::string& what)
    {
        if (!holds) {
            std::cout << "  CHECK FAILED: " << what << '\n';
            ok = false;
        }
    }
};

// Wall time is the figure; processor time is printed beside it because the machine may be shared
// and a wall-time ratio then depends on what else ran during each half.
void print_figure(
    const char* what, double ours, double baseline, double ours_cpu, double baseline_cpu, double goal_ratio)
{
    // The ratio is our time over the baseline's: 13 s against 10 s gives 1.30 x, and a figure
    // below 1 means the import was faster than the shell.
    std::printf("  %-58s %9.2f s   baseline %9.2f s   %.2f x", what, ours, baseline, ours / baseline);
    // A goal of 0.0 means the figure has none, and the goal column is left out. A missed goal is
    // only printed and never reaches the Verdict.
    if (goal_ratio > 0.0) {
        std::printf("   goal <= %.1f x  %s", goal_ratio, ours / baseline <= goal_ratio ? "met" : "MISSED");
    }
    std::printf("\n  %-58s %9.2f s   baseline %9.2f s   %.2f x\n", "   processor time", ours_cpu, baseline_cpu,
        ours_cpu / baseline_cpu);
}

void print_time(const char* what, double seconds, double goal_seconds)
{
    std::printf("  %-58s %9.2f s   goal <= %.0f s  %s\n", what, seconds, goal_seconds,
        seconds <= goal_seconds ? "met" : "MISSED");
}

void print_memory(const char* what, double megabytes)
{
    std::printf("  %-58s %9.1f MB  goal <= %.0f MB  %s\n", what, megabytes, MEMORY_GOAL_MB,
        megabytes <= MEMORY_GOAL_MB ? "met" : "MISSED");
}

// ---------------------------------------------------------------------------------------------
// Child processes

struct ChildRun {
    // Stays -1 when the process could not be started or waited for. Callers compare it with 0, so
    // that counts as a failed run without a separate flag.
    int status = -1;
    double seconds = 0.0;
    double cpu_seconds = 0.0; // user and system time of the process and its children
    double peak_megabytes = 0.0;
    // Output that is not valid JSON leaves a discarded value here, which is no object either, so
    // result_count answers -1 for it.
    nlohmann::json result; // the CLI's JSON on standard output, or null
};

// Adds user and system time, so work the kernel does for file access counts as well as the
// program's own computing.
double cpu_seconds_of(const rusage& usage)
{
    const auto seconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A baseline's wall time and the processor time of all the commands it ran.
struct Timing {
    double seconds = 0.0;
    double cpu_seconds = 0.0;
    // Lets a baseline made of several commands add up its parts, as the e-mail one does with the
    // hashing and the sqlite3 load.
    Timing& operator+=(const Timing& other)
    {
        seconds += other.seconds;
        cpu_seconds += other.cpu_seconds;
        return *this;
    }
};

// Runs a shell command line and reports its times, those of every process it waited for included.
Timing timed_system(const std::string& command, int& status)
{
    // RUSAGE_CHILDREN is a running total over every child this process has waited for, earlier
    // import runs included. Only the difference between a reading before and one after belongs to
    // this command.
    rusage before {};
    getrusage(RUSAGE_CHILDREN, &before);
    const auto started = Clock::now();
    // Blocks until the command line has ended. The value is a wait status rather than a plain exit
    // code, but 0 still means success, and that is all the callers test.
    status = std::system(command.c_str());
    Timing timing {.seconds = seconds_since(started)};
    rusage after {};
    getrusage(RUSAGE_CHILDREN, &after);
    timing.cpu_seconds = cpu_seconds_of(after) - cpu_seconds_of(before);
    return timing;
}

// Resolves the running binary itself, so hygrowart-cli is found beside it whatever the current
// directory or PATH is. The two programs must therefore lie in the same folder.
fs::path own_folder()
{
    return fs::read_symlink("/proc/self/exe").parent_path();
}

// Runs `arguments` with standard output into `out_path` and standard error into `err_path`.
ChildRun run_child(const std::vector<std::string>& arguments, const fs::path& out_path, const fs::path& err_path)
{
    // The array borrows the strings' buffers, so `arguments` must outlive the exec. It is filled
    // before the fork, which leaves the child nothing to allocate. The const_cast only satisfies
    // execv's signature.
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    // execv finds the end of the argument list by this null pointer.
    argv.push_back(nullptr);
    ChildRun run;
    const auto started = Clock::now();
    const pid_t child = fork();
    // The child only opens its two files, redirects and execs. It leaves through _exit on failure,
    // because a normal exit would flush output buffers copied from the parent and print their text
    // twice.
    if (child == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // 126 stands for a failed redirection and 127 below for a failed exec, as shells use them,
        // so the printed status tells the two apart.
        if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) {
            _exit(126);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (child < 0) {
        // Without a child there is nothing to measure: the untouched ChildRun goes back with
        // status -1 and all figures zero.
        return run;
    }
    rusage usage {};
    int status = 0;
    // wait4 gives the resource usage of this one child, so unlike in timed_system no earlier
    // reading has to be subtracted.
    if (wait4(child, &status, 0, &usage) != child) {
        return run;
    }
    // Taken before the output is read and parsed, so the time covers the process from fork to exit
    // but not the work done here afterwards.
    run.seconds = seconds_since(started);
    // A process ended by a signal has no exit code. It is reported as 128, which is non-zero and
    // so fails the callers' checks.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    // For example 307,200 KB become 300.0 MB, which still meets the goal.
    run.peak_megabytes = static_cast<double>(usage.ru_maxrss) / 1024.0; // kilobytes on Linux
    run.cpu_seconds = cpu_seconds_of(usage);
    std::ifstream out(out_path);
    std::stringstream text;
    text << out.rdbuf();
    // With exceptions switched off, empty or broken output yields a discarded value instead of
    // ending the benchmark with an uncaught exception.
    run.result = nlohmann::json::parse(text.str(), nullptr, false);
    // Only the last line of standard error is shown; the whole text stays in `err_path` until the
    // next run truncates it.
    if (run.status != 0) {
        std::ifstream err(err_path);
        std::string line;
        std::string last;
        while (std::getline(err, line)) {
            last = line;
        }
        std::cout << "  " << arguments[0] << " ended with " << run.status << ": " << last << '\n';
    }
    return run;
}

// Every import reuses cli.out and cli.err in the working folder. That works because run_child has
// already parsed the output into the ChildRun before the next run overwrites it.
ChildRun run_cli_import(const char* command, const fs::path& database, const fs::path& selected, const fs::path& folder)
{
    return run_child(
        {(own_folder() / "hygrowart-cli").string(), command, "--database", database.string(), selected.string()},
        folder / "cli.out", folder / "cli.err");
}

// Gives -1 when the output is no object, lacks the key or holds something other than an integer.
// Expected counts are never negative, so a missing figure fails its check, even where 0 is
// expected.
std::int64_t result_count(const ChildRun& run, const char* key)
{
    // The order of the tests matters: on a const JSON object, operator[] must not be used with a
    // key that is absent, so contains has to come first.
    return run.result.is_object() && run.result.contains(key) && run.result[key].is_number_integer()
        ? run.result[key].get<std::int64_t>()
        : -1;
}

// With -bail the shell stops at the first failing statement and exits non-zero, so a half-loaded
// baseline cannot pass as a fast one. Standard output is dropped because each flush selects a
// count.
Timing run_shell(const fs::path& database, const fs::path& script, Verdict& verdict)
{
    int status = 0;
    const Timing timing
        = timed_system("sqlite3 -bail '" + database.string() + "' < '" + script.string() + "' > /dev/null", status);
    verdict.require(status == 0, "the sqlite3 shell ran the baseline script");
    return timing;
}

// What a store holds after an import.
struct StoreCounts {
    std::int64_t variants = 0;
    std::int64_t minutes = 0;
    std::int64_t devices = 0;
    std::int64_t source_minutes = 0; // the statistics' total of the source bit
};

// Opens the store read-only after the writing process has ended, so counting cannot change what is
// measured next. `source_bit` picks the rows of device_source_stats to add up.
StoreCounts store_counts(const fs::path& path, int source_bit)
{
    SqliteConnection connection(path.string(), {.read_only = true});
    const auto number = [&connection](const std::string& sql) { return std::stoll(connection.query_text(sql)); };
    // SUM over no rows is NULL, which would not convert to a number; COALESCE turns it into 0, so
    // a store without statistics for the source gives a failed check rather than an exception.
    return {number("SELECT COUNT(*) FROM measurement_variants"), number("SELECT COUNT(*) FROM minute_measurements"),
        number("SELECT COUNT(*) FROM devices"),
        number("SELECT COALESCE(SUM(minute_count), 0) FROM device_source_stats WHERE source_mask = "
            + std::to_string(source_bit))};
}

// ---------------------------------------------------------------------------------------------
// The store's set statements, mirrored for the shell.

constexpr const char* SHELL_SETTINGS = "PRAGMA foreign_keys=ON;\nPRAGMA journal_mode=DELETE;\n"
                                       "PRAGMA synchronous=NORMAL;\nPRAGMA temp_store=FILE;\n"
                                       "PRAGMA temp.cache_size=-32768;\n";

// Count of new variants, touched minutes and merge: what one flush of 25,000 staged rows runs.
constexpr const char* SHELL_FLUSH = R"sql(
SELECT COUNT(*) FROM (SELECT DISTINCT device_key, minute_epoch, temperature_milli, humidity_milli FROM import_batch) AS b
WHERE NOT EXISTS (SELECT 1 FROM measurement_variants AS v WHERE v.device_key = b.device_key
    AND v.minute_epoch = b.minute_epoch AND v.temperature_milli = b.temperature_milli
    AND v.humidity_milli = b.humidity_milli);
INSERT OR IGNORE INTO import_touched (device_key, minute_epoch)
SELECT DISTINCT b.device_key, b.minute_epoch FROM import_batch AS b
WHERE NOT EXISTS (SELECT 1 FROM measurement_variants AS v WHERE v.device_key = b.device_key
    AND v.minute_epoch = b.minute_epoch AND v.temperature_milli = b.temperature_milli
    AND v.humidity_milli = b.humidity_milli AND (v.source_mask & b.source_mask) = b.source_mask);
INSERT INTO measurement_variants (device_key, minute_epoch, temperature_milli, humidity_milli, battery_tenth,
    rssi_tenth, source_mask, first_import_id, first_source_ref)
SELECT device_key, minute_epoch, temperature_milli, humidity_milli, battery_tenth, rssi_tenth, source_mask,
    first_import_id, first_source_ref FROM import_batch AS b
WHERE b.battery_tenth IS NOT NULL OR b.rssi_tenth IS NOT NULL OR EXISTS (SELECT 1 FROM import_touched AS t
    WHERE t.device_key = b.device_key AND t.minute_epoch = b.minute_epoch)
ORDER BY rowid
ON CONFLICT (device_key, minute_epoch, temperature_milli, humidity_milli) DO UPDATE SET
    source_mask = measurement_variants.source_mask | excluded.source_mask,
    battery_tenth = COALESCE(measurement_variants.battery_tenth, excluded.battery_tenth),
    rssi_tenth = COALESCE(excluded.rssi_tenth, measurement_variants.rssi_tenth);
)sql";

// The device's span and its statistics row of the source, as after every import.
std::string shell_span_and_stats(const std::string& key, int source_bit)
{
    // Lists the masks that contain the source bit, alone or with others: bit 2 gives 2, 3, 6, 7
    // and bit 4 gives 4, 5, 6, 7. The list is built for these two bits, the ones the scripts stage
    // rows with.
    const std::string masks = std::to_string(source_bit) + ", " + std::to_string(source_bit | 1) + ", "
        + std::to_string(source_bit | (source_bit == 2 ? 4 : 2)) + ", 7";
    // Both statements compute from measurement_variants, so they must follow the last flush of the
    // device. COUNT(DISTINCT minute_epoch) counts a minute once even if it holds several variants,
    // and OR REPLACE lets a second load renew a row that is already there.
    return "UPDATE devices SET first_minute = (SELECT MIN(minute_epoch) FROM measurement_variants WHERE device_key = "
        + sql_text(key) + "), last_minute = (SELECT MAX(minute_epoch) FROM measurement_variants WHERE device_key = "
        + sql_text(key) + ") WHERE device_key = " + sql_text(key)
        + ";\nINSERT OR REPLACE INTO device_source_stats (device_key, source_mask, minute_count, first_minute, "
          "last_minute, refreshed_at) SELECT "
        + sql_text(key) + ", " + std::to_string(source_bit)
        + ", COUNT(DISTINCT minute_epoch), MIN(minute_epoch), MAX(minute_epoch), '2026-12-15T22:00:00+01:00' "
          "FROM measurement_variants WHERE device_key = "
        + sql_text(key) + " AND source_mask IN (" + masks + ");\n";
}

// Must come before the first flush of the run, because every staged row carries `run_id` as its
// first_import_id. The caller picks an id that is still free in the store.
std::string shell_run(int run_id, const char* kind, const std::string& key)
{
    return "INSERT INTO import_runs (id, source_kind, source_key, source_path, started_at, status) VALUES ("
        + std::to_string(run_id) + ", '" + kind + "', " + sql_text(key)
        + ", 'bench', '2026-12-15T22:00:00+01:00', 'running');\n";
}

// Belongs after the last flush and refresh of the run, so that a script stopped by -bail leaves
// the run marked 'running'.
std::string shell_finish(int run_id)
{
    return "UPDATE import_runs SET status = 'complete', completed_at = '2026-12-15T22:00:00+01:00' WHERE id = "
        + std::to_string(run_id) + ";\n";
}

// A fresh, empty store with the program's schema.
void create_store(const fs::path& path)
{
    // The object lives only inside this function, so its connection is gone before the callers
    // copy the new file for the shell.
    const MeasurementDatabase database(path);
    (void)database.summary();
}

// ---------------------------------------------------------------------------------------------
// Phone backups

struct PhoneDevice {
    // Also the prefix of the source references that the shell script builds for the rows.
    std::string table;
    std::string address;
    std::int64_t last_minute = 0; // of the generated rows, for the newer backup
    std::uint64_t walk = 0; // state of the value walk, so a newer backup continues it
    // Hundredths of a degree, and hundredths of a percent below: 2000 is 20.00. The shell script
    // multiplies by 10 to reach the store's thousandths.
    int temperature = 0;
    int humidity = 0;
};

// Carries each device's generator state besides the totals. Passing it by value lets a later
// backup continue the series while the caller's copy keeps the older figures.
struct PhoneBackup {
    std::vector<PhoneDevice> devices;
    std::int64_t rows = 0; // all rows of all tables
    std::int64_t placeholders = 0; // rows with DATA_TYPE 2
};

// The next step of a bounded random walk in hundredths.
int walked(std::uint64_t& state, int value, int lowest, int highest)
{
    // A linear congruential step that relies on unsigned wrap-around. The same state always gives
    // the same series, so runs are repeatable.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of such a generator repeat after short periods, so the step is taken from the
    // high ones. The remainder 0 to 10 becomes a step of -5 to +5.
    const int step = static_cast<int>((state >> 33) % 11) - 5;
    // The walk stops at its bounds: 2798 with a step of +5 gives 2800. The e-mail exports pass
    // tenths instead of hundredths, so there one step is up to half a degree.
    return std::clamp(value + step, lowest, highest);
}

// Appends `count` rows to a device's table: one a minute with the seconds spread, a gap of a few
// hours to two days after every 40,000 rows (the phone was away), and every thousandth row a
// zero placeholder (DATA_TYPE 2) as the app writes them.
std::int64_t append_rows(SqliteStatement& insert, PhoneDevice& device, std::int64_t first_index, std::int64_t count)
{
    // `first_index` continues the device's row number rather than starting over, so the gaps,
    // seconds and placeholders of a later backup follow the same pattern. The return value counts
    // the placeholders among the new rows, which the callers subtract to get the expected number
    // of variants.
    std::int64_t placeholders = 0;
    for (std::int64_t index = first_index; index < first_index + count; ++index) {
        // The minute grows with every row, so no two rows of a device share one. That is why the
        // checks can demand as many variants as minutes.
        std::int64_t minute = device.last_minute + 1;
        // The gap grows from row to row of this kind and then starts over: index 40,000 adds 180 +
        // 180 = 360 minutes, index 600,000 adds 2,880 (two days), index 640,000 is back at 180.
        if (index > 0 && index % 40'000 == 0) {
            minute += 180 + (index / 40'000 % 16) * 180;
        }
        device.last_minute = minute;
        // 13 and 60 share no factor, so the seconds run through all 60 values: index 1 gives 13,
        // index 5 gives 65 % 60 = 5. The offset stays below a minute, so TIME / 60 gives back the
        // same minute.
        const std::int64_t time = minute * 60 + (index * 13) % 60;
        // Indexes 999, 1999 and so on: 2,000,000 rows hold 2,000 placeholders, and a day of 1,440
        // rows appended to them holds one.
        const bool placeholder = index % 1000 == 999;
        // The walk moves on for placeholder rows too, although their values are stored as zeros.
        device.temperature = walked(device.walk, device.temperature, 1500, 2800);
        device.humidity = walked(device.walk, device.humidity, 3500, 7500);
        insert.bind(1, device.address)
            .bind(2, time)
            .bind(3, placeholder ? 0 : device.temperature)
            .bind(4, placeholder ? 0 : device.humidity)
            .bind(5, placeholder ? 2 : 0);
        insert.run();
        placeholders += placeholder ? 1 : 0;
    }
    return placeholders;
}

SqliteConnection generation_connection(const fs::path& path)
{
    SqliteConnection connection(path.string(), {.create = true});
    // Without a journal or syncs nothing can be rolled back or survives a crash reliably. That is
    // acceptable for files which are generated anew in the working folder on every run.
    connection.execute("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF");
    return connection;
}

std::string device_list_json(const PhoneBackup& backup)
{
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t index = 0; index < backup.devices.size(); ++index) {
        // Positions 12 and 15 are the last two bytes of the address: "A4:C1:38:5A:10:40" gives
        // "GVH5075_1040", the same four digits that end the device's table name. `index` also
        // selects the room, so the list may hold no more devices than ROOMS.
        list.push_back({{"bleMac", backup.devices[index].address}, {"deviceName", ROOMS[index]},
            {"bleName",
                "GVH5075_" + backup.devices[index].address.substr(12, 2) + backup.devices[index].address.substr(15, 2)},
            {"sku", "H5075"}});
    }
    return nlohmann::json({{"deviceList", list}}).dump();
}

// A backup folder as the backup software lays it out: "Manifest.db" and the files under their IDs.
void write_manifest_and_list(const fs::path& folder, const PhoneBackup& backup)
{
    const fs::path list_path = stored_path(folder, DEVICE_LIST_FILE_ID);
    fs::create_directories(list_path.parent_path());
    // The temporary stream closes at the end of the statement, so the list is complete on disk
    // before the manifest names it.
    std::ofstream(list_path, std::ios::binary) << device_list_json(backup);
    SqliteConnection manifest = generation_connection(folder / "Manifest.db");
    manifest.execute("CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags INTEGER, "
                     "file BLOB)");
    SqliteStatement insert = manifest.prepare("INSERT INTO Files VALUES (?1, ?2, ?3, 1, NULL)");
    // A decoy: another app's entry with the same relative path, for which no file is written here.
    // An import that looked only at the path and not at the domain could pick this one.
    insert.bind(1, "0000aaaa0000aaaa0000aaaa0000aaaa0000aaaa")
        .bind(2, "AppDomain-com.example.other")
        .bind(3, "Documents/temperature_humidity.sqlite");
    insert.run();
    insert.bind(1, DATABASE_FILE_ID).bind(2, GOVEE_DOMAIN).bind(3, "Documents/temperature_humidity.sqlite");
    insert.run();
    insert.bind(1, DEVICE_LIST_FILE_ID).bind(2, GOVEE_DOMAIN).bind(3, "Documents/DeviceList_1.json");
    insert.run();
}

// Streams DEVICES tables of `rows_per_device` rows into the app's database of a new backup folder.
PhoneBackup write_phone_backup(const fs::path& folder, std::int64_t rows_per_device)
{
    // Each table is filled in its own transaction, and the device's final state is kept so that
    // later backups can continue from it.
    PhoneBackup backup;
    const fs::path database = stored_path(folder, DATABASE_FILE_ID);
    fs::create_directories(database.parent_path());
    SqliteConnection phone = generation_connection(database);
    for (int index = 0; index < DEVICES; ++index) {
        char address[32];
        // Both last bytes change with the index, from 10:40 for the first device to 19:5B for the
        // tenth, so addresses and table names are unique.
        std::snprintf(address, sizeof address, "A4:C1:38:5A:%02X:%02X", 0x10 + index, 0x40 + index * 3);
        // append_rows adds a minute before it writes, so device 0 has its first row one minute
        // after FIRST_MINUTE. The others start 7 minutes apart, and each has its own walk seed.
        PhoneDevice device {.table
            = std::string("Govee_H5075_") + std::string(address).substr(12, 2) + std::string(address).substr(15, 2),
            .address = address,
            .last_minute = FIRST_MINUTE + index * 7,
            .walk = static_cast<std::uint64_t>(index) + 1,
            .temperature = 2000 + index * 30,
            .humidity = 5000 + index * 50};
        // One transaction per table spares the cost of a commit for each row. The INSERT can only
        // be prepared once the table exists.
        phone.execute("BEGIN");
        phone.execute("CREATE TABLE \"" + device.table
            + "\" (DEVICE TEXT, TIME INTEGER, TEMPERARURE INTEGER, HUMIDITY INTEGER, DATA_TYPE INTEGER)");
        SqliteStatement insert = phone.prepare("INSERT INTO \"" + device.table + "\" VALUES (?1, ?2, ?3, ?4, ?5)");
        // Rows are inserted in time order into a new table, so their rowids run from 1 upwards in
        // that order. write_phone_script cuts its batches by these rowids.
        backup.placeholders += append_rows(insert, device, 0, rows_per_device);
        phone.execute("COMMIT");
        backup.rows += rows_per_device;
        backup.devices.push_back(std::move(device));
    }
    // Comes last because the device list is built from `backup.devices`, which the loop has just
    // filled.
    write_manifest_and_list(folder, backup);
    return backup;
}

// A newer backup of the same phone: everything of `older` and one more day of every device.
PhoneBackup write_newer_backup(
    const fs::path& older_folder, const fs::path& folder, PhoneBackup backup, std::int64_t rows_per_device)
{
    const fs::path database = stored_path(folder, DATABASE_FILE_ID);
    fs::create_directories(database.parent_path());
    // The copy has to be in place before the connection opens it. The older folder stays as it
    // was, so both backups exist side by side.
    fs::copy_file(stored_path(older_folder, DATABASE_FILE_ID), database);
    SqliteConnection phone = generation_connection(database);
    phone.execute("BEGIN");
    for (PhoneDevice& device : backup.devices) {
        SqliteStatement insert = phone.prepare("INSERT INTO \"" + device.table + "\" VALUES (?1, ?2, ?3, ?4, ?5)");
        // The first new row is 61 minutes after the last old one, as append_rows adds its own
        // minute. If `rows_per_device` is a multiple of 40,000, a gap follows on top.
        device.last_minute += 60; // the hour between the two backups
        // 1,440 rows are one day at one row a minute. The totals go on from the older backup, so
        // they describe the whole file and not just the new day.
        backup.placeholders += append_rows(insert, device, rows_per_device, 1440);
        backup.rows += 1440;
    }
    phone.execute("COMMIT");
    write_manifest_and_list(folder, backup);
    return backup;
}

// A backup of another phone that was paired only for one day after `backup`: its tables hold
// that day alone.
PhoneBackup write_day_backup(const fs::path& folder, PhoneBackup backup, std::int64_t first_index)
{
    const fs::path database = stored_path(folder, DATABASE_FILE_ID);
    fs::create_directories(database.parent_path());
    SqliteConnection phone = generation_connection(database);
    phone.execute("BEGIN");
    // The totals start again because these tables hold the new day alone, while the devices keep
    // their last minute and walk, which puts the day after everything stored before.
    backup.rows = 0;
    backup.placeholders = 0;
    for (PhoneDevice& device : backup.devices) {
        phone.execute("CREATE TABLE \"" + device.table
            + "\" (DEVICE TEXT, TIME INTEGER, TEMPERARURE INTEGER, HUMIDITY INTEGER, DATA_TYPE INTEGER)");
        SqliteStatement insert = phone.prepare("INSERT INTO \"" + device.table + "\" VALUES (?1, ?2, ?3, ?4, ?5)");
        device.last_minute += 60;
        // `first_index` has to be the number of rows each device already had in all earlier
        // backups, so that the row pattern goes on without a break.
        backup.placeholders += append_rows(insert, device, first_index, 1440);
        backup.rows += 1440;
    }
    phone.execute("COMMIT");
    write_manifest_and_list(folder, backup);
    return backup;
}

// The shell's load of a backup into an empty store: every table in chunks of 25,000 rows by
// storage order (the generated tables are in time order), flushed as the import flushes.
void write_phone_script(const fs::path& script_path, const fs::path& backup_folder, const PhoneBackup& backup,
    std::int64_t rows_per_device, int run_id)
{
    // The stream is closed when the function returns, so the script is complete before run_shell
    // hands it to sqlite3.
    std::ofstream script(script_path);
    // The settings stand before the first BEGIN because SQLite ignores a change of foreign_keys
    // inside a transaction. The run's row is committed on its own, ahead of the device
    // transactions that refer to it.
    script << SHELL_SETTINGS << SHELL_STAGING << "ATTACH "
           << sql_text(stored_path(backup_folder, DATABASE_FILE_ID).string()) << " AS phone;\nBEGIN;\n"
           << shell_run(run_id, "smartphone", "bench-" + std::to_string(run_id)) << "COMMIT;\n";
    for (std::size_t index = 0; index < backup.devices.size(); ++index) {
        const PhoneDevice& device = backup.devices[index];
        const std::string key = normalize_address(device.address);
        // Each device is one transaction. ON CONFLICT DO NOTHING matters for the newer backup,
        // whose devices are already in the copied store.
        script << "BEGIN;\nINSERT INTO devices (device_key, ble_address, ble_name, display_name, model, "
                  "identity_source) VALUES ("
               << sql_text(key) << ", " << sql_text(key) << ", '', " << sql_text(ROOMS[index])
               << ", 'H5075', 'ios-backup') ON CONFLICT DO NOTHING;\n";
        // `rows_per_device` must be the full length of the tables, since rows beyond it are not
        // loaded. The ranges exclude their lower end: 1 to 25,000, then 25,001 to 50,000. With
        // 2,001,440 rows the 81st batch holds the last 1,440.
        for (std::int64_t first = 0; first < rows_per_device; first += BATCH_ROWS) {
            // Only the staging table is emptied per batch; the touched minutes go on collecting
            // until the refresh after the loop. TIME / 60 is an integer division down to the
            // minute, and 2000 hundredths * 10 become 20,000 thousandths. IS NOT 2 also keeps rows
            // whose DATA_TYPE is NULL.
            script << "DELETE FROM import_batch;\n"
                   << "INSERT INTO import_batch SELECT " << sql_text(key)
                   << ", TIME / 60, TEMPERARURE * 10, HUMIDITY * 10, NULL, NULL, 2, " << run_id << ", "
                   << sql_text(device.table + ":") << " || TIME || ':' || DATA_TYPE FROM phone.\"" << device.table
                   << "\" WHERE rowid > " << first << " AND rowid <= " << first + BATCH_ROWS
                   << " AND DATA_TYPE IS NOT 2 AND TEMPERARURE BETWEEN -6000 AND 10000"
                      " AND HUMIDITY BETWEEN 0 AND 10000 ORDER BY TIME;\n"
                   << SHELL_FLUSH;
        }
        // The refresh runs once per table, after all its batches, and the span and statistics
        // follow in the same transaction.
        script << SHELL_REFRESH_TOUCHED << shell_span_and_stats(key, SOURCE_SMARTPHONE) << "COMMIT;\n";
    }
    script << shell_finish(run_id);
}

int bench_phone(std::int64_t rows_per_device, const fs::path& folder)
{
    std::cout << "Phone backup: " << DEVICES << " device tables of " << rows_per_device << " rows\n";
    Verdict verdict;
    const fs::path first_folder = folder / "iPhone-1";
    const fs::path newer_folder = folder / "iPhone-2";
    auto generating = Clock::now();
    const PhoneBackup first = write_phone_backup(first_folder, rows_per_device);
    const std::int64_t first_valid = first.rows - first.placeholders;
    std::printf("  backup generated in %.1f s: %lld rows, %lld of them placeholders, %.0f MB\n",
        seconds_since(generating), static_cast<long long>(first.rows), static_cast<long long>(first.placeholders),
        static_cast<double>(fs::file_size(stored_path(first_folder, DATABASE_FILE_ID))) / 1e6);

    const fs::path ours_path = folder / "ours.sqlite3";
    const fs::path shell_path = folder / "shell.sqlite3";
    create_store(ours_path);
    fs::copy_file(ours_path, shell_path);

    // a. The whole backup into an empty store, and the shell's set-based load of the same rows.
    const ChildRun full = run_cli_import("import-backup", ours_path, first_folder, folder);
    verdict.require(full.status == 0, "the import ran");
    verdict.require(result_count(full, "rows_read") == first_valid, "rows read = generated rows without placeholders");
    verdict.require(result_count(full, "variants_added") == first_valid, "every valid row added a variant");
    const StoreCounts after_full = store_counts(ours_path, SOURCE_SMARTPHONE);
    verdict.require(after_full.variants == first_valid && after_full.minutes == first_valid
            && after_full.source_minutes == first_valid && after_full.devices == DEVICES,
        "the store holds every generated minute of every device");

    const fs::path script = folder / "phone.sql";
    write_phone_script(script, first_folder, first, rows_per_device, 1);
    const Timing shell = run_shell(shell_path, script, verdict);
    const StoreCounts shell_counts = store_counts(shell_path, SOURCE_SMARTPHONE);
    verdict.require(shell_counts.variants == first_valid && shell_counts.minutes == first_valid
            && shell_counts.source_minutes == first_valid,
        "the shell's store holds the same minutes");
    print_figure(
        "a. whole backup into an empty store", full.seconds, shell.seconds, full.cpu_seconds, shell.cpu_seconds, 1.3);

    // b. The same backup again: its run is complete.
    const ChildRun again = run_cli_import("import-backup", ours_path, first_folder, folder);
    verdict.require(
        again.status == 0 && result_count(again, "files_skipped") == 1 && result_count(again, "rows_read") == 0,
        "the second import of the same backup was skipped");
    const StoreCounts after_again = store_counts(ours_path, SOURCE_SMARTPHONE);
    verdict.require(after_again.variants == after_full.variants && after_again.minutes == after_full.minutes,
        "the skipped backup changed nothing");
    print_time("b. the same backup again (skipped)", again.seconds, 1.0);

    // c. A newer backup of the same phone with one more day of every device.
    generating = Clock::now();
    const PhoneBackup newer = write_newer_backup(first_folder, newer_folder, first, rows_per_device);
    const std::int64_t new_valid = (newer.rows - newer.placeholders) - first_valid;
    std::printf("  newer backup generated in %.1f s: %lld new rows of which %lld valid\n", seconds_since(generating),
        static_cast<long long>(newer.rows - first.rows), static_cast<long long>(new_valid));
    // The shell's baseline loads the same newer backup into a copy of the store as it is now.
    fs::remove(shell_path);
    fs::copy_file(ours_path, shell_path);
    write_phone_script(script, newer_folder, newer, rows_per_device + 1440, 2);
    const Timing shell_next = run_shell(shell_path, script, verdict);
    verdict.require(store_counts(shell_path, SOURCE_SMARTPHONE).variants == first_valid + new_valid,
        "the shell's copy holds the new day too");
    fs::remove(shell_path);
    const ChildRun next = run_cli_import("import-backup", ours_path, newer_folder, folder);
    verdict.require(next.status == 0 && result_count(next, "variants_added") == new_valid,
        "the newer backup added exactly its new day");
    const StoreCounts after_next = store_counts(ours_path, SOURCE_SMARTPHONE);
    verdict.require(after_next.variants == first_valid + new_valid && after_next.minutes == first_valid + new_valid
            && after_next.source_minutes == first_valid + new_valid,
        "the store holds the new day's minutes");
    print_time("c. newer backup with one more day per device", next.seconds, 5.0);
    print_figure("   the same against the shell (no goal of its own)", next.seconds, shell_next.seconds,
        next.cpu_seconds, shell_next.cpu_seconds, 0.0);

    // c2. A backup that holds only one more day of every device.
    const fs::path day_folder = folder / "iPad";
    const PhoneBackup day = write_day_backup(day_folder, newer, rows_per_device + 1440);
    const std::int64_t day_valid = day.rows - day.placeholders;
    const ChildRun day_run = run_cli_import("import-backup", ours_path, day_folder, folder);
    verdict.require(day_run.status == 0 && result_count(day_run, "variants_added") == day_valid,
        "the one-day backup added its day");
    const StoreCounts after_day = store_counts(ours_path, SOURCE_SMARTPHONE);
    verdict.require(after_day.variants == after_next.variants + day_valid
            && after_day.source_minutes == after_next.source_minutes + day_valid,
        "the store holds the one-day backup's minutes");
    print_time("c2. backup of another phone with only one new day", day_run.seconds, 2.0);

    // d. Peak memory of the import processes.
    print_memory("d. peak memory, whole backup (a)", full.peak_megabytes);
    print_memory("d. peak memory, skipped backup (b)", again.peak_megabytes);
    print_memory("d. peak memory, newer backup (c)", next.peak_megabytes);
    print_memory("d. peak memory, one-day backup (c2)", day_run.peak_megabytes);
    std::cout << (verdict.ok ? "  all checks passed\n" : "  SOME CHECKS FAILED\n");
    return verdict.ok ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// E-mail exports

constexpr std::int64_t EXPORT_DAYS = 30;
// 30 * 24 * 60 = 43,200 rows per file, also the upper limit for the shell script's batches over
// one file.
constexpr std::int64_t EXPORT_ROWS = EXPORT_DAYS * 24 * 60;

// `device` is the index into ROOMS. `duplicate` marks a copy of an earlier export and is what the
// expected number of distinct files is counted from.
struct EmailExport {
    fs::path path;
    int device = 0;
    bool duplicate = false;
};

// Gives "2021-01-01 00:00:00" for FIRST_MINUTE. It depends on the time zone that main sets: in a
// zone with summer time two different minutes could get the same text.
std::string local_text(std::int64_t minute)
{
    const std::time_t seconds = static_cast<std::time_t>(minute * 60);
    std::tm fields {};
    localtime_r(&seconds, &fields);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &fields);
    return text;
}

// One export: the header the vendor writes and one row a minute for 30 days.
void write_export(const fs::path& path, int device, std::int64_t first_minute)
{
    std::ofstream out(path, std::ios::binary);
    out << "Timestamp for sample frequency every 1 min min,Temperature_Celsius,Relative_Humidity\n";
    // The seed mixes start and device. Devices stay below the factor 31, so no two distinct
    // exports begin from the same seed, while a repeated run writes the same files again.
    std::uint64_t walk = static_cast<std::uint64_t>(first_minute) * 31 + static_cast<std::uint64_t>(device);
    // Tenths this time, as the file shows one decimal: 200 is written as 20.0.
    int temperature = 200 + device * 3;
    int humidity = 500 + device * 5;
    char line[64];
    for (std::int64_t minute = first_minute; minute < first_minute + EXPORT_ROWS; ++minute) {
        temperature = walked(walk, temperature, 150, 280);
        humidity = walked(walk, humidity, 350, 750);
        // Splits the tenths into whole and decimal digit, so 203 becomes "20.3". This works
        // because the walk's lower bounds keep both values positive. A line is about 30 characters
        // long and fits the buffer easily.
        const int length = std::snprintf(line, sizeof line, "%s,%d.%d,%d.%d\n", local_text(minute).c_str(),
            temperature / 10, temperature % 10, humidity / 10, humidity % 10);
        out.write(line, length);
    }
}

// FILES exports: 70 % distinct ones, ten devices taking turns with consecutive 30-day spans; the
// rest copies of them under other names in another folder, as saved twice from the mail program.
std::vector<EmailExport> write_exports(const fs::path& folder, std::int64_t files)
{
    // The integer division rounds the share of duplicates down: 2,000 files give 600 copies and
    // 1,400 distinct ones, 5 files give 1 and 4.
    const std::int64_t distinct = files - files * 3 / 10;
    std::vector<EmailExport> exports;
    fs::create_directories(folder / "Posteingang");
    fs::create_directories(folder / "Archiv");
    for (std::int64_t index = 0; index < distinct; ++index) {
        const int device = static_cast<int>(index % DEVICES);
        // Files 0 to 9 cover the first 30 days of the ten devices, file 10 is device 0 again with
        // the next 30 days. Spans of one device never overlap, so every row of the distinct files
        // is a new minute.
        const std::int64_t first_minute = FIRST_MINUTE + (index / DEVICES) * EXPORT_ROWS;
        // The room comes first because the device is recognised by the label in the file name. The
        // running number keeps the names unique.
        const fs::path path = folder / "Posteingang"
            / (std::string(ROOMS[device]) + "_export_" + local_text(first_minute).substr(0, 10) + "_"
                + std::to_string(index) + ".csv");
        write_export(path, device, first_minute);
        exports.push_back({path, device, false});
    }
    for (std::int64_t index = distinct; index < files; ++index) {
        // The step of 7 spreads the copies over the devices and wraps at the number of distinct
        // files. With 1,400 of them, copies 0, 200 and 400 all come from export 0, so some
        // contents exist more than twice. The reference is valid only until the push_back below,
        // which may move the vector's elements.
        const EmailExport& original = exports[static_cast<std::size_t>((index - distinct) * 7 % distinct)];
        const fs::path path
            = folder / "Archiv" / (original.path.stem().string() + " (" + std::to_string(index) + ").csv");
        fs::copy_file(original.path, path);
        exports.push_back({path, original.device, true});
    }
    return exports;
}

// The shell's load: the digests of all files (sha256sum), then each distinct content once.
Timing email_shell_baseline(const fs::path& folder, const std::vector<EmailExport>& exports, const fs::path& shell_path,
    Verdict& verdict, std::int64_t& distinct_found)
{
    const fs::path list = folder / "files.txt";
    {
        // The inner block closes the list before the command below reads it.
        std::ofstream out(list);
        for (const EmailExport& file : exports) {
            out << file.path.string() << '\n';
        }
    }
    const fs::path digests = folder / "digests.txt";
    int status = 0;
    // Turning line ends into null bytes lets xargs -0 pass on names with spaces, such as the
    // copies' " (1400)" suffix, unbroken. The redirection covers all sha256sum calls that xargs
    // may make.
    Timing timing = timed_system(
        "tr '\\n' '\\0' < '" + list.string() + "' | xargs -0 sha256sum > '" + digests.string() + "'", status);
    verdict.require(status == 0, "sha256sum hashed the files");

    std::map<std::string, fs::path> first_by_digest;
    // Keeps the distinct contents in the order of the list, while the map only answers whether a
    // digest has been seen.
    std::vector<std::pair<std::string, fs::path>> distinct;
    {
        std::ifstream in(digests);
        std::string line;
        while (std::getline(in, line)) {
            // A line of sha256sum is 64 hex digits, two separator characters and the path, which
            // therefore starts at position 66.
            const std::string digest = line.substr(0, 64);
            const fs::path path = line.substr(66);
            // emplace succeeds only for the first file of a content. The originals stand ahead of
            // their copies in the list, so the original is the one loaded.
            if (first_by_digest.emplace(digest, path).second) {
                distinct.emplace_back(digest, path);
            }
        }
    }
    distinct_found = static_cast<std::int64_t>(distinct.size());
    const fs::path script_path = folder / "email.sql";
    {
        std::ofstream script(script_path);
        script << SHELL_SETTINGS << SHELL_STAGING
               << "CREATE TEMP TABLE email_raw (ts TEXT, temperature TEXT, humidity TEXT);\nBEGIN;\n";
        // All devices are created up front in one transaction, so every file's rows find their
        // device. A plain INSERT is enough, as the shell's store is still empty.
        for (const char* room : ROOMS) {
            const std::string key = "NAME:" + normalize_name(room);
            script << "INSERT INTO devices (device_key, display_name, identity_source) VALUES (" << sql_text(key)
                   << ", " << sql_text(room) << ", 'email-label');\n";
        }
        script << "COMMIT;\n";
        int run_id = 0;
        for (const auto& [digest, path] : distinct) {
            ++run_id;
            // Builds the key from the file name as an import would have to. It must come out equal
            // to one of the keys inserted above for the rooms.
            const std::string key = "NAME:" + normalize_name(email_label(path.filename().string()));
            // The run, its rows and its completion form one transaction per file. Emptying
            // email_raw makes its rowids start at 1 again, which the batch ranges below rely on;
            // --skip 1 leaves out the header line.
            script << "BEGIN;\n"
                   << shell_run(run_id, "email", digest) << "DELETE FROM email_raw;\n.import --csv --skip 1 "
                   << sql_text(path.string()) << " email_raw\n";
            // Two rounds per file: rows 1 to 25,000, then 25,001 to 43,200.
            for (std::int64_t first = 0; first < EXPORT_ROWS; first += BATCH_ROWS) {
                // The 'utc' modifier reads the text as local time, which is UTC here because the
                // shell inherits TZ. ROUND comes before the CAST because CAST cuts off decimals,
                // and a product a hair below 20,300 would become 20,299. rowid + 1 is the line in
                // the file, counting the header.
                script << "DELETE FROM import_batch;\nINSERT INTO import_batch SELECT " << sql_text(key)
                       << ", CAST(strftime('%s', ts, 'utc') AS INTEGER) / 60, CAST(ROUND(temperature * 1000) AS "
                          "INTEGER), CAST(ROUND(humidity * 1000) AS INTEGER), NULL, NULL, 4, "
                       << run_id << ", " << sql_text(digest + ":") << " || (rowid + 1) FROM email_raw WHERE rowid > "
                       << first << " AND rowid <= " << first + BATCH_ROWS
                       << " AND strftime('%s', ts, 'utc') IS NOT NULL AND temperature + 0 BETWEEN -60 AND 100 AND "
                          "humidity + 0 BETWEEN 0 AND 100;\n"
                       << SHELL_FLUSH;
            }
            script << SHELL_REFRESH_TOUCHED << shell_finish(run_id) << "COMMIT;\n";
        }
        // Spans and statistics are computed once per device at the end, not after each file, since
        // each computation looks at all of the device's variants.
        script << "BEGIN;\n";
        for (const char* room : ROOMS) {
            script << shell_span_and_stats("NAME:" + normalize_name(room), SOURCE_EMAIL);
        }
        script << "COMMIT;\n";
    }
    // Only the two commands count towards the baseline. Picking the distinct files and writing the
    // script happen in this process and are not timed.
    timing += run_shell(shell_path, script_path, verdict);
    return timing;
}

int bench_email(std::int64_t files, const fs::path& folder)
{
    std::cout << "E-mail exports: " << files << " CSV files of " << EXPORT_DAYS << " days, 30 % duplicates\n";
    Verdict verdict;
    const fs::path exports_folder = folder / "Anhänge";
    const auto generating = Clock::now();
    const std::vector<EmailExport> exports = write_exports(exports_folder, files);
    const auto distinct
        = std::count_if(exports.begin(), exports.end(), [](const EmailExport& file) { return !file.duplicate; });
    // With the default size, 1,400 * 43,200 = 60,480,000 rows.
    const std::int64_t expected = distinct * EXPORT_ROWS;
    std::printf("  %lld files (%lld distinct, %lld rows) generated in %.1f s\n", static_cast<long long>(files),
        static_cast<long long>(distinct), static_cast<long long>(expected), seconds_since(generating));

    const fs::path ours_path = folder / "ours.sqlite3";
    const fs::path shell_path = folder / "shell.sqlite3";
    create_store(ours_path);
    fs::copy_file(ours_path, shell_path);

    // The import gets the parent folder of both subfolders, so it has to find the copies in
    // "Archiv" and recognise them by itself.
    const ChildRun ours = run_cli_import("import-email", ours_path, exports_folder, folder);
    verdict.require(ours.status == 0, "the import ran");
    // "files" must count contents, not paths. Copies met within the same run are expected in
    // neither figure, so files_skipped has to be 0.
    verdict.require(result_count(ours, "files") == distinct && result_count(ours, "files_skipped") == 0,
        "each distinct content imported once");
    verdict.require(result_count(ours, "rows_read") == expected && result_count(ours, "variants_added") == expected,
        "every row read and added");
    const StoreCounts counts = store_counts(ours_path, SOURCE_EMAIL);
    // The device count needs at least ten distinct exports, one per room, which takes 13 FILES or
    // more: 13 give 3 copies and 10 distinct ones.
    verdict.require(counts.variants == expected && counts.minutes == expected && counts.source_minutes == expected
            && counts.devices == DEVICES,
        "the store holds every minute of every export once");

    std::int64_t distinct_found = 0;
    const Timing shell = email_shell_baseline(folder, exports, shell_path, verdict, distinct_found);
    // Confirms that the baseline loaded the same work; otherwise the time ratio below would
    // compare different amounts of rows.
    verdict.require(distinct_found == distinct, "the shell found the same distinct contents");
    const StoreCounts shell_counts = store_counts(shell_path, SOURCE_EMAIL);
    verdict.require(shell_counts.variants == expected && shell_counts.minutes == expected
            && shell_counts.source_minutes == expected,
        "the shell's store holds the same minutes");
    print_figure(
        "e. digests and import of all exports", ours.seconds, shell.seconds, ours.cpu_seconds, shell.cpu_seconds, 1.5);
    print_memory("   peak memory of the e-mail import", ours.peak_megabytes);
    std::cout << (verdict.ok ? "  all checks passed\n" : "  SOME CHECKS FAILED\n");
    return verdict.ok ? 0 : 1;
}

// The stop of a phone import the program quits during: the import runs on a worker in this
// process, as in the program, and the worker is stopped `delay` after the first table began.
// Returns the seconds from the stop to the worker's end, and whether the import ended cancelled
// with its run still running.
std::pair<double, bool> stop_import_after(const fs::path& store_path, const fs::path& backup, double delay)
{
    MeasurementDatabase store(store_path);
    std::mutex mutex;
    std::condition_variable began_changed;
    bool began = false;
    bool cancelled = false;
    WorkerThread worker;
    worker.start("GoveeDatabaseImport", [&](const std::stop_token&) {
        try {
            store.import_ios_backup(backup, [&](const std::string& message) {
                if (message.starts_with("Smartphone 1/")) {
                    const std::lock_guard lock(mutex);
                    began = true;
                    began_changed.notify_all();
                }
            });
        } catch (const OperationCancelled&) {
            cancelled = true;
        }
    });
    {
        std::unique_lock lock(mutex);
        began_changed.wait(lock, [&] { return began; });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    const auto stopping = Clock::now();
    worker.stop();
    const double seconds = seconds_since(stopping);
    SqliteConnection connection = store.connect(true);
    return {seconds, cancelled && connection.query_text("SELECT status FROM import_runs") == "running"};
}

int bench_stop(std::int64_t rows_per_device, const fs::path& folder)
{
    std::cout << "Quit during a phone import: " << DEVICES << " device tables of " << rows_per_device << " rows\n";
    Verdict verdict;
    const fs::path backup = folder / "iPhone";
    const PhoneBackup written = write_phone_backup(backup, rows_per_device);
    // Before the import watched its worker's stop, quitting waited for the rest of the import.
    const fs::path whole_path = folder / "whole.sqlite3";
    create_store(whole_path);
    const auto whole_start = Clock::now();
    {
        MeasurementDatabase store(whole_path);
        const ImportResult result = store.import_ios_backup(backup);
        verdict.require(result.rows_read == written.rows - written.placeholders, "the whole import read every row");
    }
    const double whole = seconds_since(whole_start);
    std::printf("  %-58s %9.2f s\n", "the whole import (what a quit waited for before)", whole);
    int number = 0;
    for (const double delay : {0.2, 1.0, 3.0}) {
        const fs::path store_path = folder / ("stopped-" + std::to_string(++number) + ".sqlite3");
        create_store(store_path);
        const auto [seconds, kept_running] = stop_import_after(store_path, backup, delay);
        char what[80];
        std::snprintf(what, sizeof what, "stop %.1f s into the first table, until the import ended", delay);
        print_time(what, seconds, 3.0);
        verdict.require(kept_running, "the stopped import ended cancelled and its run stayed running");
    }
    std::cout << (verdict.ok ? "  all checks passed\n" : "  SOME CHECKS FAILED\n");
    return verdict.ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string what = argc > 1 ? argv[1] : "";
    const auto size = [&](std::int64_t fallback) { return argc > 2 ? std::atoll(argv[2]) : fallback; };
    if (what != "phone" && what != "email" && what != "stop") {
        std::cerr
            << "usage: hygrowart-bench-imports phone [ROWS_PER_DEVICE] | email [FILES] | stop [ROWS_PER_DEVICE]\n";
        return 2;
    }
    // The exports' local times are written and read in one zone without summer time, so every
    // minute of a file is a minute of its own and the counts can be checked exactly; the import and
    // the shell inherit the zone.
    setenv("TZ", "UTC", 1);
    tzset();
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::cout << std::unitbuf;
    QTemporaryDir folder;
    folder.setAutoRemove(std::getenv("HYGROWART_BENCH_KEEP") == nullptr);
    const fs::path path = folder.path().toStdString();
    std::cout << "working folder: " << path.string() << '\n';
    if (what == "stop") {
        return bench_stop(size(200'000), path);
    }
    return what == "phone" ? bench_phone(size(2'000'000), path) : bench_email(size(2'000), path);
}

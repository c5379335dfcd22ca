// What a start of the program costs as its journal grows: the real program (offscreen, ten
// simulated sensors) on a data folder whose journal has ten sensors heard once a minute, once with
// a small journal (the baseline) and once with years of it. For each it measures
//   first start   the start after an upgrade: the store and the journal's index take the whole
//                 journal in, in the background (the window does not wait);
//   second start  the time to "App gestartet", resident memory and processor time in the first
//                 30 s (every start from then on), and the time "--quit" takes to end it.
// Linux only (it reads /proc).
//
//   hygrowart-bench-start [LINES [BASELINE_LINES]]   (defaults 10000000 and 50000)

#include "analysis/history_chart_data.h"
#include "database/journal_index.h"
#include "generated_journal.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

using namespace hygrowart;
using Steady = std::chrono::steady_clock;

namespace {

double seconds_since(Steady::time_point start)
{
    return std::chrono::duration<double>(Steady::now() - start).count();
}

struct Measured {
    double first_index_seconds = 0.0; // the index's own figure of the first start
    double first_store_seconds = 0.0;
    double to_started = 0.0; // second start: spawn to "App gestartet"
    double resident_mb = 0.0; // after 30 s
    double peak_mb = 0.0;
    double cpu_seconds = 0.0; // in the first 30 s
    double quit_seconds = 0.0;
    // Reads of the journal's index the views make, in ms.
    double sightings_ms = 0.0; // the live table's earlier sightings of all ten sensors
    double chart_year_ms = 0.0; // the last year of one sensor, read and made chart data
    std::size_t chart_year_rows = 0;
    double table_page_ms = 0.0; // counting one sensor's rows and one page from their middle
};

class Program {
public:
    Program(QString binary, const QString& root) : _binary(std::move(binary)), _root(root)
    {
        QDir().mkpath(root + QStringLiteral("/home"));
        _environment = QProcessEnvironment::systemEnvironment();
        _environment.insert(QStringLiteral("HOME"), root + QStringLiteral("/home"));
        _environment.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/home/share"));
        _environment.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/home/config"));
        _environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + QStringLiteral("/home/run"));
        _environment.insert(QStringLiteral("HYGROWART_DATA_DIR"), data_folder());
        _environment.insert(QStringLiteral("HYGROWART_UPDATE_URL"), QStringLiteral("http://127.0.0.1:1/version.json"));
        _environment.insert(QStringLiteral("HYGROWART_SIMULATED_SENSORS"), QStringLiteral("10"));
        _environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        _environment.insert(QStringLiteral("TZ"), QStringLiteral("Europe/Berlin"));
        QDir().mkpath(root + QStringLiteral("/home/run"));
        QFile::setPermissions(root + QStringLiteral("/home/run"),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    QString data_folder() const { return _root + QStringLiteral("/daten"); }

    void start()
    {
        _process.setProcessEnvironment(_environment);
        _process.setProgram(_binary);
        _process.setArguments({QStringLiteral("--show")});
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process.setStandardOutputFile(QProcess::nullDevice());
        _process.start();
        _process.waitForStarted();
    }

    qint64 pid() const { return _process.processId(); }

    // Waits until the log holds `text` `count` times; false after the time-out.
    bool wait_for_log(const std::string& text, int count, double timeout_seconds) const
    {
        const auto start = Steady::now();
        while (seconds_since(start) < timeout_seconds) {
            if (occurrences(text) >= count) {
                return true;
            }
            QThread::msleep(5);
        }
        return false;
    }

    int occurrences(const std::string& text) const
    {
        std::ifstream file(QString(data_folder() + QStringLiteral("/hygrowart.log")).toStdString());
        std::stringstream content;
        content << file.rdbuf();
        const std::string log = content.str();
        int count = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            ++count;
        }
        return count;
    }

    // The number in the last log line with `text`, right after it ("… in 12.3 s").
    double figure_after(const std::string& text, const std::string& before) const
    {
        std::ifstream file(QString(data_folder() + QStringLiteral("/hygrowart.log")).toStdString());
        std::string line;
        double value = 0.0;
        while (std::getline(file, line)) {
            const std::size_t at = line.find(text);
            if (at == std::string::npos) {
                continue;
            }
            const std::size_t number = line.find(before, at);
            if (number != std::string::npos) {
                value = std::stod(line.substr(number + before.size()));
            }
        }
        return value;
    }

    double quit()
    {
        const auto start = Steady::now();
        QProcess quitter;
        quitter.setProcessEnvironment(_environment);
        quitter.start(_binary, {QStringLiteral("--quit")});
        quitter.waitForFinished(30'000);
        _process.waitForFinished(60'000);
        return seconds_since(start);
    }

private:
    QString _binary;
    QString _root;
    QProcessEnvironment _environment;
    QProcess _process;
};

// Resident and peak memory in MB, and processor time in seconds, of a running process.
void sample(qint64 pid, double& resident_mb, double& peak_mb, double& cpu_seconds)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            resident_mb = std::stod(line.substr(6)) / 1024.0;
        } else if (line.rfind("VmHWM:", 0) == 0) {
            peak_mb = std::stod(line.substr(6)) / 1024.0;
        }
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14 || index == 15) {
            ticks += std::stol(field);
        }
    }
    cpu_seconds = static_cast<double>(ticks) / 100.0;
}

Measured measure(const QString& binary, long lines)
{
    QTemporaryDir root;
    Program program(binary, root.path());
    QDir().mkpath(program.data_folder());
    const auto generating = Steady::now();
    bench::write_journal(QString(program.data_folder() + QStringLiteral("/readings.jsonl")).toStdString(), lines);
    std::printf("  journal of %ld lines written in %.1f s\n", lines, seconds_since(generating));
    std::fflush(stdout);

    Measured result;
    program.start();
    if (!program.wait_for_log("Journal-Index:", 1, 3600) || !program.wait_for_log("Journal-Migration:", 1, 3600)) {
        std::fprintf(stderr, "the first start did not take the journal in\n");
    }
    result.first_index_seconds = program.figure_after("Journal-Index:", "Zeilen in ");
    result.first_store_seconds = program.figure_after("Journal-Migration:", "Zeilen in ");
    program.quit();

    // What the views ask of the index, from the index the program made.
    {
        const JournalIndex index(
            journal_index_path(QString(program.data_folder() + QStringLiteral("/readings.jsonl")).toStdString()));
        const MomentRange all {Timestamp {}, std::nullopt};
        auto started = Steady::now();
        std::int64_t counted = 0;
        for (int sensor = 0; sensor < 10; ++sensor) {
            char address[18];
            std::snprintf(address, sizeof address, "A4:C1:38:%02X:20:%02X", 0x10 + sensor, 0x30 + sensor);
            counted += index.sightings(address, all).span.statistics.count;
        }
        result.sightings_ms = seconds_since(started) * 1000;
        if (counted != lines) {
            std::fprintf(stderr, "the index counts %lld sightings, not %ld\n", static_cast<long long>(counted), lines);
        }
        const auto span = index.moment_span("A4:C1:38:10:20:30", true);
        started = Steady::now();
        const std::vector<JournalRow> year = index.rows(
            "A4:C1:38:10:20:30", {span ? span->second - std::chrono::days(365) : Timestamp {}, std::nullopt}, true);
        std::vector<std::uint32_t> indices(year.size());
        for (std::size_t position = 0; position < indices.size(); ++position) {
            indices[position] = static_cast<std::uint32_t>(position);
        }
        const HistoryChartData chart = history_chart_data(year, indices, 60);
        result.chart_year_ms = seconds_since(started) * 1000;
        result.chart_year_rows = year.size();
        started = Steady::now();
        const std::int64_t rows = index.count("A4:C1:38:10:20:30", all, true);
        const std::vector<JournalRow> page = index.page_rows("A4:C1:38:10:20:30", all, true, rows / 2, 512);
        result.table_page_ms = seconds_since(started) * 1000;
        if (page.size() != 512 || chart.empty) {
            std::fprintf(stderr, "a view's read came back short\n");
        }
    }

    const auto started = Steady::now();
    program.start();
    if (!program.wait_for_log("App gestartet", 2, 120)) {
        std::fprintf(stderr, "the second start did not reach \"App gestartet\"\n");
    }
    result.to_started = seconds_since(started);
    while (seconds_since(started) < 30.0) {
        QThread::msleep(100);
    }
    sample(program.pid(), result.resident_mb, result.peak_mb, result.cpu_seconds);
    result.quit_seconds = program.quit();
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const long lines = argc > 1 ? std::stol(argv[1]) : 10'000'000;
    const long baseline_lines = argc > 2 ? std::stol(argv[2]) : 50'000;
    const QString binary = QCoreApplication::applicationDirPath() + QStringLiteral("/hygrowart");
    if (!QFile::exists(binary)) {
        std::fprintf(stderr, "%s not found\n", binary.toLocal8Bit().constData());
        return 2;
    }
    std::printf("baseline, %ld lines:\n", baseline_lines);
    const Measured small = measure(binary, baseline_lines);
    std::printf("%ld lines:\n", lines);
    const Measured large = measure(binary, lines);
    std::printf("\n%-44s %12s %12s %8s\n", "", "baseline", "years", "ratio");
    const auto row = [](const char* what, double a, double b, const char* goal) {
        std::printf("%-44s %12.2f %12.2f %8.2f   %s\n", what, a, b, a > 0 ? b / a : 0.0, goal);
    };
    row("first start: index built (s, background)", small.first_index_seconds, large.first_index_seconds, "");
    row("first start: store took it in (s, background)", small.first_store_seconds, large.first_store_seconds, "");
    row("second start: to \"App gestartet\" (s)", small.to_started, large.to_started, "goal <= 0.5 s and <= 1.2 x");
    row("second start: resident memory after 30 s (MB)", small.resident_mb, large.resident_mb,
        "goal <= 150 MB, within 30 MB");
    row("second start: peak resident memory (MB)", small.peak_mb, large.peak_mb, "");
    row("second start: processor time in 30 s (s)", small.cpu_seconds, large.cpu_seconds, "goal within 1 s");
    row("second start: --quit until ended (s)", small.quit_seconds, large.quit_seconds, "goal <= 3 s");
    row("live table: earlier sightings of 10 sensors (ms)", small.sightings_ms, large.sightings_ms, "");
    std::printf(
        "%-44s %12zu %12zu\n", "history chart: rows of the last year", small.chart_year_rows, large.chart_year_rows);
    row("history chart: read and chart data (ms)", small.chart_year_ms, large.chart_year_ms,
        "goal <= 300 ms with the drawing");
    row("history table: count and a middle page (ms)", small.table_page_ms, large.table_page_ms, "");
    return 0;
}

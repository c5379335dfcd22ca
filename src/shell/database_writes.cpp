#include "shell/database_writes.h"

#include "platform/thread_name.h"

#include <QDir>
#include <QLoggingCategory>

#include <thread>

Q_LOGGING_CATEGORY(lcDatabaseWrites, "Hygrowart")

namespace hygrowart {

namespace {

bool is_live_road(std::string_view source)
{
    return source == SOURCE_ADVERTISEMENT || source == SOURCE_ESPHOME_PROXY || source == SOURCE_PEER_PC;
}

} // namespace

std::filesystem::path measurement_database_path(const std::string& database_path_setting, const QString& data_folder)
{
    QString setting = QString::fromStdString(database_path_setting).trimmed();
    if (setting.isEmpty()) {
        return QDir(data_folder).filePath(QStringLiteral("govee-measurements.sqlite3")).toStdU16String();
    }
    if (setting == u'~' || setting.startsWith(QStringLiteral("~/")) || setting.startsWith(QStringLiteral("~\\"))) {
        setting = QDir::homePath() + setting.mid(1);
    }
    return setting.toStdU16String();
}

std::vector<DatabaseNamePeriod> registry_name_periods(const MeasurementDatabase& database)
{
    std::vector<DatabaseNamePeriod> periods;
    for (const DatabaseNamePeriodRecord& record : database.database_name_periods()) {
        periods.push_back({record.address, record.ble_name.value_or(std::string()), record.name, record.first_minute,
            record.last_minute});
    }
    return periods;
}

std::size_t migrate_journal(
    MeasurementDatabase& database, std::span<const JournalRow> rows, const DeviceRegistry& registry)
{
    std::size_t handed_over = 0;
    const LiveRowNamer namer = [&](const JournalRow& row) -> std::optional<std::string_view> {
        if (!is_live_road(row.effective_source())) {
            return std::nullopt; // rows read from the sensor's memory are not live rows
        }
        ++handed_over;
        const std::optional<Timestamp> instant = row.instant();
        const Moment when = instant ? Moment(*instant) : Moment(std::string_view(row.timestamp_text()));
        const std::optional<DeviceIdentity> identity = registry.identity_for(row.address(), when);
        if (!identity) {
            return std::string_view();
        }
        return std::string_view(intern_text(registry.display_name(*identity, when)));
    };
    database.add_live_rows(rows, namer, JOURNAL_MIGRATION_SOURCE_REF);
    return handed_over;
}

std::string transport_source_ref(std::string_view source, std::string_view proxy_host)
{
    std::string reference(source);
    if (!proxy_host.empty()) {
        reference += ':';
        reference += proxy_host;
    }
    return reference;
}

DatabaseWriter::DatabaseWriter(std::shared_ptr<MeasurementDatabase> database) : _database(std::move(database)) { }

DatabaseWriter::~DatabaseWriter()
{
    wait_idle(std::chrono::seconds(3));
}

void DatabaseWriter::write(std::vector<JournalRow> rows, std::string source_ref)
{
    if (rows.empty() || !_database) {
        return;
    }
    {
        const std::lock_guard lock(_shared->mutex);
        ++_shared->running;
    }
    // The thread owns what it uses, so it may outlive this writer when the program ends.
    std::thread([database = _database, shared = _shared, rows = std::move(rows), source_ref = std::move(source_ref)] {
        set_current_thread_name("db-write");
        try {
            database->add_live_rows(rows, source_ref);
        } catch (const std::exception& error) {
            qCWarning(lcDatabaseWrites).noquote()
                << "Messwerte konnten nicht in die Datenbank geschrieben werden (sie stehen im Journal):"
                << QString::fromUtf8(error.what());
        }
        const std::lock_guard lock(shared->mutex);
        --shared->running;
        shared->idle.notify_all();
    }).detach();
}

bool DatabaseWriter::wait_idle(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(_shared->mutex);
    return _shared->idle.wait_for(lock, timeout, [this] { return _shared->running == 0; });
}

} // namespace hygrowart

#include "shell/app_settings.h"

#include "platform/atomic_file.h"
#include "platform/autostart.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>

Q_LOGGING_CATEGORY(lcSettings, "Hygrowart")

namespace hygrowart {

namespace {

const QString STANDARD_SUBFOLDER = QStringLiteral("BrackwaldSoftware/Hygrowart");

QString created(const QString& folder)
{
    // A folder that cannot be created shows up as a failure of the first file written there.
    QDir().mkpath(folder);
    return folder;
}

QString standard_folder()
{
    QString base = qEnvironmentVariable("LOCALAPPDATA");
    if (base.trimmed().isEmpty()) {
        base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    }
    if (base.isEmpty()) {
        base = project_root();
    }
    return QDir::cleanPath(QDir(base).absoluteFilePath(STANDARD_SUBFOLDER));
}

std::filesystem::path native_path(const QString& path)
{
    return std::filesystem::path(path.toStdU16String());
}

// The file's contents when it holds a JSON object, else nothing.
std::optional<SettingsRecord> read_settings_object(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QByteArray bytes = file.readAll();
    SettingsRecord parsed = SettingsRecord::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (!parsed.is_object()) {
        return std::nullopt; // also a parse failure, which gives a "discarded" value
    }
    return parsed;
}

bool is_protected_form(const SettingsRecord& value)
{
    return value.is_object() && value.size() == 2 && value.contains("protection") && value["protection"].is_string()
        && value.contains("value") && value["value"].is_string();
}

bool is_secret(const std::string& key)
{
    return std::find(SECRET_SETTINGS.begin(), SECRET_SETTINGS.end(), key) != SECRET_SETTINGS.end();
}

SettingsRecord make_defaults()
{
    SettingsRecord columns = SettingsRecord::array();
    for (const std::string_view column : DEFAULT_VISIBLE_COLUMNS) {
        columns.push_back(std::string(column));
    }
    // clang-format off
    SettingsRecord defaults = SettingsRecord::object();
    defaults["scan_interval_seconds"] = 60;
    defaults["scan_duration_seconds"] = 8;
    defaults["reachable_seconds"] = 150;
    defaults["autostart"] = false;
    defaults["start_hidden"] = true;
    defaults["temperature_unit"] = "C";
    defaults["esphome_proxy_enabled"] = false;
    defaults["esphome_proxy_host"] = "";
    defaults["esphome_proxy_port"] = 6053;
    defaults["esphome_proxy_noise_psk"] = "";
    defaults["peer_receiver_enabled"] = false;
    defaults["peer_receiver_bind"] = "0.0.0.0";
    defaults["peer_receiver_port"] = 8765;
    defaults["peer_token"] = "";
    defaults["peer_sender_enabled"] = false;
    defaults["peer_central_url"] = "";
    defaults["folder_exchange_path"] = "";
    defaults["folder_export_enabled"] = false;
    defaults["folder_import_enabled"] = false;
    defaults["folder_export_interval_minutes"] = 5;
    defaults["folder_import_interval_minutes"] = 2;
    defaults["folder_write_acknowledgements"] = false;
    defaults["database_path"] = "";
    defaults["device_names"] = SettingsRecord::object();
    defaults["window_geometry"] = "1080x620";
    defaults["visible_columns"] = columns;
    // clang-format on
    return defaults;
}

// The record in file order: the defaults' keys first, then the others as they entered.
SettingsRecord in_file_order(const SettingsRecord& record)
{
    SettingsRecord ordered = SettingsRecord::object();
    for (const auto& [key, _] : default_settings().items()) {
        if (const auto found = record.find(key); found != record.end()) {
            ordered[key] = *found;
        }
    }
    for (const auto& [key, value] : record.items()) {
        if (!ordered.contains(key)) {
            ordered[key] = value;
        }
    }
    return ordered;
}

std::string ascii_trimmed(const QByteArray& bytes)
{
    const bool ascii
        = std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return ascii ? bytes.trimmed().toStdString() : std::string();
}

// The identifier a file holds, or nothing when it is missing, unreadable or not a version-4 UUID.
std::optional<std::string> id_in_file(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    return canonical_uuid4(ascii_trimmed(file.readAll()));
}

void write_id_file(const QString& path, const std::string& id)
{
    QFile file(path);
    const QByteArray line = QByteArray::fromStdString(id + "\n");
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(line) != line.size() || !file.flush()) {
        throw std::runtime_error("Die Installationskennung konnte nicht gespeichert werden: "
            + QDir::toNativeSeparators(path).toStdString() + ": " + file.errorString().toStdString());
    }
}

// Two threads (start-up and the update check) may reconcile at once; without this, two first
// runs could each invent an identifier.
std::mutex installation_id_mutex;

} // namespace

// --- Folders

QString project_root()
{
    return QCoreApplication::applicationDirPath();
}

QString resource_path(const QString& relative)
{
    return resource_path_in(project_root(), relative);
}

QString resource_path_in(const QString& program_folder, const QString& relative)
{
    const QDir folder(program_folder);
    const QString beside = QDir::cleanPath(folder.filePath(relative));
    // The installed data folder as seen from the program's folder, from the build's install
    // layout (cmake/InstallLayout.cmake).
    const QString installed
        = QDir::cleanPath(folder.filePath(QStringLiteral(HYGROWART_INSTALLED_RESOURCES) + u'/' + relative));
    return !QFileInfo::exists(beside) && QFileInfo::exists(installed) ? installed : beside;
}

QString app_data_dir()
{
    const QString override_folder = qEnvironmentVariable("HYGROWART_DATA_DIR").trimmed();
    if (!override_folder.isEmpty()) {
        return created(QDir::cleanPath(QDir(override_folder).absolutePath()));
    }
    return created(standard_folder());
}

QString control_path()
{
    return created(standard_folder());
}

QString settings_path()
{
    return QDir(app_data_dir()).filePath(QStringLiteral("settings.json"));
}

// --- The settings record

const SettingsRecord& default_settings()
{
    static const SettingsRecord defaults = make_defaults();
    return defaults;
}

AppSettings::AppSettings(QString settings_file, std::shared_ptr<SecretProtection> secret_protection)
    : _settings_file(std::move(settings_file)),
      _secret_protection(std::move(secret_protection)),
      _record(default_settings())
{
}

void AppSettings::load()
{
    const std::lock_guard lock(_mutex);
    SettingsRecord record = default_settings();
    if (const std::optional<SettingsRecord> file = read_settings_object(_settings_file)) {
        for (const auto& [key, value] : file->items()) {
            record[key] = value;
        }
    }
    if (!record["device_names"].is_object()) {
        record["device_names"] = SettingsRecord::object();
    }
    std::map<std::string, StoredSecret> stored_secrets;
    for (const std::string_view secret_key : SECRET_SETTINGS) {
        const std::string key(secret_key);
        SettingsRecord& value = record[key];
        if (!is_protected_form(value)) {
            continue; // plain: written protected at the next save
        }
        const std::string method = value["protection"].get<std::string>();
        std::optional<std::string> plain;
        if (_secret_protection && _secret_protection->method() == method) {
            plain = _secret_protection->unprotect(key, value["value"].get<std::string>());
        }
        if (!plain) {
            qCWarning(lcSettings).noquote()
                << QStringLiteral("Die geschützte Einstellung %1 lässt sich nicht lesen (Verfahren %2); sie gilt als "
                                  "leer und bleibt in settings.json erhalten.")
                       .arg(QString::fromStdString(key), QString::fromStdString(method));
        }
        stored_secrets[key] = {plain.value_or(std::string()), value, !plain.has_value()};
        value = plain.value_or(std::string());
    }
    _record = std::move(record);
    _stored_secrets = std::move(stored_secrets);
}

void AppSettings::save()
{
    const std::lock_guard lock(_mutex);
    SettingsRecord file = in_file_order(_record);
    for (auto& [key, value] : file.items()) {
        if (is_secret(key)) {
            value = stored_form(key, value);
        }
    }
    const std::string text = file.dump(2, ' ', false, SettingsRecord::error_handler_t::replace) + "\n";
    const QFileInfo target(_settings_file);
    const QString temporary = target.dir().filePath(target.completeBaseName() + QStringLiteral(".tmp"));
    try {
        created(target.absolutePath());
        write_file_atomically(native_path(_settings_file), native_path(temporary), text);
    } catch (const std::system_error& error) {
        throw std::runtime_error(std::string("Die Einstellungen konnten nicht gespeichert werden: ") + error.what());
    }
}

SettingsRecord AppSettings::stored_form(const std::string& key, const SettingsRecord& value)
{
    if (!value.is_string()) {
        return value;
    }
    const std::string plain = value.get<std::string>();
    const auto known = _stored_secrets.find(key);
    if (known != _stored_secrets.end() && known->second.plain == plain) {
        // Unchanged: no new keyring entry, no new ciphertext; an unreadable secret stays as it was.
        return known->second.stored;
    }
    if (plain.empty()) {
        _stored_secrets.erase(key);
        return value;
    }
    if (_secret_protection) {
        const std::string method = _secret_protection->method();
        std::string previous;
        if (known != _stored_secrets.end() && known->second.stored["protection"] == method) {
            previous = known->second.stored["value"].get<std::string>();
        }
        if (const std::optional<std::string> protected_text = _secret_protection->protect(key, plain, previous)) {
            SettingsRecord stored = SettingsRecord::object();
            stored["protection"] = method;
            stored["value"] = *protected_text;
            _stored_secrets[key] = {plain, stored, false};
            return stored;
        }
    }
    _stored_secrets.erase(key);
    if (_warned_unprotected.insert(key).second) {
        qCWarning(lcSettings).noquote() << QStringLiteral(
            "Die Einstellung %1 wird ohne Schutz gespeichert, weil kein Schlüsselspeicher sie "
            "annimmt; settings.json ist nur für den eigenen Benutzer lesbar.")
                                               .arg(QString::fromStdString(key));
    }
    return value;
}

SettingsRecord AppSettings::snapshot() const
{
    const std::lock_guard lock(_mutex);
    return _record;
}

SettingsRecord AppSettings::value(const std::string& key) const
{
    const std::lock_guard lock(_mutex);
    const auto found = _record.find(key);
    return found == _record.end() ? SettingsRecord() : *found;
}

void AppSettings::set(const std::string& key, SettingsRecord value)
{
    const std::lock_guard lock(_mutex);
    _record[key] = std::move(value);
}

void AppSettings::update(const std::function<void(SettingsRecord& record)>& change)
{
    const std::lock_guard lock(_mutex);
    SettingsRecord changed = _record;
    change(changed);
    _record = std::move(changed); // a change that throws leaves the record as it was
}

bool AppSettings::is_secret_unreadable(const std::string& key) const
{
    const std::lock_guard lock(_mutex);
    const auto known = _stored_secrets.find(key);
    const auto current = _record.find(key);
    return known != _stored_secrets.end() && known->second.unreadable && current != _record.end()
        && current->is_string() && current->get<std::string>().empty();
}

ScanTiming AppSettings::scan_timing() const
{
    const SettingsRecord interval = value("scan_interval_seconds");
    const SettingsRecord duration = value("scan_duration_seconds");
    ScanTiming timing;
    if (interval.is_number()) {
        timing.scan_interval_seconds = interval.get<double>();
    }
    if (duration.is_number()) {
        timing.scan_duration_seconds = duration.get<double>();
    }
    return timing;
}

int AppSettings::scan_interval_seconds() const
{
    // The scan worker's own bound, so the local scan and the proxy agree.
    return static_cast<int>(std::min<long long>(
        effective_scan_interval(scan_timing().scan_interval_seconds).count(), std::numeric_limits<int>::max()));
}

double AppSettings::scan_duration_seconds() const
{
    return effective_scan_duration(scan_timing().scan_duration_seconds);
}

int AppSettings::bounded_integer(const std::string& key, int fallback, int low, int high) const
{
    const SettingsRecord stored = value(key);
    if (!stored.is_number()) {
        return fallback;
    }
    const double number = stored.get<double>();
    if (!std::isfinite(number)) {
        return fallback;
    }
    return static_cast<int>(std::clamp(std::trunc(number), static_cast<double>(low), static_cast<double>(high)));
}

int AppSettings::esphome_proxy_port() const
{
    return bounded_integer("esphome_proxy_port", 6053, 1, 65535);
}

int AppSettings::peer_receiver_port() const
{
    return bounded_integer("peer_receiver_port", 8765, 1, 65535);
}

std::string AppSettings::peer_receiver_bind() const
{
    const std::string bind = QString::fromStdString(text("peer_receiver_bind")).trimmed().toStdString();
    return bind.empty() ? "0.0.0.0" : bind;
}

int AppSettings::folder_export_interval_minutes() const
{
    return bounded_integer("folder_export_interval_minutes", 5, 1, 1440);
}

int AppSettings::folder_import_interval_minutes() const
{
    return bounded_integer("folder_import_interval_minutes", 2, 1, 1440);
}

int AppSettings::peer_search_seconds() const
{
    return bounded_integer("peer_search_seconds", 5, 1, 30);
}

std::string AppSettings::temperature_unit() const
{
    const std::string unit = text("temperature_unit");
    return unit == "F" || unit == "K" ? unit : "C";
}

bool AppSettings::flag(const std::string& key) const
{
    const SettingsRecord stored = value(key);
    if (stored.is_boolean()) {
        return stored.get<bool>();
    }
    const auto fallback = default_settings().find(key);
    return fallback != default_settings().end() && fallback->is_boolean() && fallback->get<bool>();
}

std::string AppSettings::text(const std::string& key) const
{
    const SettingsRecord stored = value(key);
    if (stored.is_string()) {
        return stored.get<std::string>();
    }
    const auto fallback = default_settings().find(key);
    return fallback != default_settings().end() && fallback->is_string() ? fallback->get<std::string>() : "";
}

double AppSettings::number(const std::string& key) const
{
    const SettingsRecord stored = value(key);
    if (stored.is_number()) {
        return stored.get<double>();
    }
    const auto fallback = default_settings().find(key);
    return fallback != default_settings().end() && fallback->is_number() ? fallback->get<double>() : 0.0;
}

// --- Autostart

QString launch_command(bool autostart)
{
    QString command
        = QLatin1Char('"') + QDir::toNativeSeparators(QCoreApplication::applicationFilePath()) + QLatin1Char('"');
    if (autostart) {
        command += QStringLiteral(" --autostart");
    }
    return command;
}

bool set_autostart(bool enabled)
{
    return enabled ? write_autostart_command(launch_command(true).toStdString()) : remove_autostart_command();
}

bool is_autostart_enabled()
{
    const std::optional<std::string> command = read_autostart_command();
    return command && QString::fromStdString(*command).trimmed() == launch_command(true);
}

// --- Installation identifier

std::optional<std::string> canonical_uuid4(std::string_view text)
{
    std::string rest(text);
    std::transform(rest.begin(), rest.end(), rest.begin(),
        [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    if (rest.rfind("urn:uuid:", 0) == 0) {
        rest.erase(0, 9);
    }
    if (rest.size() >= 2 && rest.front() == '{' && rest.back() == '}') {
        rest = rest.substr(1, rest.size() - 2);
    }
    std::string digits;
    if (rest.size() == 36) {
        for (std::size_t i = 0; i < rest.size(); ++i) {
            const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
            if (hyphen_place != (rest[i] == '-')) {
                return std::nullopt;
            }
            if (!hyphen_place) {
                digits += rest[i];
            }
        }
    } else if (rest.size() == 32) {
        digits = rest;
    } else {
        return std::nullopt;
    }
    const auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    if (!std::all_of(digits.begin(), digits.end(), is_hex)) {
        return std::nullopt;
    }
    // Version 4 of the RFC 4122 variant: version digit 4, variant bits 10.
    if (digits[12] != '4' || std::string_view("89ab").find(digits[16]) == std::string_view::npos) {
        return std::nullopt;
    }
    return digits.substr(0, 8) + '-' + digits.substr(8, 4) + '-' + digits.substr(12, 4) + '-' + digits.substr(16, 4)
        + '-' + digits.substr(20);
}

std::string get_installation_id(const QString& data_folder, InstallationIdStore& registry_value)
{
    const std::lock_guard lock(installation_id_mutex);
    const QString hidden_file = QDir(data_folder).filePath(QStringLiteral(".installation"));
    const QString text_file = QDir(data_folder).filePath(QStringLiteral("installation-id.txt"));

    const std::optional<std::string> hidden = id_in_file(hidden_file);
    std::optional<std::string> registry;
    if (const std::optional<std::string> stored = registry_value.read()) {
        registry = canonical_uuid4(*stored);
    }
    const std::optional<std::string> text = id_in_file(text_file);

    std::string id;
    if (hidden) {
        id = *hidden;
    } else if (registry) {
        id = *registry;
    } else if (text) {
        id = *text;
    } else {
        // QUuid draws from the system's cryptographically secure source.
        id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString();
    }

    if (hidden != id) {
        write_id_file(hidden_file, id);
    }
    if (text != id) {
        write_id_file(text_file, id);
    }
    if (registry != id && !registry_value.write(id)) {
        qCWarning(lcSettings) << "Die Installationskennung ließ sich nicht in der Registrierung ablegen.";
    }
    return id;
}

std::string get_installation_id()
{
    const std::unique_ptr<InstallationIdStore> registry_value = platform_installation_id_store();
    return get_installation_id(app_data_dir(), *registry_value);
}

} // namespace hygrowart

/*
 * Holds the program's settings as one JSON record, keeps them in a file and settles the
 * installation identifier. AppSettings::load lays the file over the defaults and turns protected
 * secrets into plain text; save goes the other way through stored_form. Values from the file enter
 * the record largely unchecked, and the read_setting overloads bound them at the time of reading.
 * _stored_secrets pairs a secret's plain text with its stored form, so that an unchanged or
 * unreadable one is written back as it was; _mutex guards it and the record. Call load before
 * save, which writes the whole record and would otherwise replace the file with defaults.
 */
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
#include <type_traits>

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
    // UTF-16 on the way, because Windows reads a narrow string in the active code page and loses
    // letters outside it.
    return std::filesystem::path(path.toStdU16String());
}

// The file's contents when it holds a JSON object, else nothing.
std::optional<SettingsRecord> read_settings_object(const QString& path)
{
    // Read so that a save meanwhile is not refused on Windows.
    const std::optional<std::string> bytes = read_replaceable_file(native_path(path));
    if (!bytes) {
        return std::nullopt;
    }
    // The false switches parse exceptions off, so a damaged file counts like a missing one and
    // load goes on with the defaults.
    SettingsRecord parsed = SettingsRecord::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (!parsed.is_object()) {
        return std::nullopt; // also a parse failure, which gives a "discarded" value
    }
    return parsed;
}

bool is_protected_form(const SettingsRecord& value)
{
    // Exactly these two strings and no third member; another object is taken for an ordinary value
    // and left alone.
    return value.is_object() && value.size() == 2 && value.contains("protection") && value["protection"].is_string()
        && value.contains("value") && value["value"].is_string();
}

// The keys of the settings the table marks secret.
const std::vector<std::string>& secret_keys()
{
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> found;
        const auto add_if_secret = [&found](const auto& setting) {
            if constexpr (std::is_same_v<std::decay_t<decltype(setting)>, settings::Text>) {
                if (setting.secret) {
                    found.emplace_back(setting.key);
                }
            }
        };
#define HYGROWART_ADD_IF_SECRET(kind, name, ...) add_if_secret(settings::name);
        // Both lists of the table are walked, as a setting kept out of the defaults can be secret
        // too.
        HYGROWART_SETTINGS(HYGROWART_ADD_IF_SECRET, HYGROWART_ADD_IF_SECRET)
#undef HYGROWART_ADD_IF_SECRET
        return found;
    }();
    return keys;
}

bool is_secret(const std::string& key)
{
    const std::vector<std::string>& keys = secret_keys();
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// A default the reads would bound away, or a choice that is not among the choices, is a slip
// of the table; it shows at compile time.
constexpr bool fallback_is_readable(const settings::Integer& setting)
{
    return setting.low <= setting.fallback && setting.fallback <= setting.high;
}
constexpr bool fallback_is_readable(const settings::Real& setting)
{
    return setting.low <= setting.fallback && setting.fallback <= setting.high;
}
constexpr bool fallback_is_readable(const settings::Text& setting)
{
    // Compared letter by letter, although the reads ignore case: a failed read returns the
    // fallback itself, so it must be spelled as a choice.
    return setting.choices.empty()
        || std::find(setting.choices.begin(), setting.choices.end(), setting.fallback) != setting.choices.end();
}
// The kinds without bounds or choices end up here; the plain overloads above win for the others.
template <typename Setting> constexpr bool fallback_is_readable(const Setting&)
{
    return true;
}
#define HYGROWART_CHECK_FALLBACK(kind, name, ...)                                                                      \
    static_assert(fallback_is_readable(settings::name), "the default of " #name " is not one its reads give");
HYGROWART_SETTINGS(HYGROWART_CHECK_FALLBACK, HYGROWART_CHECK_FALLBACK)
#undef HYGROWART_CHECK_FALLBACK

SettingsRecord make_defaults()
{
    // Every read of an absent value gives the setting's fallback.
    const SettingsRecord empty = SettingsRecord::object();
    SettingsRecord defaults = SettingsRecord::object();
#define HYGROWART_DEFAULT(kind, name, ...) write_setting(defaults, settings::name, read_setting(empty, settings::name));
#define HYGROWART_NOT_IN_THE_DEFAULTS(kind, name, ...)
    HYGROWART_SETTINGS(HYGROWART_DEFAULT, HYGROWART_NOT_IN_THE_DEFAULTS)
#undef HYGROWART_DEFAULT
#undef HYGROWART_NOT_IN_THE_DEFAULTS
    return defaults;
}

// The stored value of a key, or null when the record has none.
const SettingsRecord* stored_value(const SettingsRecord& record, std::string_view key)
{
    const auto found = record.find(key);
    return found == record.end() ? nullptr : &*found;
}

// A finite number stored under the key, or nothing (true and false are no numbers here).
std::optional<double> stored_number(const SettingsRecord& record, std::string_view key)
{
    const SettingsRecord* value = stored_value(record, key);
    if (value == nullptr || !value->is_number()) {
        return std::nullopt;
    }
    const double number = value->get<double>();
    // A NaN would pass std::clamp unchanged and make the later cast to int undefined.
    return std::isfinite(number) ? std::optional(number) : std::nullopt;
}

bool same_ignoring_ascii_case(std::string_view left, std::string_view right)
{
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return left.size() == right.size()
        && std::equal(left.begin(), left.end(), right.begin(), [&](char a, char b) { return lower(a) == lower(b); });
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
    // Keys the defaults lack, such as ones this program does not know, go along too, so a save
    // does not drop them from the file.
    for (const auto& [key, value] : record.items()) {
        if (!ordered.contains(key)) {
            ordered[key] = value;
        }
    }
    return ordered;
}

std::string ascii_trimmed(const QByteArray& bytes)
{
    // char may be signed; without the cast, bytes from 0x80 up would be negative and pass as
    // ASCII. The empty text returned for them fails the length test of canonical_uuid4.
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
    // QFile buffers, so a full disk may show only at the flush; without it a cut-off file would
    // pass as written.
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
    // The file beside the program wins. When neither exists, its path is returned all the same, so
    // the caller must expect a missing file.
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
    // HYGROWART_DATA_DIR has no say here, so choosing another data folder does not move this path.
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

// Reads no file yet. Without a secret_protection, load counts protected secrets as unreadable and
// save writes new ones in plain text.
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
        // Whole top-level values replace the defaults, with no merging inside them and no check of
        // their kind.
        for (const auto& [key, value] : file->items()) {
            record[key] = value;
        }
    }
    // Whatever the file held here, reading and writing back leaves a value of the setting's kind.
    write_setting(record, settings::device_names, read_setting(record, settings::device_names));
    std::map<std::string, StoredSecret> stored_secrets;
    for (const std::string& key : secret_keys()) {
        // A secret that stays out of the file until first stored must not enter the record here.
        const auto found = record.find(key);
        if (found == record.end() || !is_protected_form(*found)) {
            continue; // plain: written protected at the next save
        }
        SettingsRecord& value = *found;
        const std::string method = value["protection"].get<std::string>();
        std::optional<std::string> plain;
        // A secret protected by another method, say after the file was carried to another system,
        // is not even tried and counts as unreadable.
        if (_secret_protection && _secret_protection->method() == method) {
            plain = _secret_protection->unprotect(key, value["value"].get<std::string>());
        }
        if (!plain) {
            qCWarning(lcSettings).noquote()
                << QStringLiteral("Die geschützte Einstellung %1 lässt sich nicht lesen (Verfahren %2); sie gilt als "
                                  "leer und bleibt in settings.json erhalten.")
                       .arg(QString::fromStdString(key), QString::fromStdString(method));
        }
        // The protected object must be copied here before the next line overwrites it in the
        // record. For an unreadable secret the plain text is noted as empty: if it is still empty
        // at the save, stored_form finds no change and writes the old object back.
        stored_secrets[key] = {plain.value_or(std::string()), value, !plain.has_value()};
        value = plain.value_or(std::string());
    }
    // Both members are replaced at the end, so an exception on the way leaves the earlier state.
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
    // Bytes that are not valid UTF-8 become U+FFFD; the default handler would throw and nothing
    // would be saved.
    const std::string text = file.dump(2, ' ', false, SettingsRecord::error_handler_t::replace) + "\n";
    const QFileInfo target(_settings_file);
    // settings.json is written by way of settings.tmp in the same folder and so on the same
    // volume, which replacing by rename needs.
    const QString temporary = target.dir().filePath(target.completeBaseName() + QStringLiteral(".tmp"));
    try {
        created(target.absolutePath());
        write_file_atomically(native_path(_settings_file), native_path(temporary), text);
    } catch (const std::system_error& error) {
        throw std::runtime_error(std::string("Die Einstellungen konnten nicht gespeichert werden: ") + error.what());
    }
}

// Gives the value the file gets for a secret and brings _stored_secrets in line with it; the
// caller holds _mutex. An unchanged text keeps its stored form, a cleared one is stored empty, a
// new one is protected, and where that fails it stays plain.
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
    // Reached when the secret was cleared, not when it is unreadable: that case matched above with
    // its empty text.
    if (plain.empty()) {
        _stored_secrets.erase(key);
        return value;
    }
    if (_secret_protection) {
        const std::string method = _secret_protection->method();
        std::string previous;
        // The earlier text goes along only when the same method made it; otherwise protect gets an
        // empty one.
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
    // With nothing noted for the key, the next save tries to protect it again. The insert below
    // succeeds once per key, so repeated saves do not repeat the warning.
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
    // Secrets are in plain text in this copy, unlike in the file.
    return _record;
}

void AppSettings::update(const std::function<void(SettingsChanges& changes)>& change)
{
    const std::lock_guard lock(_mutex);
    SettingsRecord changed = _record;
    SettingsChanges changes(changed);
    // Runs with _mutex held, so `change` must work through `changes`: an update nested in it would
    // at best be overwritten by the move below. Nothing reaches the disk until save.
    change(changes);
    _record = std::move(changed); // a change that throws leaves the record as it was
}

bool AppSettings::is_secret_unreadable(const settings::Text& secret) const
{
    const std::lock_guard lock(_mutex);
    const std::string key(secret.key);
    const auto known = _stored_secrets.find(key);
    const auto current = _record.find(key);
    // Turns false as soon as a new text is set, even before the save that replaces the stored
    // form.
    return known != _stored_secrets.end() && known->second.unreadable && current != _record.end()
        && current->is_string() && current->get<std::string>().empty();
}

ScanTiming AppSettings::scan_timing() const
{
    const std::lock_guard lock(_mutex);
    return ScanTiming {static_cast<double>(read_setting(_record, settings::scan_interval_seconds)),
        read_setting(_record, settings::scan_duration_seconds)};
}

// --- Reading and writing each kind of setting

bool read_setting(const SettingsRecord& record, const settings::Flag& setting)
{
    const SettingsRecord* value = stored_value(record, setting.key);
    return value != nullptr && value->is_boolean() ? value->get<bool>() : setting.fallback;
}

int read_setting(const SettingsRecord& record, const settings::Integer& setting)
{
    const std::optional<double> number = stored_number(record, setting.key);
    if (!number) {
        return setting.fallback;
    }
    // Clamped while still a double, since casting a number outside int's range is undefined: 7.9
    // gives 7 if the bounds allow it, and 1e12 gives `high`.
    return static_cast<int>(
        std::clamp(std::trunc(*number), static_cast<double>(setting.low), static_cast<double>(setting.high)));
}

double read_setting(const SettingsRecord& record, const settings::Real& setting)
{
    const std::optional<double> number = stored_number(record, setting.key);
    return number ? std::clamp(*number, setting.low, setting.high) : setting.fallback;
}

std::string read_setting(const SettingsRecord& record, const settings::Text& setting)
{
    const SettingsRecord* value = stored_value(record, setting.key);
    if (value == nullptr || !value->is_string()) {
        return std::string(setting.fallback);
    }
    std::string text = value->get<std::string>();
    if (setting.trimmed) {
        text = QString::fromStdString(text).trimmed().toStdString();
        if (text.empty()) {
            return std::string(setting.fallback);
        }
    }
    if (setting.choices.empty()) {
        return text;
    }
    // The table's spelling is returned, not the file's: with a choice "auto", a stored "AUTO"
    // reads as "auto". A text that matches no choice gives the fallback.
    const auto choice = std::find_if(setting.choices.begin(), setting.choices.end(),
        [&](std::string_view candidate) { return same_ignoring_ascii_case(candidate, text); });
    return std::string(choice == setting.choices.end() ? setting.fallback : *choice);
}

std::vector<std::string> read_setting(const SettingsRecord& record, const settings::TextList& setting)
{
    const SettingsRecord* value = stored_value(record, setting.key);
    if (value == nullptr || !value->is_array()) {
        return {setting.fallback.begin(), setting.fallback.end()};
    }
    std::vector<std::string> texts;
    for (const SettingsRecord& entry : *value) {
        // Entries of another kind are left out and the rest kept: ["a", 3, "b"] gives a and b. An
        // empty array stays an empty list and does not bring the fallback.
        if (entry.is_string()) {
            texts.push_back(entry.get<std::string>());
        }
    }
    return texts;
}

SettingsRecord read_setting(const SettingsRecord& record, const settings::Map& setting)
{
    const SettingsRecord* value = stored_value(record, setting.key);
    return value != nullptr && value->is_object() ? *value : SettingsRecord::object();
}

void write_setting(SettingsRecord& record, const settings::Flag& setting, bool value)
{
    record[std::string(setting.key)] = value;
}

void write_setting(SettingsRecord& record, const settings::Integer& setting, int value)
{
    record[std::string(setting.key)] = value;
}

void write_setting(SettingsRecord& record, const settings::Real& setting, double value)
{
    // Whole values as whole numbers: 8, not 8.0, as the file has always had them.
    constexpr double EXACT_WHOLE_NUMBERS = 9007199254740992.0; // 2^53
    // 2.5 stays as it is. The bound also keeps the cast within long long, outside which it would
    // be undefined.
    if (std::isfinite(value) && std::trunc(value) == value && std::abs(value) <= EXACT_WHOLE_NUMBERS) {
        record[std::string(setting.key)] = static_cast<long long>(value);
    } else {
        record[std::string(setting.key)] = value;
    }
}

void write_setting(SettingsRecord& record, const settings::Text& setting, std::string value)
{
    record[std::string(setting.key)] = std::move(value);
}

void write_setting(SettingsRecord& record, const settings::TextList& setting, const std::vector<std::string>& value)
{
    record[std::string(setting.key)] = value;
}

void write_setting(SettingsRecord& record, const settings::Map& setting, SettingsRecord value)
{
    record[std::string(setting.key)] = value.is_object() ? std::move(value) : SettingsRecord::object();
}

// --- Autostart

QString launch_command(bool autostart)
{
    // Quoted, because a path with spaces would otherwise be split into several arguments.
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
    // The whole command is compared: an entry left by a copy of the program in another folder
    // counts as not enabled.
    return command && QString::fromStdString(*command).trimmed() == launch_command(true);
}

// --- Installation identifier

std::optional<std::string> canonical_uuid4(std::string_view text)
{
    // Accepts upper or lower case, the urn:uuid: prefix, braces, and 32 digits with or without
    // hyphens. The result has one fixed spelling, so get_installation_id can compare identifiers
    // as plain strings.
    std::string rest(text);
    std::transform(rest.begin(), rest.end(), rest.begin(),
        [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    // After lowering the case, so "URN:UUID:" is found too; the braces come next, so both may be
    // present together.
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
    // The first valid one wins and is copied to the others. If the data folder was deleted but the
    // registry value remains, both files get the old identifier back.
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

    // An empty optional differs from any string, so a missing or invalid store is written and a
    // matching one left untouched.
    if (hidden != id) {
        write_id_file(hidden_file, id);
    }
    if (text != id) {
        write_id_file(text_file, id);
    }
    // A failure here is only logged, while a file that cannot be written ends the call with an
    // exception.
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

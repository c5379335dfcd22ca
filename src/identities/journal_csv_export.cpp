/*
 * Turns journal rows into semicolon-separated text, either as one string or streamed into a file.
 * Both routes share the header and row builders, so the same rows give the same bytes. Each row
 * becomes a JSON object, gains derived values and its registry identity, and is then read out by
 * column name; each value found is first turned into text and then quoted if needed. The header
 * has to be written once, before any rows, because the row builder adds neither it nor the
 * byte-order mark.
 */
#include "identities/journal_csv_export.h"

#include "analysis/measurement_math.h"

#include <QDir>
#include <QSaveFile>

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace hygrowart {

namespace {

constexpr std::string_view SEPARATOR = ";";
constexpr std::string_view LINE_END = "\r\n";
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// The shortest text that reads back as the same double, always in positional notation and with
// a decimal point, as spreadsheets and the other exports expect.
std::string decimal_text(double value)
{
    // NaN and infinity become an empty field; to_chars would otherwise write them as words such as
    // "nan" or "inf".
    if (!std::isfinite(value)) {
        return {};
    }
    // Fixed notation can be long: the largest double has 309 digits before the point, and tiny
    // ones need over 300 after it. 400 bytes hold either, so the result's error code is not
    // consulted.
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    std::string text(buffer, result.ptr);
    if (text.find('.') == std::string::npos) {
        text += ".0";
    }
    return text;
}

std::string field_text(const nlohmann::ordered_json& value)
{
    switch (value.type()) {
    case nlohmann::ordered_json::value_t::null:
    case nlohmann::ordered_json::value_t::discarded:
        return {};
    case nlohmann::ordered_json::value_t::string:
        return value.get<std::string>();
    case nlohmann::ordered_json::value_t::number_integer:
        return std::to_string(value.get<std::int64_t>());
    case nlohmann::ordered_json::value_t::number_unsigned:
        return std::to_string(value.get<std::uint64_t>());
    case nlohmann::ordered_json::value_t::number_float:
        return decimal_text(value.get<double>());
    default:
        return value.dump(); // booleans, arrays and objects as the journal wrote them
    }
}

void append_field(std::string& line, std::string_view text)
{
    // Example: the text a;"b" is written as "a;""b""", while plain text passes through unchanged.
    if (text.find_first_of(";\"\r\n") == std::string_view::npos) {
        line += text;
        return;
    }
    line += '"';
    for (const char c : text) {
        if (c == '"') {
            line += '"';
        }
        line += c;
    }
    line += '"';
}

} // namespace

std::string journal_csv_header()
{
    std::string text(BYTE_ORDER_MARK);
    for (std::size_t index = 0; index < JOURNAL_CSV_COLUMNS.size(); ++index) {
        if (index > 0) {
            text += SEPARATOR;
        }
        text += JOURNAL_CSV_COLUMNS[index];
    }
    text += LINE_END;
    return text;
}

// Appends without clearing `text`, so a caller reusing the buffer must empty it between pieces.
void append_journal_csv_lines(std::string& text, std::span<const JournalRow> rows, const DeviceRegistry& registry)
{
    for (const JournalRow& row : rows) {
        nlohmann::ordered_json values = enriched(row.to_json());
        const std::string when = row.timestamp_text();
        // The lookup uses the row's own time, not the present, so rows of one address can carry
        // different identities.
        if (const auto identity = registry.identity_for(row.address(), when)) {
            values["logical_device_id"] = identity->id();
            values["logical_name"] = registry.display_name(*identity, when);
        }
        if (const auto name = values.find("name"); name != values.end()) {
            values["ble_name"] = *name;
        }
        for (std::size_t index = 0; index < JOURNAL_CSV_COLUMNS.size(); ++index) {
            if (index > 0) {
                text += SEPARATOR;
            }
            // The separator is already written, so a missing value leaves an empty field and later
            // columns keep their place.
            const auto found = values.find(std::string(JOURNAL_CSV_COLUMNS[index]));
            if (found != values.end()) {
                append_field(text, field_text(*found));
            }
        }
        text += LINE_END;
    }
}

std::string journal_csv(std::span<const JournalRow> rows, const DeviceRegistry& registry)
{
    std::string text = journal_csv_header();
    append_journal_csv_lines(text, rows, registry);
    return text;
}

void write_journal_csv(
    const QString& path, const HistoryStore& journal, const DeviceRegistry& registry, std::size_t piece_bytes)
{
    // QSaveFile collects the output in a temporary file; if an exception leaves this function
    // before commit(), the existing target stays untouched.
    QSaveFile file(path);
    const auto failed = [&](const QString& reason) {
        return std::runtime_error("Der Verlauf konnte nicht exportiert werden: "
            + QDir::toNativeSeparators(path).toStdString() + ": " + reason.toStdString());
    };
    if (!file.open(QIODevice::WriteOnly)) {
        throw failed(file.errorString());
    }
    const auto write = [&](const std::string& bytes) {
        if (file.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size())) {
            throw failed(file.errorString());
        }
    };
    write(journal_csv_header());
    // The size is taken once here, so rows appended during the export are left out.
    JournalPieceReader reader(journal.path(), 0, journal.size(), piece_bytes);
    std::vector<JournalRow> piece;
    std::string text;
    while (reader.next(piece)) {
        text.clear();
        append_journal_csv_lines(text, piece, registry);
        write(text);
    }
    if (!file.commit()) {
        throw failed(file.errorString());
    }
}

} // namespace hygrowart

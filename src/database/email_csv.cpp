/*
 * Reads CSV text block by block and turns single records into measurements in thousandths.
 * CsvRecordReader picks its delimiter on construction, rewinds, and then hands out one record per
 * call of next(), which draws bytes through get() and fill(). The buffer position and the
 * carriage-return flag carry over between calls, so records and line ends may straddle blocks.
 * email_measurement judges each record by itself, and email_label derives a device label from the
 * file name alone.
 */
#include "database/email_csv.h"

#include "database/database_normalization.h"

#include <stdexcept>

namespace hygrowart {

namespace {

constexpr std::size_t READ_BLOCK_BYTES = 1 << 20;
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// The plausible range of the vendor's sensors, as for every other import.
constexpr double MINIMUM_TEMPERATURE_C = -60.0;
constexpr double MAXIMUM_TEMPERATURE_C = 100.0;
constexpr double MINIMUM_HUMIDITY_PERCENT = 0.0;
constexpr double MAXIMUM_HUMIDITY_PERCENT = 100.0;

} // namespace

// "exports/Keller_export_2.csv" gives "Keller". Both kinds of slash count on every platform. A
// name that begins with the marker yields an empty label.
std::string email_label(std::string_view file_name)
{
    if (const auto separator = file_name.find_last_of("/\\"); separator != std::string_view::npos) {
        file_name.remove_prefix(separator + 1);
    }
    // As a file name's stem: a leading dot or a dot at the very end starts no extension.
    if (const auto dot = file_name.rfind('.'); dot != std::string_view::npos && dot > 0 && dot + 1 < file_name.size()) {
        file_name = file_name.substr(0, dot);
    }
    if (const auto marker = file_name.find("_export_"); marker != std::string_view::npos) {
        file_name = file_name.substr(0, marker);
    }
    return std::string(file_name);
}

// Keeps a reference to the stream, which must outlive the reader. Construction already reads and
// seeks, so it can throw CsvReadError.
CsvRecordReader::CsvRecordReader(std::istream& input, std::size_t kept_fields)
    : _input(input), _kept_fields(kept_fields), _buffer(READ_BLOCK_BYTES)
{
    detect_delimiter();
}

void CsvRecordReader::fill()
{
    _position = 0;
    _filled = 0;
    if (_at_end) {
        return;
    }
    _input.read(_buffer.data(), static_cast<std::streamsize>(_buffer.size()));
    // A short last block sets the end and fail bits but not the bad bit, so only real read errors
    // throw. The bytes that did arrive are counted by gcount().
    if (_input.bad()) {
        throw CsvReadError("read failed");
    }
    _filled = static_cast<std::size_t>(_input.gcount());
    // The end is noted when a read brings nothing; from then on fill() leaves the buffer empty and
    // get() keeps returning -1.
    _at_end = _filled == 0;
}

int CsvRecordReader::get()
{
    if (_position == _filled) {
        fill();
        if (_filled == 0) {
            return -1;
        }
    }
    // The unsigned conversion keeps byte 0xFF at 255, distinct from the -1 that marks the end.
    return static_cast<unsigned char>(_buffer[_position++]);
}

void CsvRecordReader::detect_delimiter()
{
    fill();
    if (std::string_view(_buffer.data(), _filled).starts_with(BYTE_ORDER_MARK)) {
        _position = BYTE_ORDER_MARK.size();
    }
    std::size_t semicolons = 0;
    std::size_t commas = 0;
    for (int c = get(); c >= 0 && c != '\n' && c != '\r'; c = get()) {
        semicolons += c == ';' ? 1 : 0;
        commas += c == ',' ? 1 : 0;
    }
    // A tie goes to the comma, as does a first line with neither character. Characters inside
    // quotes are counted as well.
    _delimiter = semicolons > commas ? ';' : ',';

    // A short text has already put the stream into its fail state, in which seekg() would not
    // work, so clear() must come first. The seek goes to the stream's very start, wherever it
    // stood when handed over.
    _input.clear();
    _input.seekg(0);
    if (!_input) {
        throw CsvReadError("seek failed");
    }
    // Without this reset, fill() would return nothing for a text whose end was reached while
    // counting.
    _at_end = false;
    fill();
    if (std::string_view(_buffer.data(), _filled).starts_with(BYTE_ORDER_MARK)) {
        _position = BYTE_ORDER_MARK.size();
    }
}

void CsvRecordReader::end_field(CsvRecord& record)
{
    // Counts the field now being opened, so field_count is its one-based number. Fields beyond the
    // kept ones are counted but get no text entry.
    ++record.field_count;
    _field_bytes = 0;
    if (record.field_count <= _kept_fields) {
        record.fields.emplace_back();
    }
}

void CsvRecordReader::append(CsvRecord& record, char c)
{
    // Must come before the write: past the kept fields, back() is still the last kept field and
    // would collect foreign bytes.
    if (record.field_count > _kept_fields) {
        return;
    }
    if (_field_bytes >= MAX_FIELD_BYTES) {
        record.truncated = true;
        return;
    }
    record.fields.back() += c;
    ++_field_bytes;
}

bool CsvRecordReader::next(CsvRecord& record)
{
    record.fields.clear();
    record.field_count = 0;
    record.truncated = false;

    int c = get();
    // The line feed is dropped on the following call, not looked ahead for, so a CR LF split
    // between two blocks works the same way.
    if (c == '\n' && _after_carriage_return) {
        c = get(); // the second half of a CR LF that ended the previous record
    }
    _after_carriage_return = false;
    if (c < 0) {
        return false;
    }
    if (c == '\r' || c == '\n') {
        _after_carriage_return = c == '\r';
        return true; // a blank line: a record without fields
    }

    enum class State { unquoted, quoted, after_closing_quote };
    State state = State::unquoted;
    bool at_field_start = true;
    end_field(record); // opens the first field
    for (; c >= 0; c = get()) {
        const char byte = static_cast<char>(c);
        const bool ends_record = byte == '\r' || byte == '\n';
        // Inside quotes, delimiters and line breaks are content, so this branch comes before the
        // tests for both.
        if (state == State::quoted) {
            if (byte == '"') {
                state = State::after_closing_quote;
            } else {
                append(record, byte);
            }
            continue;
        }
        if (ends_record) {
            _after_carriage_return = byte == '\r';
            return true;
        }
        if (byte == _delimiter) {
            end_field(record);
            state = State::unquoted;
            at_field_start = true;
            continue;
        }
        // The first quote of a pair looked like a closing one; the second reopens the field and
        // adds one quote, so "a""b" in quotes reads as a"b.
        if (state == State::after_closing_quote && byte == '"') {
            // A doubled quote inside a quoted field.
            append(record, '"');
            state = State::quoted;
            continue;
        }
        if (state == State::unquoted && at_field_start && byte == '"') {
            state = State::quoted;
            at_field_start = false;
            continue;
        }
        // Text after a closing quote or in an unquoted field is taken literally.
        append(record, byte);
        state = State::unquoted;
        at_field_start = false;
    }
    // The text ended without a line break, perhaps inside an open quote; what was read still
    // counts as a record, and the next call returns false.
    return true;
}

std::optional<EmailMeasurement> email_measurement(const CsvRecord& record)
{
    // The second test covers a reader set to keep fewer than three fields. A heading line needs no
    // special case, as its column titles fail to convert below.
    if (record.field_count < 3 || record.fields.size() < 3 || record.truncated) {
        return std::nullopt;
    }
    const std::optional<std::int64_t> minute = _local_naive_to_epoch_minute(record.fields[0]);
    const std::optional<double> temperature = _safe_float(record.fields[1]);
    const std::optional<double> humidity = _safe_float(record.fields[2]);
    if (!minute || !temperature || !humidity) {
        return std::nullopt;
    }
    if (*temperature < MINIMUM_TEMPERATURE_C || *temperature > MAXIMUM_TEMPERATURE_C
        || *humidity < MINIMUM_HUMIDITY_PERCENT || *humidity > MAXIMUM_HUMIDITY_PERCENT) {
        return std::nullopt;
    }
    // "22,5" and "48,1" are stored as 22500 and 48100.
    const std::optional<std::int64_t> temperature_milli = scaled_integer(*temperature, 1000.0);
    const std::optional<std::int64_t> humidity_milli = scaled_integer(*humidity, 1000.0);
    if (!temperature_milli || !humidity_milli) {
        return std::nullopt;
    }
    return EmailMeasurement {*minute, *temperature_milli, *humidity_milli};
}

} // namespace hygrowart

#pragma once

// The vendor's e-mail CSV exports: the device label in a file name, a streaming reader of CSV
// records that keeps memory bounded whatever a file holds, and the measurement of one record.

#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace hygrowart {

// The file name without its last extension, cut before the first "_export_" (the whole name
// when it has none). A path is reduced to its last component first.
std::string email_label(std::string_view file_name);

// The stream under a CSV reader failed (not the end of the text).
class CsvReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One record: the texts of its first fields and how many fields it had in all.
struct CsvRecord {
    std::vector<std::string> fields; // at most the reader's `kept_fields`
    std::size_t field_count = 0; // 0 for a blank line
    bool truncated = false; // a kept field was longer than the reader keeps and was cut
};

// Reads the records of a CSV text one by one: double-quoted fields (with doubled quotes inside,
// delimiters and line breaks), records ended by LF, CR LF or CR, a leading UTF-8 byte-order mark
// skipped. The delimiter is ";" when the first line holds more semicolons than commas, else ",".
// Bytes are taken as they are: a delimiter, quote or line break is ASCII and never part of a
// multi-byte UTF-8 sequence, so invalid UTF-8 only reaches the field texts, where it reads as
// no date and no number.
class CsvRecordReader {
public:
    // Longest field text kept; a longer field is cut and its record marked truncated.
    static constexpr std::size_t MAX_FIELD_BYTES = 4096;

    // `input` must be seekable: the first line is read once to pick the delimiter.
    CsvRecordReader(std::istream& input, std::size_t kept_fields);

    char delimiter() const { return _delimiter; }
    // False at the end of the text; throws CsvReadError when the stream fails.
    bool next(CsvRecord& record);

private:
    void detect_delimiter();
    // The next byte, or -1 at the end.
    int get();
    void fill();
    void append(CsvRecord& record, char c);
    // Closes the field being read (if any) and opens the next one.
    void end_field(CsvRecord& record);

    std::istream& _input;
    std::size_t _kept_fields;
    char _delimiter = ',';
    std::vector<char> _buffer;
    std::size_t _position = 0;
    std::size_t _filled = 0;
    bool _at_end = false;
    bool _after_carriage_return = false;
    std::size_t _field_bytes = 0;
};

// A record's measurement as the store keeps it.
struct EmailMeasurement {
    std::int64_t minute_epoch = 0;
    std::int64_t temperature_milli = 0;
    std::int64_t humidity_milli = 0;
};

// Fields 1 to 3 (local time, °C, %) as a measurement; absent when the record has fewer than three
// fields, a field was cut, the time does not convert, a value is no number, or the temperature
// lies outside −60 … 100 °C or the humidity outside 0 … 100 % (ends included).
std::optional<EmailMeasurement> email_measurement(const CsvRecord& record);

} // namespace hygrowart

#include "identities/history_store.h"

#include "common/ascii_text.h"
#include "common/sha256.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>

namespace hygrowart {

namespace {

std::string path_text(const std::filesystem::path& path)
{
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

// The digest of the last line of text that ends with a line feed, without that line feed.
std::string last_line_digest(std::string_view lines)
{
    if (lines.empty() || lines.back() != '\n') {
        return {};
    }
    lines.remove_suffix(1);
    const std::size_t start = lines.rfind('\n');
    return hex_text(sha256(start == std::string_view::npos ? lines : lines.substr(start + 1)));
}

bool ends_with_line_feed(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file || file.tellg() <= 0) {
        return true;
    }
    file.seekg(-1, std::ios::end);
    return file.get() == '\n';
}

// What one core made of its share of a block.
struct ParsedShare {
    std::vector<JournalRow> rows;
    std::vector<MeasurementIdSet::Key> keys;
    std::size_t damaged_lines = 0;
};

// Reads one line with the fast parser; unusual lines go through the general JSON reader.
std::optional<JournalRow> parse_line(simdjson::dom::parser& parser, const char* line, std::size_t length)
{
    simdjson::dom::element document;
    if (parser.parse(line, length, false).get(document) != simdjson::SUCCESS) {
        return std::nullopt; // not JSON, or not UTF-8
    }
    simdjson::dom::object object;
    if (document.get_object().get(object) != simdjson::SUCCESS) {
        return std::nullopt; // an array, a number, …
    }

    JournalRowFields fields;
    bool unusual = false;
    const auto take_text = [&](simdjson::dom::element value, std::optional<std::string_view>& target) {
        if (value.is_null()) {
            target.reset();
        } else if (std::string_view text; value.get_string().get(text) == simdjson::SUCCESS) {
            target = text;
        } else {
            unusual = true;
        }
    };
    const auto take_double = [&](simdjson::dom::element value, std::optional<double>& target) {
        if (value.is_null()) {
            target.reset();
        } else if (value.type() == simdjson::dom::element_type::DOUBLE) {
            target = double(value);
        } else {
            unusual = true; // whole numbers and other types keep their written form
        }
    };
    const auto take_integer = [&](simdjson::dom::element value, std::optional<std::int64_t>& target) {
        if (value.is_null()) {
            target.reset();
        } else if (value.type() == simdjson::dom::element_type::INT64) {
            target = std::int64_t(value);
        } else {
            unusual = true;
        }
    };
    for (const auto field : object) {
        const std::string_view key = field.key;
        if (key == "timestamp") {
            take_text(field.value, fields.timestamp);
        } else if (key == "address") {
            take_text(field.value, fields.address);
        } else if (key == "name") {
            take_text(field.value, fields.name);
        } else if (key == "temperature_c") {
            take_double(field.value, fields.temperature_c);
        } else if (key == "relative_humidity_percent") {
            take_double(field.value, fields.relative_humidity_percent);
        } else if (key == "battery_percent") {
            take_integer(field.value, fields.battery_percent);
        } else if (key == "rssi_dbm") {
            take_integer(field.value, fields.rssi_dbm);
        } else if (key == "manufacturer_data_hex") {
            take_text(field.value, fields.manufacturer_data_hex);
        } else if (key == "source") {
            take_text(field.value, fields.source);
        } else if (key == "session_id") {
            take_text(field.value, fields.session_id);
        } else if (key == "proxy_host") {
            take_text(field.value, fields.proxy_host);
        }
    }
    if (!unusual) {
        if (auto row = JournalRow::from_fields(fields)) {
            return row;
        }
    }
    const auto object_value = nlohmann::ordered_json::parse(std::string_view(line, length), nullptr, false);
    if (!object_value.is_object()) {
        return std::nullopt;
    }
    return JournalRow::from_json(object_value);
}

// Parses the complete lines in [begin, end).
void parse_share(ParsedShare& share, simdjson::dom::parser& parser, const char* begin, const char* end,
    std::string_view address_filter, bool with_keys)
{
    share.rows.clear();
    share.keys.clear();
    share.damaged_lines = 0;
    // Journal lines are about 250 bytes; reserving spares the list repeated growth.
    share.rows.reserve(static_cast<std::size_t>(end - begin) / 200);
    const char* line = begin;
    while (line < end) {
        const char* line_end = static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
        if (line_end == nullptr) {
            line_end = end;
        }
        auto length = static_cast<std::size_t>(line_end - line);
        if (length > 0 && line[length - 1] == '\r') {
            --length;
        }
        if (length > 0) {
            auto row = parse_line(parser, line, length);
            if (!row) {
                ++share.damaged_lines;
            } else if (address_filter.empty() || ascii_upper(row->address()) == address_filter) {
                if (with_keys && row->has_timestamp()) {
                    share.keys.push_back(MeasurementIdSet::key_of(row->measurement_id()));
                }
                share.rows.push_back(std::move(*row));
            }
        }
        line = line_end + 1;
    }
}

// Reads the journal block by block; each block is parsed by both cores.
LoadedJournal read_journal(
    const std::filesystem::path& path, std::size_t block_bytes, std::string_view address, bool with_keys)
{
    LoadedJournal journal;
    std::error_code status_error;
    const auto status = std::filesystem::status(path, status_error);
    if (status.type() == std::filesystem::file_type::not_found) {
        return journal; // a missing journal is an empty one
    }
    // Anything else that cannot be read must not pass for an empty journal: every reading in it
    // would be taken again as new and journalled twice.
    std::ifstream file(path, std::ios::binary);
    if (status_error || !std::filesystem::is_regular_file(status) || !file) {
        throw std::runtime_error("Das Messwert-Journal " + path_text(path) + " kann nicht gelesen werden.");
    }
    const std::string address_filter = ascii_upper(address);
    // The buffer keeps the padding the fast parser may read past a line's end.
    std::vector<char> buffer(block_bytes + simdjson::SIMDJSON_PADDING);
    std::size_t carried = 0;
    std::error_code ignored_error;
    // Kept across blocks, so their memory is reused rather than requested anew.
    ParsedShare first;
    ParsedShare second;
    simdjson::dom::parser first_parser;
    simdjson::dom::parser second_parser;
    while (true) {
        file.read(buffer.data() + carried, static_cast<std::streamsize>(block_bytes - carried));
        if (file.bad()) {
            throw std::runtime_error(
                "Das Messwert-Journal " + path_text(path) + " konnte nicht bis zum Ende gelesen werden.");
        }
        const std::size_t filled = carried + static_cast<std::size_t>(file.gcount());
        const bool at_end = filled < block_bytes;
        std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(filled), buffer.end(), '\0');
        const char* begin = buffer.data();
        const char* end = begin + filled;
        // Only whole lines now; a line cut by the block boundary waits for the next block. A line
        // longer than a block is parsed as it is (and skipped as damaged).
        const std::size_t last_newline = std::string_view(begin, filled).rfind('\n');
        const char* complete_end = (at_end || last_newline == std::string_view::npos) ? end : begin + last_newline + 1;
        const char* middle = begin + (complete_end - begin) / 2;
        middle = static_cast<const char*>(std::memchr(middle, '\n', static_cast<std::size_t>(complete_end - middle)));
        middle = middle == nullptr ? complete_end : middle + 1;

        std::thread helper([&] { parse_share(first, first_parser, begin, middle, address_filter, with_keys); });
        parse_share(second, second_parser, middle, complete_end, address_filter, with_keys);
        helper.join();
        if (journal.rows.empty() && !first.rows.empty()) {
            // Room for the whole journal at once, judged by the first block's lines, so the
            // rows are not copied again and again as the list grows.
            const double bytes_per_row = static_cast<double>(complete_end - begin)
                / static_cast<double>(first.rows.size() + second.rows.size());
            const auto file_bytes = static_cast<double>(std::filesystem::file_size(path, ignored_error));
            journal.rows.reserve(static_cast<std::size_t>(file_bytes / bytes_per_row * 1.02) + 16);
            if (with_keys) {
                journal.measurement_ids.reserve(journal.rows.capacity());
            }
        }
        for (ParsedShare* share : {&first, &second}) {
            journal.damaged_lines += share->damaged_lines;
            journal.rows.insert(journal.rows.end(), std::make_move_iterator(share->rows.begin()),
                std::make_move_iterator(share->rows.end()));
            for (const auto& key : share->keys) {
                journal.measurement_ids.insert_key(key);
            }
        }
        if (at_end) {
            break;
        }
        carried = static_cast<std::size_t>(end - complete_end);
        std::memmove(buffer.data(), complete_end, carried);
    }
    // The room made from the first block's estimate is kept unless it was far off: giving it back
    // would copy every row once more.
    if (journal.rows.capacity() > journal.rows.size() + journal.rows.size() / 8 + 1024) {
        journal.rows.shrink_to_fit();
    }
    sort_by_instant(journal.rows);
    return journal;
}

} // namespace

std::vector<JournalRow> parse_journal_text(std::string_view text)
{
    // The fast parser may read a little past a line's end.
    std::vector<char> padded(text.begin(), text.end());
    padded.resize(text.size() + simdjson::SIMDJSON_PADDING, '\0');
    ParsedShare share;
    simdjson::dom::parser parser;
    parse_share(share, parser, padded.data(), padded.data() + text.size(), {}, false);
    return std::move(share.rows);
}

void sort_by_instant(std::vector<JournalRow>& rows)
{
    const auto less = [](const JournalRow& a, const JournalRow& b) { return a.instant_less(b); };
    // The journal is written in time order, so it is usually sorted already.
    if (!std::is_sorted(rows.begin(), rows.end(), less)) {
        std::stable_sort(rows.begin(), rows.end(), less);
    }
}

std::map<std::string, JournalRow> latest_by_address(const std::vector<JournalRow>& rows)
{
    std::map<std::string, JournalRow> latest;
    for (const JournalRow& row : rows) {
        if (!row.address().empty()) {
            latest.insert_or_assign(ascii_upper(row.address()), row);
        }
    }
    return latest;
}

HistoryStore::HistoryStore(std::filesystem::path path, std::size_t read_block_bytes)
    : _path(std::move(path)), _read_block_bytes(std::max<std::size_t>(read_block_bytes, 64))
{
    std::error_code ignored;
    std::filesystem::create_directories(_path.parent_path(), ignored);
}

std::size_t HistoryStore::append_readings(const std::vector<H5075Reading>& readings, std::string_view source,
    std::string_view session_id, const std::map<std::string, std::string>& extra, JournalSpan* span)
{
    std::string lines;
    for (const H5075Reading& reading : readings) {
        nlohmann::ordered_json row = to_dict(reading);
        row["source"] = source;
        if (!session_id.empty()) {
            row["session_id"] = session_id;
        }
        for (const auto& [key, value] : extra) {
            row[key] = value;
        }
        lines += row_json_text(row);
        lines += '\n';
    }
    return append_lines(lines, readings.size(), span);
}

std::size_t HistoryStore::append_imported(const std::vector<nlohmann::ordered_json>& rows, JournalSpan* span)
{
    std::string lines;
    for (nlohmann::ordered_json row : rows) {
        if (row.is_object() && !row.contains("source")) {
            row["source"] = SOURCE_DEVICE_HISTORY;
        }
        lines += row_json_text(row);
        lines += '\n';
    }
    return append_lines(lines, rows.size(), span);
}

std::size_t HistoryStore::append_rows(std::span<const JournalRow> rows, JournalSpan* span)
{
    std::string lines;
    for (const JournalRow& row : rows) {
        lines += row_json_text(row.to_json());
        lines += '\n';
    }
    return append_lines(lines, rows.size(), span);
}

std::size_t HistoryStore::append_lines(const std::string& lines, std::size_t count, JournalSpan* span)
{
    if (count == 0) {
        return 0;
    }
    const std::lock_guard lock(_mutex);
    std::error_code size_error;
    const std::uintmax_t size_before
        = std::filesystem::exists(_path, size_error) ? std::filesystem::file_size(_path, size_error) : 0;
    // A line cut off when the program was killed mid-write stays damaged on its own; without a
    // line feed first it would also take the first new line with it.
    const bool needs_line_feed = size_before > 0 && !ends_with_line_feed(_path);
    std::ofstream file(_path, std::ios::binary | std::ios::app);
    if (needs_line_feed) {
        file.put('\n');
    }
    file.write(lines.data(), static_cast<std::streamsize>(lines.size()));
    file.close();
    if (!file) {
        // Never half a batch: the batch is taken again when it is delivered again, and a part of
        // it left behind would then be journalled twice.
        if (!size_error) {
            std::error_code ignored;
            std::filesystem::resize_file(_path, size_before, ignored);
        }
        throw std::runtime_error("Das Messwert-Journal " + path_text(_path) + " konnte nicht geschrieben werden.");
    }
    if (span != nullptr) {
        *span = {static_cast<std::uint64_t>(size_before),
            static_cast<std::uint64_t>(size_before) + (needs_line_feed ? 1 : 0) + lines.size(),
            last_line_digest(lines)};
    }
    return count;
}

std::uint64_t HistoryStore::size() const
{
    const std::lock_guard lock(_mutex);
    std::error_code error;
    const std::uintmax_t bytes = std::filesystem::file_size(_path, error);
    return error ? 0 : static_cast<std::uint64_t>(bytes);
}

bool HistoryStore::holds_line_at(std::uint64_t offset, std::string_view line_sha256) const
{
    if (offset == 0) {
        return line_sha256.empty();
    }
    // A journal line is a few hundred bytes; one this long was not written by the program.
    constexpr std::uint64_t LONGEST_LINE = std::uint64_t {64} * 1024;
    const std::lock_guard lock(_mutex);
    std::ifstream file(_path, std::ios::binary);
    std::error_code error;
    const std::uintmax_t bytes = std::filesystem::file_size(_path, error);
    if (!file || error || bytes < offset) {
        return false;
    }
    const std::uint64_t start = offset > LONGEST_LINE ? offset - LONGEST_LINE : 0;
    std::string text(static_cast<std::size_t>(offset - start), '\0');
    file.seekg(static_cast<std::streamoff>(start));
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (!file || text.back() != '\n') {
        return false;
    }
    const std::size_t previous = std::string_view(text).substr(0, text.size() - 1).rfind('\n');
    if (previous == std::string::npos && start > 0) {
        return false;
    }
    return last_line_digest(previous == std::string::npos ? text : text.substr(previous + 1)) == line_sha256;
}

JournalPieceReader::JournalPieceReader(
    std::filesystem::path path, std::uint64_t from, std::uint64_t to, std::size_t piece_bytes)
    : _path(std::move(path)), _position(from), _to(to), _piece_bytes(std::max<std::size_t>(piece_bytes, 64))
{
}

bool JournalPieceReader::next(std::vector<JournalRow>& rows)
{
    rows.clear();
    while (_position < _to) {
        std::ifstream file(_path, std::ios::binary);
        if (!file) {
            throw std::runtime_error("Das Messwert-Journal " + path_text(_path) + " konnte nicht gelesen werden.");
        }
        // A piece grows until it holds a whole line.
        std::size_t want = _piece_bytes;
        std::string text;
        std::size_t end = std::string::npos;
        while (end == std::string::npos) {
            const std::uint64_t left = _to - _position;
            const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(want, left));
            text.assign(length, '\0');
            file.clear();
            file.seekg(static_cast<std::streamoff>(_position));
            file.read(text.data(), static_cast<std::streamsize>(length));
            if (file.bad() || static_cast<std::size_t>(file.gcount()) != length) {
                throw std::runtime_error(
                    "Das Messwert-Journal " + path_text(_path) + " konnte nicht bis zum Ende gelesen werden.");
            }
            end = text.rfind('\n');
            if (end == std::string::npos && length == left) {
                return false; // only a line not yet ended: left for later
            }
            want *= 2;
        }
        const std::string_view whole(text.data(), end + 1);
        rows = parse_journal_text(whole);
        std::size_t written_lines = 0; // empty lines are no damage
        for (std::size_t at = 0; at < whole.size(); at = whole.find('\n', at) + 1) {
            written_lines += whole[at] != '\n' ? 1 : 0;
        }
        _damaged_lines += written_lines - rows.size();
        _last_line_sha256 = last_line_digest(whole);
        _position += whole.size();
        if (!rows.empty()) {
            return true;
        }
    }
    return false;
}

std::vector<JournalRow> HistoryStore::load(std::string_view address) const
{
    const std::lock_guard lock(_mutex);
    return read_journal(_path, _read_block_bytes, address, false).rows;
}

LoadedJournal HistoryStore::load_with_measurement_ids() const
{
    const std::lock_guard lock(_mutex);
    return read_journal(_path, _read_block_bytes, {}, true);
}

RecentJournal HistoryStore::recent_rows(std::uint64_t end, std::uint64_t window_bytes) const
{
    RecentJournal recent;
    std::error_code status_error;
    const auto status = std::filesystem::status(_path, status_error);
    if (status.type() == std::filesystem::file_type::not_found) {
        return recent;
    }
    // A journal that cannot be read must not pass for one without recent readings: they would be
    // taken again as new and journalled twice.
    std::ifstream file(_path, std::ios::binary);
    if (status_error || !std::filesystem::is_regular_file(status) || !file) {
        throw std::runtime_error("Das Messwert-Journal " + path_text(_path) + " kann nicht gelesen werden.");
    }
    if (end == 0) {
        return recent;
    }
    const std::uint64_t start = end > window_bytes ? end - window_bytes : 0;
    // One byte before the window, so that a line beginning exactly at its start is kept whole.
    const std::uint64_t read_from = start > 0 ? start - 1 : 0;
    const auto length = static_cast<std::size_t>(end - read_from);
    std::vector<char> buffer(length + simdjson::SIMDJSON_PADDING, '\0');
    file.seekg(static_cast<std::streamoff>(read_from));
    file.read(buffer.data(), static_cast<std::streamsize>(length));
    const auto filled = static_cast<std::size_t>(std::max<std::streamsize>(file.gcount(), 0));
    const char* begin = buffer.data();
    const char* text_end = begin + filled;
    if (start > 0) {
        // The window begins after the first line feed in it: a line cut by the window is not read.
        const void* newline = std::memchr(begin, '\n', filled);
        begin = newline == nullptr ? text_end : static_cast<const char*>(newline) + 1;
    }
    ParsedShare share;
    simdjson::dom::parser parser;
    parse_share(share, parser, begin, text_end, {}, true);
    recent.rows = std::move(share.rows);
    recent.keys = std::move(share.keys);
    return recent;
}

std::map<std::string, JournalRow> HistoryStore::latest_by_address() const
{
    return hygrowart::latest_by_address(load());
}

} // namespace hygrowart

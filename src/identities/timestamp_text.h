#pragma once

// ISO 8601 timestamp texts as rows, the journal and the device registry store them: parsing
// any reasonable ISO 8601 text, and writing whole seconds with a numeric offset.

#include "sensors/govee_protocol.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hygrowart {

struct ParsedTimestamp {
    Timestamp instant; // a text without offset is taken as local time
    std::optional<int> utc_offset_seconds; // the text's own offset; absent when it had none
};

// Parses ISO 8601 text: a date, optionally "T" or a blank and a time (HH:MM, HH:MM:SS, with
// fractions), optionally "Z" or an offset (+HH:MM, +HHMM, +HH). Absent for anything else.
std::optional<ParsedTimestamp> parse_timestamp(std::string_view text);

// Reads exactly the form timestamp_text_with_offset writes (2026-08-18T14:03:12+02:00) and
// nothing else, so the text can be written again identically from the two numbers.
bool parse_own_timestamp(std::string_view text, std::int64_t& epoch_seconds, int& utc_offset_minutes);

// The offset a text keeps when it is written again: its own, or the local one at that instant.
int effective_offset_seconds(const ParsedTimestamp& timestamp);

// Whole seconds (cut, not rounded) with the given offset, as 2026-08-18T14:03:12+02:00.
std::string timestamp_text_with_offset(Timestamp instant, int utc_offset_seconds);

} // namespace hygrowart

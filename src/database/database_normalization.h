#pragma once

// The measurement database's keys and value readers: normalised Bluetooth addresses and names,
// device and source keys, the source bits and their stored masks, integer scalings, CSV numbers
// and local time stamps as minute epochs. Shared by the live ingest and the imports.

#include "sensors/govee_protocol.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hygrowart {

// Source bits of a stored variant or minute; a stored mask is their bitwise OR (1 … 7).
inline constexpr int SOURCE_LIVE = 1;
inline constexpr int SOURCE_SMARTPHONE = 2;
inline constexpr int SOURCE_EMAIL = 4;

// The user-visible label of a source bit ("Live", "Smartphone", "E-Mail"); empty for other values.
std::string_view source_label(int bit);

// Six upper-case hexadecimal pairs joined by colons, from the last twelve hexadecimal digits
// anywhere in the text; empty text when fewer than twelve are there.
std::string normalize_address(std::string_view value);

// Trimmed, fully case-folded (ß becomes ss), blank runs joined by single spaces. UTF-8.
std::string normalize_name(std::string_view value);

// The normalised address, or "NAME:" and the normalised name for a device without one.
std::string _device_key(std::string_view address, std::string_view name);

// The path as UTF-8 text, as the store and its files record it.
std::string utf8_path_text(const std::filesystem::path& path);

// SHA-256 (64 lower-case hexadecimal digits) over "{absolute path}|{size}|{mtime ns}|{suffix}": the
// same unchanged file at the same place keeps its key. Fails with a German text when the file
// cannot be read.
std::string _source_key(const std::filesystem::path& path, std::string_view suffix = {});

// The stored mask values (ascending) that contain one source bit; fails with a German text for
// anything but 1, 2 or 4.
std::array<int, 4> _source_mask_values(int bit);

// A CSV number: commas read as points, blanks, a sign and an exponent allowed; absent for any
// other text and for infinities and NaN.
std::optional<double> _safe_float(std::string_view value);

// A CSV time stamp (date, or date and time with "T" or a blank; with or without offset) as its
// minute epoch. A time without offset is local time; absent when the text cannot be read.
std::optional<std::int64_t> _local_naive_to_epoch_minute(std::string_view value);

// Whole minutes since 1970-01-01 00:00 UTC: seconds cut toward zero, then divided rounding down.
std::int64_t minute_epoch_of(Timestamp instant);

// value × factor rounded to the nearest integer, halves to the even neighbour; absent when the
// value is not finite or the result would not fit the store's integers.
std::optional<std::int64_t> scaled_integer(double value, double factor);

} // namespace hygrowart

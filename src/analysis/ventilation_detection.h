#pragma once

// Airing without a window contact: abrupt ten-minute steps in temperature, relative and absolute
// humidity in the stored minute values of every device, clustered, compared with the outdoor
// sensor and with the other rooms, classified and explained in German. A run replaces this
// detector version's events in the store at once, so readers see the old or the new result.

#include "database/measurement_database.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hygrowart {

inline constexpr std::string_view VENTILATION_DETECTOR_VERSION = "window-shift-2026.08.05.1";

// The step thresholds shared with the live detector: a signal of 1 is a step of 0.8 °C,
// 6 percentage points or 0.7 g/m³ within ten minutes.
struct VentilationStep {
    double delta_temperature_c = 0.0;
    double delta_humidity_percent = 0.0;
    double delta_absolute_humidity_g_m3 = 0.0;
};
// Whether the step counts: two signals ≥ 1 or the strongest ≥ 1.8.
bool is_ventilation_step(const VentilationStep& step);
// min(10, 1.2 × temperature signal + 0.65 × humidity signal + 1.1 × absolute-humidity signal).
double ventilation_score(const VentilationStep& step);

// g/m³; the humidity is clamped to 0 … 100 %.
double absolute_humidity(double temperature_c, double relative_humidity_percent);

// "kälter, trockener" and the like.
std::string _direction(double delta_temperature_c, double delta_absolute_humidity_g_m3);
// Outdoors, a vehicle, an outbuilding, the roof or a refrigerator: not an indoor room.
bool _is_outdoor_like(std::string_view name);
// Bathroom, shower or sauna.
bool _is_wet_room(std::string_view name);

// What a run stored, in the order of the summary the program shows.
struct VentilationSummary {
    std::string detector_version;
    std::int64_t events = 0;
    std::int64_t devices = 0;
    std::vector<std::pair<std::string, std::int64_t>> confidence; // in order of first occurrence
    std::vector<std::pair<std::string, std::int64_t>> by_device; // by name, case-insensitively
    std::string csv; // empty when no copy was written
};
// The summary as a JSON object, indented by `indent` spaces, non-ASCII characters kept.
std::string ventilation_summary_json(const VentilationSummary& summary, int indent = 2);

// Runs over the whole store; `progress` receives "Lüftungsanalyse {i}/{n}: {name} …". Throws
// the database or file error; a CSV copy that cannot be written fails after the events are
// stored. Throws OperationCancelled when `keep_going` says no (nothing is changed then).
VentilationSummary detect_ventilation_events(const MeasurementDatabase& database, const ProgressCallback& progress = {},
    const std::optional<std::filesystem::path>& csv_path = {}, const KeepGoing& keep_going = {});
// The same with the time the final write waits for another writer (the store's 60 s above).
VentilationSummary detect_ventilation_events(const MeasurementDatabase& database, const ProgressCallback& progress,
    const std::optional<std::filesystem::path>& csv_path, const KeepGoing& keep_going,
    std::chrono::milliseconds lock_wait);

// A stored event of the current detector version with its device's names.
struct VentilationEventRow {
    std::int64_t id = 0;
    std::string detector_version;
    std::string device_key;
    std::int64_t start_minute = 0;
    std::int64_t end_minute = 0;
    std::string direction;
    std::string confidence;
    double score = 0.0;
    std::optional<double> delta_temperature_c;
    std::optional<double> delta_humidity_percent;
    std::optional<double> delta_absolute_humidity_g_m3;
    std::int64_t outdoor_support = 0;
    std::int64_t simultaneous_devices = 1;
    std::string explanation;
    std::string display_name;
    std::optional<std::string> ble_address;
    std::optional<std::string> ble_name;
};

inline constexpr int VENTILATION_LIST_DEFAULT = 5000;
// Newest first; `limit` is clamped to 1 … 50,000; "Umgebung" only when asked for. Read-only.
std::vector<VentilationEventRow> event_rows(
    const MeasurementDatabase& database, int limit = VENTILATION_LIST_DEFAULT, bool include_environment = false);

// The CSV copy's columns: the header, one event's fields (start and end as local ISO 8601 to the
// minute with offset, numbers with two decimals) and a line of fields separated by ";", quoted
// only where needed, ended by `line_end` (the copy's CR LF unless told).
std::vector<std::string> ventilation_csv_header();
std::vector<std::string> ventilation_csv_fields(const VentilationEventRow& row);
std::string ventilation_csv_line(std::span<const std::string> fields, std::string_view line_end = "\r\n");

} // namespace hygrowart

#pragma once

// Comparing sensors with each other: the quantities the comparison charts offer, the rows of
// every identity, values aggregated into time blocks (mean, minimum, maximum, difference to a
// reference sensor) and the Pearson correlation of every pair of identities over their common
// blocks. Pure functions; callable from any thread.

#include "identities/device_registry.h"
#include "identities/journal_row.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hygrowart {

enum class Quantity { temperature, humidity, dew_point, absolute_humidity, vapor_pressure, battery, rssi };

// One quantity as a chart shows it.
struct QuantityDefinition {
    Quantity quantity;
    std::string_view title; // UTF-8
    std::string_view key; // the row key, as in "temperature_c"
    std::string_view unit; // UTF-8
    bool round_to_whole; // values rounded to whole numbers, halves to the even neighbour
    bool whole_ticks;
    bool from_zero; // the axis runs from 0 to at least 100
};

// The sub-tabs of "Alle Messwerte" and of "Korrelationen", in their order.
const std::vector<QuantityDefinition>& all_metrics_quantities();
const std::vector<QuantityDefinition>& correlation_quantities();

// The row's value of the quantity (derived ones computed from temperature and humidity), or
// nothing. No conversion.
std::optional<double> quantity_value(const JournalRow& row, Quantity quantity);
// The same after the quantity's conversion (rounding where the quantity_definition asks for it).
std::optional<double> converted_value(const JournalRow& row, const QuantityDefinition& quantity_definition);

// Where the views read the rows of one identity: the journal's index in the program, a list in
// memory in tests and benchmarks. Rows come in the order of their moments (equal moments in
// journal order).
class IdentityRowSource {
public:
    virtual ~IdentityRowSource() = default;
    // Each row of the identity, without holding them all; only live sightings with `live_only`.
    virtual void for_each(
        const DeviceIdentity& identity, bool live_only, const std::function<void(const JournalRow&)>& take) const = 0;
    virtual std::int64_t count(const DeviceIdentity& identity, bool live_only) const = 0;
    // At most `limit` rows from the `offset`-th on, in the same order (rows added later, nearly
    // always newer, leave the offsets of the earlier ones as they were).
    virtual std::vector<JournalRow> page(
        const DeviceIdentity& identity, bool live_only, std::int64_t offset, std::int64_t limit) const = 0;
    // Changes whenever rows were added, so that counts can be kept until then.
    virtual std::uint64_t generation() const = 0;
};

// Rows in memory, assigned to identities by the registry, read as they are at each call; both must
// outlive the source.
class RowsInMemory : public IdentityRowSource {
public:
    RowsInMemory(const DeviceRegistry& registry, const std::vector<JournalRow>& rows);
    void for_each(const DeviceIdentity& identity, bool live_only,
        const std::function<void(const JournalRow&)>& take) const override;
    std::int64_t count(const DeviceIdentity& identity, bool live_only) const override;
    std::vector<JournalRow> page(
        const DeviceIdentity& identity, bool live_only, std::int64_t offset, std::int64_t limit) const override;
    std::uint64_t generation() const override { return _rows.size(); }

private:
    std::vector<const JournalRow*> rows_of(const DeviceIdentity& identity, bool live_only) const;

    const DeviceRegistry& _registry;
    const std::vector<JournalRow>& _rows;
};

// One identity as the comparison views show it, and how many rows it has.
struct IdentityRows {
    std::string identity_id;
    std::string label; // the display name, with " (alt)" for an archived identity
    std::string series_key; // the address, else the identifier, else the label
    bool archived = false;
    std::optional<DeviceIdentity> identity;
    bool live_only = false;
    std::int64_t row_count = 0;

    // Each of its rows, from the source.
    void for_each(const IdentityRowSource& source, const std::function<void(const JournalRow&)>& take) const
    {
        if (identity) {
            source.for_each(*identity, live_only, take);
        }
    }
    // All of them at once, for a view that draws them once.
    std::vector<JournalRow> rows(const IdentityRowSource& source) const;
};

// Every identity of the registry in the registry's order with the number of its rows.
// live_only counts only live sightings (scan, proxy, other computers).
std::vector<IdentityRows> identity_rows(
    const DeviceRegistry& registry, const IdentityRowSource& source, bool live_only = false);

// The series of the all-metrics chart: one per series key, in the order of the keys' first
// appearance; identities that share a key are represented by the last of them (label and rows).
std::vector<IdentityRows> series_by_key(std::span<const IdentityRows> identities);
// The same taking the identities over, without copying their row lists.
std::vector<IdentityRows> series_by_key(std::vector<IdentityRows>&& identities);

// A value at a moment (seconds since 1970 UTC).
struct TimedValue {
    std::int64_t seconds = 0;
    double value = 0.0;
};

enum class BlockStatistic { mean, minimum, maximum, difference };

struct BlockValue {
    std::int64_t block = 0; // seconds ÷ block length, truncated
    double value = 0.0;

    bool operator==(const BlockValue&) const = default;
};

// The block length of the all-metrics chart: the larger of the scan interval and the
// whole-second ceiling of span ÷ 1800 (the span counts as at least 1 s).
std::int64_t all_metrics_block_seconds(int scan_interval_seconds, double span_seconds);
// The block length of the correlation matrix: the larger of 60 s and the scan interval.
std::int64_t correlation_block_seconds(int scan_interval_seconds);
// Seconds since 1970 divided by the block length, truncated toward zero.
std::int64_t block_number(std::int64_t seconds, std::int64_t block_seconds);

// The values per block in block order: minimum, maximum, or the arithmetic mean (also for the
// difference, which difference_to_reference makes of the means).
std::vector<BlockValue> aggregate_blocks(
    std::span<const TimedValue> values, std::int64_t block_seconds, BlockStatistic statistic);

// Each block mean minus the reference's mean in the same block; blocks the reference lacks are
// dropped. Both lists in block order.
std::vector<BlockValue> difference_to_reference(
    std::span<const BlockValue> means, std::span<const BlockValue> reference_means);

// Pearson's r of two equally long lists; nothing when fewer than 2 values or when either list
// has no spread (population standard deviation 0).
std::optional<double> pearson(std::span<const double> xs, std::span<const double> ys);

struct CorrelationCell {
    std::optional<double> r; // empty cell: fewer than 3 common blocks, or no spread
    std::size_t count = 0; // common blocks
};

// The matrix over the series that have values (the others are left out, `members` names the
// kept ones by their index in the input), cells in row-major order.
struct CorrelationMatrix {
    std::vector<std::size_t> members;
    std::vector<CorrelationCell> cells;

    std::size_t size() const { return members.size(); }
    const CorrelationCell& cell(std::size_t row, std::size_t column) const { return cells[row * size() + column]; }
};

// Every pair over the blocks both have; a diagonal cell with at least 3 blocks is 1.
CorrelationMatrix correlation_matrix(std::span<const std::vector<BlockValue>> block_means);

} // namespace hygrowart

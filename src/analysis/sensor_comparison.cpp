/*
 * Turns journal rows into the numbers behind the sensor comparison charts. Rows come through an
 * IdentityRowSource, here RowsInMemory, which filters them by identity and sorts them by instant;
 * quantity_value and converted_value pick one number from a row. Timed values then go through
 * aggregate_blocks, whose result is in ascending block order. difference_to_reference and
 * correlation_matrix depend on that order, because they match two lists by walking them side by
 * side, and on both lists having the same block length. Apart from the two constant quantity
 * tables nothing is kept between calls.
 */
#include "analysis/sensor_comparison.h"

#include "analysis/chart_rules.h"
#include "analysis/measurement_math.h"
#include "analysis/measurement_series.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>

namespace hygrowart {

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference. Only humidity is rounded to whole numbers, and only battery has an axis from zero.
const std::vector<QuantityDefinition>& all_metrics_quantities()
{
    // clang-format off
    static const std::vector<QuantityDefinition> quantities = {
        {Quantity::temperature, "Temperatur °C", "temperature_c", "°C", false, true, false},
        {Quantity::humidity, "Relative Feuchte", "relative_humidity_percent", "%", true, true, false},
        {Quantity::dew_point, "Taupunkt", "dew_point_c", "°C", false, false, false},
        {Quantity::absolute_humidity, "Absolute Feuchte", "absolute_humidity_g_m3", "g/m³", false, false, false},
        {Quantity::vapor_pressure, "Dampfdruck", "vapor_pressure_hpa", "hPa", false, false, false},
        {Quantity::battery, "Batterie", "battery_percent", "%", false, true, true},
        {Quantity::rssi, "Empfangsstärke", "rssi_dbm", "dBm", false, true, false},
    };
    // clang-format on
    return quantities;
}

// Lists the same quantities in the same order as all_metrics_quantities, but with each flag false,
// so converted_value passes their values on unrounded.
const std::vector<QuantityDefinition>& correlation_quantities()
{
    // clang-format off
    static const std::vector<QuantityDefinition> quantities = {
        {Quantity::temperature, "Temperatur", "temperature_c", "°C", false, false, false},
        {Quantity::humidity, "Relative Feuchte", "relative_humidity_percent", "%", false, false, false},
        {Quantity::dew_point, "Taupunkt", "dew_point_c", "°C", false, false, false},
        {Quantity::absolute_humidity, "Absolute Feuchte", "absolute_humidity_g_m3", "g/m³", false, false, false},
        {Quantity::vapor_pressure, "Dampfdruck", "vapor_pressure_hpa", "hPa", false, false, false},
        {Quantity::battery, "Batterie", "battery_percent", "%", false, false, false},
        {Quantity::rssi, "Empfangsstärke", "rssi_dbm", "dBm", false, false, false},
    };
    // clang-format on
    return quantities;
}

std::optional<double> quantity_value(const JournalRow& row, Quantity quantity)
{
    switch (quantity) {
    case Quantity::temperature:
        return row.temperature_c();
    case Quantity::humidity:
        return row.relative_humidity_percent();
    case Quantity::battery:
        // The condition asks whether a reading exists, not whether it is non-zero, so a battery at
        // 0 % gives 0.0 rather than nothing.
        if (const auto value = row.battery_percent()) {
            return double(*value);
        }
        return std::nullopt;
    case Quantity::rssi:
        if (const auto value = row.rssi_dbm()) {
            return double(*value);
        }
        return std::nullopt;
    case Quantity::dew_point:
    case Quantity::absolute_humidity:
    case Quantity::vapor_pressure:
        break;
    }
    const DerivedValues derived = calculated_values(row.temperature_c(), row.relative_humidity_percent());
    if (quantity == Quantity::dew_point) {
        return derived.dew_point_c;
    }
    return quantity == Quantity::absolute_humidity ? derived.absolute_humidity_g_m3 : derived.vapor_pressure_hpa;
}

std::optional<double> converted_value(const JournalRow& row, const QuantityDefinition& quantity_definition)
{
    std::optional<double> value = quantity_value(row, quantity_definition.quantity);
    if (value && quantity_definition.round_to_whole) {
        value = round_half_even(*value);
    }
    return value;
}

RowsInMemory::RowsInMemory(const DeviceRegistry& registry, const std::vector<JournalRow>& rows)
    : _registry(registry), _rows(rows)
{
}

// Filters and sorts the whole list anew at each call; for_each, count and page share it and so
// agree on rows and order. Rows without an instant are dropped. The pointers lead into _rows and
// hold only until that vector changes.
std::vector<const JournalRow*> RowsInMemory::rows_of(const DeviceIdentity& identity, bool live_only) const
{
    std::vector<const JournalRow*> result;
    for (const JournalRow& row : _rows) {
        if ((!live_only || is_live_sighting(row)) && row.instant() && _registry.contains(identity, row)) {
            result.push_back(&row);
        }
    }
    // Stability keeps rows of the same instant in journal order, so an offset given to page means
    // the same row from call to call.
    std::stable_sort(
        result.begin(), result.end(), [](const JournalRow* a, const JournalRow* b) { return a->instant_less(*b); });
    return result;
}

void RowsInMemory::for_each(
    const DeviceIdentity& identity, bool live_only, const std::function<void(const JournalRow&)>& take) const
{
    for (const JournalRow* row : rows_of(identity, live_only)) {
        take(*row);
    }
}

std::int64_t RowsInMemory::count(const DeviceIdentity& identity, bool live_only) const
{
    return static_cast<std::int64_t>(rows_of(identity, live_only).size());
}

std::vector<JournalRow> RowsInMemory::page(
    const DeviceIdentity& identity, bool live_only, std::int64_t offset, std::int64_t limit) const
{
    const std::vector<const JournalRow*> rows = rows_of(identity, live_only);
    std::vector<JournalRow> result;
    // The window is cut to the list: offset 8 and limit 5 on 10 rows give positions 8 and 9, and
    // an offset past the end gives an empty page.
    for (auto position = std::max<std::int64_t>(offset, 0);
         position < static_cast<std::int64_t>(rows.size()) && position < offset + limit; ++position) {
        result.push_back(*rows[static_cast<std::size_t>(position)]);
    }
    return result;
}

std::vector<JournalRow> IdentityRows::rows(const IdentityRowSource& source) const
{
    std::vector<JournalRow> result;
    // row_count only sizes the buffer; the source decides how many rows arrive. A negative count
    // would become a huge size in the cast, hence the lower bound of 0.
    result.reserve(static_cast<std::size_t>(std::max<std::int64_t>(row_count, 0)));
    for_each(source, [&result](const JournalRow& row) { result.push_back(row); });
    return result;
}

std::vector<IdentityRows> identity_rows(const DeviceRegistry& registry, const IdentityRowSource& source, bool live_only)
{
    std::vector<IdentityRows> result;
    for (const DeviceIdentity& identity : registry.identities(true)) {
        IdentityRows entry;
        entry.identity_id = identity.id();
        entry.archived = identity.archived();
        entry.label = registry.display_name(identity) + (identity.archived() ? " (alt)" : "");
        entry.series_key = !identity.address().empty() ? identity.address()
            : !identity.id().empty()                   ? identity.id()
                                                       : entry.label;
        entry.identity = identity;
        entry.live_only = live_only;
        entry.row_count = source.count(identity, live_only);
        result.push_back(std::move(entry));
    }
    return result;
}

std::vector<IdentityRows> series_by_key(std::span<const IdentityRows> identities)
{
    std::vector<IdentityRows> result;
    std::map<std::string, std::size_t> position;
    for (const IdentityRows& identity : identities) {
        // emplace stores the next free index only for a new key; for a known key it leaves the map
        // alone and returns the earlier index. Keys A, B, A thus give two entries: the third input
        // in A's place, then B.
        const auto [found, inserted] = position.emplace(identity.series_key, result.size());
        if (inserted) {
            result.push_back(identity);
        } else {
            result[found->second] = identity;
        }
    }
    return result;
}

std::vector<IdentityRows> series_by_key(std::vector<IdentityRows>&& identities)
{
    std::vector<IdentityRows> result;
    std::map<std::string, std::size_t> position;
    for (IdentityRows& identity : identities) {
        // The key is copied into the map before the entry is moved from, so the lookup never
        // depends on a moved string.
        const auto [found, inserted] = position.emplace(identity.series_key, result.size());
        if (inserted) {
            result.push_back(std::move(identity));
        } else {
            result[found->second] = std::move(identity);
        }
    }
    return result;
}

// Lengthens the blocks with the span to keep a series near 1800 points at most. With a 60 s scan
// interval, one day gives 86400 / 1800 = 48, so 60 s wins; a week gives 336 s.
std::int64_t all_metrics_block_seconds(int scan_interval_seconds, double span_seconds)
{
    const double span = std::max(span_seconds, 1.0);
    return std::max<std::int64_t>(scan_interval_seconds, static_cast<std::int64_t>(std::ceil(span / 1800.0)));
}

std::int64_t correlation_block_seconds(int scan_interval_seconds)
{
    return std::max<std::int64_t>(60, scan_interval_seconds);
}

std::int64_t block_number(std::int64_t seconds, std::int64_t block_seconds)
{
    // A block length of 0 or less counts as 1, which rules out a division by zero. Because of the
    // truncation, seconds -59 to 59 all fall into block 0 at 60 s per block.
    return seconds / std::max<std::int64_t>(block_seconds, 1);
}

std::vector<BlockValue> aggregate_blocks(
    std::span<const TimedValue> values, std::int64_t block_seconds, BlockStatistic statistic)
{
    struct Accumulator {
        double sum = 0.0;
        double minimum = std::numeric_limits<double>::infinity();
        double maximum = -std::numeric_limits<double>::infinity();
        std::int64_t count = 0;
    };
    // Rows arrive mostly in time order, so consecutive values usually share the last block.
    std::map<std::int64_t, Accumulator> blocks;
    // Insertions into a std::map leave iterators valid, so current may be kept across loop passes.
    // A late value goes back to its existing block through try_emplace, which does not reset what
    // was gathered there.
    auto current = blocks.end();
    for (const TimedValue& value : values) {
        const std::int64_t block = block_number(value.seconds, block_seconds);
        if (current == blocks.end() || current->first != block) {
            current = blocks.try_emplace(block).first;
        }
        Accumulator& accumulator = current->second;
        accumulator.sum += value.value;
        accumulator.minimum = std::min(accumulator.minimum, value.value);
        accumulator.maximum = std::max(accumulator.maximum, value.value);
        ++accumulator.count;
    }
    std::vector<BlockValue> result;
    result.reserve(blocks.size());
    for (const auto& [block, accumulator] : blocks) {
        double value = accumulator.sum / double(accumulator.count);
        if (statistic == BlockStatistic::minimum) {
            value = accumulator.minimum;
        } else if (statistic == BlockStatistic::maximum) {
            value = accumulator.maximum;
        }
        result.push_back({block, value});
    }
    return result;
}

// Walks both lists once, and the reference position never moves back, so unsorted input would lose
// matches. Means in blocks 1, 2, 4 against a reference in 2, 3, 4 give differences for 2 and 4.
std::vector<BlockValue> difference_to_reference(
    std::span<const BlockValue> means, std::span<const BlockValue> reference_means)
{
    std::vector<BlockValue> result;
    auto reference = reference_means.begin();
    for (const BlockValue& mean : means) {
        while (reference != reference_means.end() && reference->block < mean.block) {
            ++reference;
        }
        if (reference != reference_means.end() && reference->block == mean.block) {
            result.push_back({mean.block, mean.value - reference->value});
        }
    }
    return result;
}

std::optional<double> pearson(std::span<const double> xs, std::span<const double> ys)
{
    const std::size_t count = std::min(xs.size(), ys.size());
    if (count < 2) {
        return std::nullopt;
    }
    double mean_x = 0.0;
    double mean_y = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        mean_x += xs[i];
        mean_y += ys[i];
    }
    mean_x /= double(count);
    mean_y /= double(count);
    double sxx = 0.0;
    double syy = 0.0;
    double sxy = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double dx = xs[i] - mean_x;
        const double dy = ys[i] - mean_y;
        sxx += dx * dx;
        syy += dy * dy;
        sxy += dx * dy;
    }
    // Written as a negation so that a NaN sum also ends here, since NaN is not greater than 0.
    if (!(sxx > 0.0) || !(syy > 0.0)) {
        return std::nullopt;
    }
    // Rounding can carry the quotient slightly past 1, and the clamp brings it back into range.
    // For 1, 2, 3 against 2, 4, 6 the sums are 2, 8 and 4, and 4 / sqrt(16) = 1.
    return std::clamp(sxy / std::sqrt(sxx * syy), -1.0, 1.0);
}

CorrelationMatrix correlation_matrix(std::span<const std::vector<BlockValue>> block_means)
{
    CorrelationMatrix matrix;
    for (std::size_t index = 0; index < block_means.size(); ++index) {
        if (!block_means[index].empty()) {
            matrix.members.push_back(index);
        }
    }
    const std::size_t size = matrix.members.size();
    matrix.cells.resize(size * size);
    std::vector<double> xs;
    std::vector<double> ys;
    for (std::size_t row = 0; row < size; ++row) {
        // r does not depend on which series comes first, so only the diagonal and the cells right
        // of it are computed, and each is written to its mirrored place too. With three members,
        // row 0 and column 2 fill cells 2 and 6.
        for (std::size_t column = row; column < size; ++column) {
            const auto& a = block_means[matrix.members[row]];
            const auto& b = block_means[matrix.members[column]];
            xs.clear();
            ys.clear();
            auto other = b.begin();
            for (const BlockValue& value : a) {
                while (other != b.end() && other->block < value.block) {
                    ++other;
                }
                if (other != b.end() && other->block == value.block) {
                    xs.push_back(value.value);
                    ys.push_back(other->value);
                }
            }
            CorrelationCell cell;
            cell.count = xs.size();
            if (cell.count >= 3) {
                // The diagonal is set without computing, so a constant series still shows 1
                // against itself, though pearson returns nothing for it.
                cell.r = row == column ? std::optional<double>(1.0) : pearson(xs, ys);
            }
            matrix.cells[row * size + column] = cell;
            matrix.cells[column * size + row] = cell;
        }
    }
    return matrix;
}

} // namespace hygrowart

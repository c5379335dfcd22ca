/*
 * Answers a view's requests cell by cell: data() has row_at() turn a table line into a journal row
 * and then formats the one column asked for. row_at() reads the source in pages and keeps up to
 * eight of them in a mutable cache, so even these const methods change state. The row count is
 * taken from the identity given at construction and stays fixed, which keeps the newest-first
 * numbering steady. A row pointer is good until its page is dropped, so it is used at once and not
 * stored.
 */
#include "ui/charts/history_table_model.h"

#include "analysis/chart_rules.h"
#include "analysis/measurement_math.h"
#include "analysis/measurement_series.h"
#include "shell/live_table_rows.h"

#include <cstdlib>

namespace hygrowart {

HistoryTableModel::HistoryTableModel(
    const DeviceRegistry& registry, IdentityRows identity, RowSource rows, QObject* parent)
    : QAbstractTableModel(parent), _registry(registry), _identity(std::move(identity)), _rows(std::move(rows))
{
}

int HistoryTableModel::rowCount(const QModelIndex& parent) const
{
    // The table is flat, so a valid parent has no children. Qt counts rows in int; beyond that
    // limit the oldest rows are cut off, because row_at() counts back from the full total.
    return parent.isValid() ? 0 : int(std::min<std::int64_t>(_identity.row_count, INT32_MAX));
}

const JournalRow* HistoryTableModel::row_at(int position) const
{
    // The identity is dereferenced further down, so its absence is caught here and gives empty
    // cells.
    if (position < 0 || position >= rowCount() || !_identity.identity) {
        return nullptr;
    }
    // Newest first: the table's first line is the source's last row.
    const std::int64_t offset = _identity.row_count - 1 - position;
    const std::int64_t page = offset / PAGE_ROWS;
    auto found = _pages.find(page);
    if (found == _pages.end()) {
        constexpr std::size_t KEPT_PAGES = 8;
        // Room is made before the new page is added, so the cache stays within its limit. The map
        // is sorted by page number, so the farthest page is either the first or the last: with
        // pages 3 to 10 held and 11 wanted, page 3 goes. On a tie the last one goes.
        if (_pages.size() >= KEPT_PAGES) {
            // The page farthest from this one goes.
            const auto farthest = std::abs(_pages.begin()->first - page) > std::abs(_pages.rbegin()->first - page)
                ? _pages.begin()
                : std::prev(_pages.end());
            _pages.erase(farthest);
        }
        // An empty or short page is kept like any other, so asking for it again does not read the
        // source a second time.
        found = _pages.emplace(page, _rows->page(*_identity.identity, _identity.live_only, page * PAGE_ROWS, PAGE_ROWS))
                    .first;
    }
    const auto within = static_cast<std::size_t>(offset % PAGE_ROWS);
    // The source may return fewer rows than were counted; a line beyond them yields null and shows
    // as empty.
    return within < found->second.size() ? &found->second[within] : nullptr;
}

int HistoryTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : COLUMN_COUNT;
}

QVariant HistoryTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal) {
        return {};
    }
    if (role == Qt::TextAlignmentRole) {
        return QVariant::fromValue(Qt::AlignLeft | Qt::AlignTop);
    }
    if (role != Qt::DisplayRole) {
        return {};
    }
    return section >= 0 && section < COLUMN_COUNT ? QString::fromUtf8(headings()[std::size_t(section)]) : QVariant();
}

const std::array<const char*, HistoryTableModel::COLUMN_COUNT>& HistoryTableModel::headings()
{
    // The index is the section number, so this order must follow the Column enum. A new column
    // also needs COLUMN_COUNT, column_keys() and the switch in data() extended.
    static const std::array<const char*, COLUMN_COUNT> texts = {"Zeit", "Name", "BLE-Name", "Bluetooth-Adresse", "°C",
        "Feuchte %", "Taupunkt °C", "Abs. Feuchte g/m³", "Dampfdruck hPa", "Batterie %", "RSSI dBm", "Quelle"};
    return texts;
}

QVariant HistoryTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    const int column = index.column();
    // Alignment depends on the column alone and is answered before row_at(), so it causes no page
    // to be read.
    if (role == Qt::TextAlignmentRole) {
        // This range test relies on the numeric columns standing together in the enum, from
        // TEMPERATURE to RSSI.
        const bool right = column >= TEMPERATURE && column <= RSSI;
        return QVariant::fromValue((right ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
    }
    if (role != Qt::DisplayRole) {
        return {};
    }
    const JournalRow* found = row_at(index.row());
    if (found == nullptr) {
        return {};
    }
    const JournalRow& row = *found;
    // A row that was found implies that the identity is set, since row_at() returns null without
    // one.
    const DeviceIdentity& identity = *_identity.identity;
    // Wrapped in a lambda so that the calculation runs just for the three derived columns, not for
    // every cell.
    const auto derived = [&] { return calculated_values(row.temperature_c(), row.relative_humidity_percent()); };
    switch (column) {
    case TIME:
        // A timestamp that cannot be read as an instant is shown as it was recorded; the dash
        // marks a row that has none.
        if (const auto instant = row.instant()) {
            return QString::fromStdString(format_time(instant));
        }
        return row.has_timestamp() ? QString::fromStdString(row.timestamp_text()) : QStringLiteral("–");
    case NAME:
        // The row's own timestamp is passed along, so the name may differ between rows of the same
        // identity.
        return QString::fromStdString(_registry.display_name(identity, row.timestamp_text()));
    case BLE_NAME:
        // The name recorded with the reading takes precedence; the identity's name fills in where
        // the row has none.
        return QString::fromStdString(!row.name().empty() ? row.name() : identity.ble_name());
    case ADDRESS:
        return QString::fromStdString(identity.address());
    case TEMPERATURE:
        return QString::fromStdString(format_number(row.temperature_c(), 1));
    case HUMIDITY:
        return QString::fromStdString(format_number(row.relative_humidity_percent(), 0));
    case DEW_POINT:
        return QString::fromStdString(format_number(derived().dew_point_c, 1));
    case ABSOLUTE:
        return QString::fromStdString(format_number(derived().absolute_humidity_g_m3, 1));
    case VAPOR:
        return QString::fromStdString(format_number(derived().vapor_pressure_hpa, 1));
    case BATTERY:
        // The value is converted inside its optional, so a missing battery level reaches
        // format_number() as missing and not as 0. The RSSI column does the same.
        return QString::fromStdString(
            format_number(row.battery_percent() ? std::optional<double>(*row.battery_percent()) : std::nullopt, 0));
    case RSSI:
        return QString::fromStdString(
            format_number(row.rssi_dbm() ? std::optional<double>(*row.rssi_dbm()) : std::nullopt, 0));
    case SOURCE:
        return QString::fromStdString(source_label(row));
    default:
        return {};
    }
}

} // namespace hygrowart

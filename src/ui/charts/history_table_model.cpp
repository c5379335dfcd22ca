#include "ui/charts/history_table_model.h"

#include "analysis/chart_rules.h"
#include "analysis/measurement_math.h"
#include "analysis/measurement_series.h"
#include "shell/live_table_rows.h"

namespace hygrowart {

HistoryTableModel::HistoryTableModel(const DeviceRegistry& registry, DeviceIdentity identity,
    std::vector<std::uint32_t> rows, RowsAccessor all_rows, QObject* parent)
    : QAbstractTableModel(parent),
      _registry(registry),
      _identity(std::move(identity)),
      _rows(std::move(rows)),
      _all_rows(std::move(all_rows))
{
}

int HistoryTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(_rows.size());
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
    static const std::array<const char*, COLUMN_COUNT> texts = {"Zeit", "Name", "BLE-Name", "Bluetooth-Adresse", "°C",
        "Feuchte %", "Taupunkt °C", "Abs. Feuchte g/m³", "Dampfdruck hPa", "Batterie %", "RSSI dBm", "Quelle"};
    return texts;
}

QVariant HistoryTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= int(_rows.size())) {
        return {};
    }
    const int column = index.column();
    if (role == Qt::TextAlignmentRole) {
        const bool right = column >= TEMPERATURE && column <= RSSI;
        return QVariant::fromValue((right ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
    }
    if (role != Qt::DisplayRole) {
        return {};
    }
    const std::span<const JournalRow> rows = _all_rows();
    const std::uint32_t row_index = _rows[_rows.size() - 1 - std::size_t(index.row())]; // newest first
    if (row_index >= rows.size()) {
        return {};
    }
    const JournalRow& row = rows[row_index];
    const auto derived = [&] { return calculated_values(row.temperature_c(), row.relative_humidity_percent()); };
    switch (column) {
    case TIME:
        if (const auto instant = row.instant()) {
            return QString::fromStdString(format_time(instant));
        }
        return row.has_timestamp() ? QString::fromStdString(row.timestamp_text()) : QStringLiteral("–");
    case NAME:
        return QString::fromStdString(_registry.display_name(_identity, row.timestamp_text()));
    case BLE_NAME:
        return QString::fromStdString(!row.name().empty() ? row.name() : _identity.ble_name());
    case ADDRESS:
        return QString::fromStdString(_identity.address());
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

#include "ui/charts/history_table_model.h"

#include "analysis/chart_rules.h"
#include "analysis/measurement_math.h"
#include "analysis/measurement_series.h"
#include "platform/local_time.h"

namespace hygrowart {

QString format_local_time(std::optional<Timestamp> moment)
{
    if (!moment) {
        return QStringLiteral("–");
    }
    const auto seconds = std::chrono::floor<std::chrono::seconds>(moment->time_since_epoch()).count();
    const LocalTimeFields f = local_time_fields(seconds);
    return QString::asprintf("%02d.%02d.%04d %02d:%02d:%02d ", f.day, f.month, f.year, f.hour, f.minute, f.second)
        + QString::fromStdString(timezone_abbreviation(*moment));
}

QString format_number(std::optional<double> value, int decimals)
{
    if (!value || !std::isfinite(*value)) {
        return QStringLiteral("–");
    }
    // Whole-number columns show a half as the table's own rounding would: 44.5 → 44, 45.5 → 46.
    return decimals == 0 ? QString::number(round_half_even(*value), 'f', 0) : QString::number(*value, 'f', decimals);
}

QString source_label(const JournalRow& row)
{
    const std::string_view source = row.effective_source();
    const QString host = QString::fromStdString(row.proxy_host()).trimmed();
    if (source == SOURCE_ESPHOME_PROXY) {
        return host.isEmpty() ? QStringLiteral("ESPHome-Proxy") : QStringLiteral("ESPHome-Proxy (%1)").arg(host);
    }
    if (source == SOURCE_PEER_PC) {
        return host.isEmpty() ? QStringLiteral("Windows-PC") : QStringLiteral("Windows-PC (%1)").arg(host);
    }
    if (source == SOURCE_ADVERTISEMENT) {
        return QStringLiteral("BLE live");
    }
    if (source == SOURCE_DEVICE_HISTORY) {
        return QStringLiteral("Gerätespeicher");
    }
    return QString::fromUtf8(source.data(), qsizetype(source.size()));
}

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
    static const std::array<const char*, COLUMN_COUNT> headings = {"Zeit", "Name", "BLE-Name", "Bluetooth-Adresse",
        "°C", "Feuchte %", "Taupunkt °C", "Abs. Feuchte g/m³", "Dampfdruck hPa", "Batterie %", "RSSI dBm", "Quelle"};
    return section >= 0 && section < COLUMN_COUNT ? QString::fromUtf8(headings[std::size_t(section)]) : QVariant();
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
            return format_local_time(instant);
        }
        return row.has_timestamp() ? QString::fromStdString(row.timestamp_text()) : QStringLiteral("–");
    case NAME:
        return QString::fromStdString(_registry.display_name(_identity, row.timestamp_text()));
    case BLE_NAME:
        return QString::fromStdString(!row.name().empty() ? row.name() : _identity.ble_name());
    case ADDRESS:
        return QString::fromStdString(_identity.address());
    case TEMPERATURE:
        return format_number(row.temperature_c(), 1);
    case HUMIDITY:
        return format_number(row.relative_humidity_percent(), 0);
    case DEW_POINT:
        return format_number(derived().dew_point_c, 1);
    case ABSOLUTE:
        return format_number(derived().absolute_humidity_g_m3, 1);
    case VAPOR:
        return format_number(derived().vapor_pressure_hpa, 1);
    case BATTERY:
        return format_number(row.battery_percent() ? std::optional<double>(*row.battery_percent()) : std::nullopt, 0);
    case RSSI:
        return format_number(row.rssi_dbm() ? std::optional<double>(*row.rssi_dbm()) : std::nullopt, 0);
    case SOURCE:
        return source_label(row);
    default:
        return {};
    }
}

} // namespace hygrowart

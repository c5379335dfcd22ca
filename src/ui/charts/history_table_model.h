#pragma once

// The "Live-Tabelle" of one identity: every live reading, newest first, with the derived values
// and the road it came by. Cells are formatted when shown, so a year of readings opens at once.

#include "identities/device_registry.h"
#include "ui/charts/comparison_source.h"

#include <QAbstractTableModel>

#include <array>

namespace hygrowart {

class HistoryTableModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column {
        TIME,
        NAME,
        BLE_NAME,
        ADDRESS,
        TEMPERATURE,
        HUMIDITY,
        DEW_POINT,
        ABSOLUTE,
        VAPOR,
        BATTERY,
        RSSI,
        SOURCE
    };
    static constexpr int COLUMN_COUNT = 12;
    // The key of each column in model order: it names the column's minimum width in the layout.
    static std::vector<std::string> column_keys()
    {
        return {"timestamp", "logical_name", "ble_name", "address", "c", "humidity", "dew", "absolute", "vapor",
            "battery", "rssi", "source"};
    }

    // The headings in model order, unwrapped.
    static const std::array<const char*, COLUMN_COUNT>& headings();

    // `rows` are indices into rows() in the given (memory) order; the registry names each row
    // at its moment and must outlive the model.
    HistoryTableModel(const DeviceRegistry& registry, DeviceIdentity identity, std::vector<std::uint32_t> rows,
        RowsAccessor all_rows, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // Starting width of a column in pixels.
    static int initial_width(int column) { return column == TEMPERATURE ? 75 : 135; }

private:
    const DeviceRegistry& _registry;
    DeviceIdentity _identity;
    std::vector<std::uint32_t> _rows;
    RowsAccessor _all_rows;
};

} // namespace hygrowart

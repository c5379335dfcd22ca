#pragma once

// The "Live-Tabelle" of one identity: every live reading, newest first, with the derived values
// and the road it came by. Rows are read from the source a page at a time when shown and cells
// formatted then, so years of readings open at once and only what is on screen is held.

#include "identities/device_registry.h"
#include "ui/charts/comparison_source.h"

#include <QAbstractTableModel>

#include <array>
#include <cstdint>
#include <map>
#include <vector>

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

    // The rows of `identity` as counted when the model is made; the registry names each row at
    // its moment and must outlive the model.
    HistoryTableModel(const DeviceRegistry& registry, IdentityRows identity, RowSource rows, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // Starting width of a column in pixels.
    static int initial_width(int column) { return column == TEMPERATURE ? 75 : 135; }

    static constexpr std::int64_t PAGE_ROWS = 512;

private:
    // The row `position` lines below the top (the newest); null beyond the rows.
    const JournalRow* row_at(int position) const;

    const DeviceRegistry& _registry;
    IdentityRows _identity;
    RowSource _rows;
    // The pages read last, by number; a few are kept, so scrolling back and forth reads nothing.
    mutable std::map<std::int64_t, std::vector<JournalRow>> _pages;
};

} // namespace hygrowart

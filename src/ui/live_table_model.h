#pragma once

// The live device table's rows as a Qt model: all sixteen columns in their fixed order (the view
// hides and orders the displayed ones), one row per live identity, archived identities in italic
// grey. The rows are computed and sorted elsewhere (live_table_rows); the model only shows them.
//
// Heading roles for the column-layout code: ColumnKeyRole gives a column's key,
// UnwrappedHeadingRole the heading from which every wrap starts (the temperature heading follows
// the unit), HeadingTipRole the heading's tip. setHeaderData(DisplayRole) stores a wrapped
// heading for display; a change of the unwrapped heading drops it until the next wrap.

#include "shell/live_table_rows.h"

#include <QAbstractTableModel>
#include <QFont>

#include <array>
#include <vector>

namespace hygrowart {

class LiveTableModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Role {
        ColumnKeyRole = Qt::UserRole + 1,
        UnwrappedHeadingRole,
        HeadingTipRole,
        IdentityIdRole, // of a row
    };

    explicit LiveTableModel(QObject* parent = nullptr);

    void set_rows(std::vector<LiveTableRow> rows);
    const std::vector<LiveTableRow>& rows() const { return _rows; }
    // The row of the identity, or -1.
    int row_of(const std::string& identity_id) const;
    void set_temperature_unit(std::string_view unit);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    bool setHeaderData(
        int section, Qt::Orientation orientation, const QVariant& value, int role = Qt::EditRole) override;

private:
    std::vector<LiveTableRow> _rows;
    std::array<QString, LIVE_COLUMN_COUNT> _unwrapped;
    std::array<QString, LIVE_COLUMN_COUNT> _wrapped; // empty: show the unwrapped heading
    QFont _archived_font;
};

} // namespace hygrowart

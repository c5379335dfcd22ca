/*
 * Answers a table view's questions about cells and headings from rows that are replaced as a
 * whole. Each heading exists in two forms, a full one and an optional wrapped one, and the wrapped
 * form wins for display until the full text changes. Cell and heading changes are announced
 * separately, so a new temperature unit redraws one heading without resetting the rows.
 */
#include "ui/live_table_model.h"

#include "ui/ui_fonts.h"

#include <QColor>

namespace hygrowart {

namespace {
const QColor ARCHIVED_COLOUR(0x66, 0x66, 0x66);
} // namespace

// The italic font is built once here because data() is asked for it again for each archived cell.
LiveTableModel::LiveTableModel(QObject* parent) : QAbstractTableModel(parent), _archived_font(ui_font(9, false, true))
{
    for (std::size_t column = 0; column < LIVE_COLUMN_COUNT; ++column) {
        // The length is passed along because a string_view need not end in a null character.
        _unwrapped[column] = QString::fromUtf8(
            LIVE_COLUMNS[column].heading.data(), static_cast<qsizetype>(LIVE_COLUMNS[column].heading.size()));
    }
}

void LiveTableModel::set_rows(std::vector<LiveTableRow> rows)
{
    // The reset invalidates existing indexes and clears a view's selection. Code that wants to
    // keep a row selected has to remember its identity and find it again with row_of.
    beginResetModel();
    _rows = std::move(rows);
    endResetModel();
}

int LiveTableModel::row_of(const std::string& identity_id) const
{
    for (std::size_t row = 0; row < _rows.size(); ++row) {
        if (_rows[row].identity_id == identity_id) {
            return static_cast<int>(row);
        }
    }
    return -1;
}

void LiveTableModel::set_temperature_unit(std::string_view unit)
{
    // The result is dereferenced unchecked, so the column table must keep an entry with the key
    // "temperature".
    const int column = static_cast<int>(*live_column_index("temperature"));
    const QString heading = QString::fromStdString(temperature_heading(unit));
    // An unchanged heading returns early, which preserves its wrapped form and avoids a needless
    // signal.
    if (_unwrapped[static_cast<std::size_t>(column)] == heading) {
        return;
    }
    _unwrapped[static_cast<std::size_t>(column)] = heading;
    _wrapped[static_cast<std::size_t>(column)].clear();
    emit headerDataChanged(Qt::Horizontal, column, column);
}

int LiveTableModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent is a cell, and cells have no children in a flat table.
    return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

int LiveTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(LIVE_COLUMN_COUNT);
}

QVariant LiveTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount()) {
        return {};
    }
    const LiveTableRow& row = _rows[static_cast<std::size_t>(index.row())];
    const auto column = static_cast<std::size_t>(index.column());
    switch (role) {
    case Qt::DisplayRole:
        return QString::fromStdString(row.values[column]);
    case Qt::TextAlignmentRole:
        return static_cast<int>(
            (LIVE_COLUMNS[column].right_aligned ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
    case Qt::FontRole:
        // An empty variant lets the view fall back to its own font, and likewise to its own colour
        // below.
        return row.archived ? QVariant(_archived_font) : QVariant();
    case Qt::ForegroundRole:
        return row.archived ? QVariant(ARCHIVED_COLOUR) : QVariant();
    case IdentityIdRole:
        return QString::fromStdString(row.identity_id);
    default:
        return {};
    }
}

QVariant LiveTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Vertical headings go to the base class, which numbers rows from 1.
    if (orientation != Qt::Horizontal || section < 0 || section >= columnCount()) {
        return QAbstractTableModel::headerData(section, orientation, role);
    }
    const auto column = static_cast<std::size_t>(section);
    const auto text
        = [](std::string_view value) { return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())); };
    switch (role) {
    case Qt::DisplayRole:
        return _wrapped[column].isEmpty() ? _unwrapped[column] : _wrapped[column];
    case Qt::TextAlignmentRole:
        return static_cast<int>(Qt::AlignTop | Qt::AlignHCenter);
    case ColumnKeyRole:
        return text(LIVE_COLUMNS[column].key);
    case UnwrappedHeadingRole:
        return _unwrapped[column];
    case HeadingTipRole:
        return text(LIVE_COLUMNS[column].tip);
    default:
        return {};
    }
}

bool LiveTableModel::setHeaderData(int section, Qt::Orientation orientation, const QVariant& value, int role)
{
    // EditRole is accepted as well because it is the default role of this call.
    if (orientation != Qt::Horizontal || section < 0 || section >= columnCount()
        || (role != Qt::DisplayRole && role != Qt::EditRole)) {
        return false;
    }
    // Storing an empty text brings the unwrapped heading back.
    _wrapped[static_cast<std::size_t>(section)] = value.toString();
    emit headerDataChanged(Qt::Horizontal, section, section);
    return true;
}

} // namespace hygrowart

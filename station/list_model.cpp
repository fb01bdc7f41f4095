#include "station/list_model.h"

#include <algorithm>

namespace tovrin {

namespace {
// Grid columns: title and the field of base they show.
struct Column {
    const char* title;
    const char* field;
};
constexpr std::array<Column, 5> kColumns{{{"№", "id"},
                                          {"Номенклатура", "nomename"},
                                          {"Серия", "sernum"},
                                          {"EAN13", "shtr"},
                                          {"Кол-во", "cnt"}}};
} // namespace

ListModel::ListModel(db::Query& query, QObject* parent)
    : QAbstractTableModel(parent), query_(query) {}

int ListModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid() || !query_.Active())
        return 0;
    return query_.RecordCount();
}

int ListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(kColumns.size());
}

QVariant ListModel::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole || !index.isValid() || !query_.Active())
        return {};
    int c = columns_[std::size_t(index.column())];
    if (c < 0 || index.row() >= query_.RecordCount())
        return {};
    std::size_t len = 0;
    const char* v = query_.value(index.row(), c, &len);
    return v ? QString::fromUtf8(v, qsizetype(len)) : QString();
}

QVariant ListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole)
        return {};
    if (orientation == Qt::Horizontal)
        return QString::fromUtf8(kColumns.at(std::size_t(section)).title);
    return section == indicatorRow_ ? QString(QChar(0x25B6)) : QString();
}

bool ListModel::canFetchMore(const QModelIndex& parent) const {
    return !parent.isValid() && query_.Active() && !query_.allRowsRead();
}

void ListModel::fetchMore(const QModelIndex& parent) {
    if (!canFetchMore(parent))
        return;
    // The stored result knows its size, so the packet's rows can be announced before reading.
    const int before = query_.RecordCount();
    const int total = int(query_.resultRowCount());
    const int count = std::min(db::Query::kPacketRows, total - before);
    if (count <= 0) {
        query_.fetchPacket();
        return;
    }
    beginInsertRows({}, before, before + count - 1);
    query_.fetchPacket();
    endInsertRows();
}

void ListModel::beginQueryChange() {
    beginResetModel();
}

void ListModel::endQueryChange() {
    for (std::size_t i = 0; i < kColumns.size(); ++i)
        columns_[i] = query_.Active() ? query_.fieldIndex(kColumns[i].field) : -1;
    indicatorRow_ = -1;
    endResetModel();
}

void ListModel::setIndicatorRow(int row) {
    if (row == indicatorRow_)
        return;
    int old = indicatorRow_;
    indicatorRow_ = row;
    if (old >= 0)
        emit headerDataChanged(Qt::Vertical, old, old);
    if (row >= 0)
        emit headerDataChanged(Qt::Vertical, row, row);
}

} // namespace tovrin

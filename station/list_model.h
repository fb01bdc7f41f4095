#pragma once
// The grid's model over the open list query: rows are read from the stored result in packets
// as the view asks for them, so a large table costs one transfer and a screenful of strings.
#include "db/connection.h"
#include <QAbstractTableModel>
#include <array>

namespace tovrin {

class ListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit ListModel(db::Query& query, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

    // Brackets a change of the query's result (open, refresh, close).
    void beginQueryChange();
    void endQueryChange();
    // The row the indicator column marks.
    void setIndicatorRow(int row);

private:
    db::Query& query_;
    std::array<int, 5> columns_{-1, -1, -1, -1, -1};
    int indicatorRow_ = -1;
};

} // namespace tovrin

#include "station/entry_grid.h"

#include <QCoreApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QScrollBar>

namespace tovrin {

EntryGrid::EntryGrid(QWidget* parent) : QTableView(parent) {
    // Tab leaves the grid instead of walking its cells.
    setTabKeyNavigation(false);
}

void EntryGrid::keyboardSearch(const QString&) {}

void EntryGrid::keyPressEvent(QKeyEvent* event) {
    if (!keyTarget_ || !keyTarget_->isEnabled()) {
        event->ignore();
        return;
    }
    // The focus moves first, so the rest of a scan goes straight to the field; a focus given
    // this way selects nothing there, so the key adds to what the field holds.
    keyTarget_->setFocus(Qt::OtherFocusReason);
    QCoreApplication::sendEvent(keyTarget_, event);
}

void EntryGrid::verticalScrollbarValueChanged(int value) {
    // The base class fetches the next packet of rows when the bar reaches its end.
    QTableView::verticalScrollbarValueChanged(value);
    keepCurrentRowInView();
}

void EntryGrid::keepCurrentRowInView() {
    const QModelIndex current = currentIndex();
    if (!current.isValid() || !model())
        return;
    const int height = viewport()->height();
    const int first = rowAt(0);
    if (first < 0)
        return;
    int last = rowAt(height - 1);
    if (last < 0)
        last = model()->rowCount(rootIndex()) - 1;
    // Only rows that show whole count as visible, unless not even one row fits.
    int top = first;
    if (rowViewportPosition(top) < 0 && top < last)
        ++top;
    int bottom = last;
    if (rowViewportPosition(bottom) + rowHeight(bottom) > height && bottom > top)
        --bottom;
    const int row = current.row();
    const int target = row < top ? top : row > bottom ? bottom : row;
    if (target == row)
        return;
    selectionModel()->setCurrentIndex(model()->index(target, current.column(), rootIndex()),
                                      QItemSelectionModel::ClearAndSelect |
                                          QItemSelectionModel::Rows);
}

} // namespace tovrin

#include "station/entry_grid.h"

#include "station/list_model.h"

#include <QCoreApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QScrollBar>
#include <algorithm>

namespace tovrin {

EntryGrid::EntryGrid(QWidget* parent) : QTableView(parent) {
    // Tab leaves the grid instead of walking its cells.
    setTabKeyNavigation(false);
    listBar_ = new QScrollBar(Qt::Vertical, this);
    listBar_->hide();
    addScrollBarWidget(listBar_, Qt::AlignTop);
    connect(listBar_, &QScrollBar::valueChanged, this, &EntryGrid::listBarMoved);
    connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, &EntryGrid::syncListBar);
}

void EntryGrid::setModel(QAbstractItemModel* model) {
    if (ListWindow* old = window())
        disconnect(&old->list(), nullptr, this, nullptr);
    QTableView::setModel(model);
    ListWindow* w = window();
    listBar_->setVisible(w != nullptr);
    verticalScrollBar()->setVisible(w == nullptr);
    if (!w)
        return;
    // The list's count may change while the window's rows stay (a window inside a long list).
    for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        connect(&w->list(), signal, this, &EntryGrid::syncListBar, Qt::QueuedConnection);
    connect(&w->list(), &QAbstractItemModel::modelReset, this, &EntryGrid::syncListBar,
            Qt::QueuedConnection);
    connect(&w->list(), &ListModel::rowsShifted, this, &EntryGrid::listRowsShifted);
    syncListBar();
}

ListWindow* EntryGrid::window() const {
    return qobject_cast<ListWindow*>(model());
}

void EntryGrid::syncListBar() {
    ListWindow* w = window();
    if (!w)
        return;
    const QScrollBar* bar = verticalScrollBar();
    const bool syncing = syncing_;
    syncing_ = true;
    listBar_->setRange(0, bar->maximum() + w->list().rowCount() - w->rowCount());
    listBar_->setPageStep(bar->pageStep());
    listBar_->setSingleStep(bar->singleStep());
    listBar_->setValue(w->start() + bar->value());
    syncing_ = syncing;
}

void EntryGrid::moveWindow(int start) {
    ListWindow* w = window();
    const int current = w->toList(currentIndex().row());
    const int column = std::max(0, currentIndex().column());
    // The rows leaving move the grid's bar on the way, and a current row put back scrolls
    // the grid to it: neither is a scroll to follow, the caller places the grid.
    const bool autoScrolls = hasAutoScroll();
    setAutoScroll(false);
    syncing_ = true;
    w->moveTo(start);
    // The bar's range follows the window's rows now, not at the next layout.
    updateGeometries();
    // A window that holds none of the old rows forgot the current row: the nearest row of the
    // new one takes it, and once the grid is placed, the one nearest in view.
    if (current >= 0 && !currentIndex().isValid() && w->rowCount() > 0)
        selectionModel()->setCurrentIndex(
            w->index(std::clamp(current - w->start(), 0, w->rowCount() - 1), column),
            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    syncing_ = false;
    setAutoScroll(autoScrolls);
}

void EntryGrid::listBarMoved(int value) {
    ListWindow* w = window();
    if (syncing_ || !w)
        return;
    QScrollBar* bar = verticalScrollBar();
    if (value < w->start() || value - w->start() > bar->maximum())
        moveWindow(value - (ListWindow::kWindowRows - bar->pageStep()) / 2);
    bar->setValue(value - w->start());
    syncListBar();
    keepCurrentRowInView();
}

void EntryGrid::listRowsShifted(int first, int last, int by) {
    ListWindow* w = window();
    if (!w)
        return;
    QScrollBar* bar = verticalScrollBar();
    const int place = w->start() + bar->value();
    if (place < first || place > last)
        return;
    const int current = w->toList(currentIndex().row());
    const int column = std::max(0, currentIndex().column());
    const int target = place + by;
    moveWindow(target - (ListWindow::kWindowRows - bar->pageStep()) / 2);
    if (current >= first && current <= last && w->fromList(current + by) >= 0)
        selectionModel()->setCurrentIndex(w->index(w->fromList(current + by), column),
                                          QItemSelectionModel::ClearAndSelect |
                                              QItemSelectionModel::Rows);
    syncing_ = true;
    bar->setValue(target - w->start());
    syncing_ = false;
    syncListBar();
    keepCurrentRowInView();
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
    // Near an end of the window with more of the list beyond it: the window moves on, so the
    // rows in view sit in its middle.
    if (ListWindow* w = window(); w && !syncing_) {
        QScrollBar* bar = verticalScrollBar();
        const int margin = ListWindow::kWindowRows / 4;
        const bool more = w->start() > 0 || w->start() + w->rowCount() < w->list().rowCount();
        if (more && ((value < margin && w->start() > 0) ||
                     (value > bar->maximum() - margin &&
                      w->start() + w->rowCount() < w->list().rowCount()))) {
            const int place = w->start() + value;
            moveWindow(place - (ListWindow::kWindowRows - bar->pageStep()) / 2);
            syncing_ = true;
            bar->setValue(place - w->start());
            syncing_ = false;
        }
        syncListBar();
    }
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

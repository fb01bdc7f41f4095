#pragma once
// The entry list's grid: read-only, its current row chosen by touch or by scrolling, never by
// the keyboard. The scanner types while the grid may still hold the focus after a touch: keys
// typed here go to the barcode field, so a scan right after a touch always lands.
// Over a ListWindow, the grid's own bar scrolls the window and moves it as it nears either
// end; the bar it shows (listScrollBar) spans the whole list and moves the window wherever
// it is dragged.
#include <QPointer>
#include <QTableView>

class QScrollBar;

namespace tovrin {

class ListWindow;

class EntryGrid : public QTableView {
    Q_OBJECT
public:
    explicit EntryGrid(QWidget* parent = nullptr);

    // Type-ahead search is off: a digit must never move the current row.
    void keyboardSearch(const QString& search) override;
    // The widget that takes the keys typed while the grid has the focus (the barcode field).
    void setKeyTarget(QWidget* target) { keyTarget_ = target; }
    void setModel(QAbstractItemModel* model) override;
    // The bar shown over a ListWindow: one step a row of the whole list.
    QScrollBar* listScrollBar() const { return listBar_; }

protected:
    // No key moves, scrolls, edits or copies anything here: each goes to the key target,
    // which takes the focus, and the current row stays. Without a target it is refused.
    void keyPressEvent(QKeyEvent* event) override;
    // After scrolling, a current row that left the viewport is replaced by the nearest row
    // still fully in view, so the deletion acts on a row the operator can see.
    void verticalScrollbarValueChanged(int value) override;

private:
    void keepCurrentRowInView();
    ListWindow* window() const;
    // The window starts at the list's row `start` (kept within the list); the current row
    // stays where the window still holds it.
    void moveWindow(int start);
    void listBarMoved(int value);
    void syncListBar();
    // The list's rows first..last now stand `by` rows further down: a view on them follows
    // them, its current row too, so the operator's place in the list stays on the same rows.
    void listRowsShifted(int first, int last, int by);

    QPointer<QWidget> keyTarget_;
    QScrollBar* listBar_;
    bool syncing_ = false;
};

} // namespace tovrin

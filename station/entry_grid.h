#pragma once
// The entry list's grid: read-only, its current row chosen by touch or by scrolling, never by
// the keyboard (the scanner types while the grid may still hold the focus after a touch).
#include <QTableView>

namespace tovrin {

class EntryGrid : public QTableView {
    Q_OBJECT
public:
    explicit EntryGrid(QWidget* parent = nullptr);

    // Type-ahead search is off: a digit must never move the current row.
    void keyboardSearch(const QString& search) override;

protected:
    // Every key is refused, so no key moves, scrolls, edits or copies anything here.
    void keyPressEvent(QKeyEvent* event) override;
    // After scrolling, a current row that left the viewport is replaced by the nearest row
    // still fully in view, so the deletion acts on a row the operator can see.
    void verticalScrollbarValueChanged(int value) override;

private:
    void keepCurrentRowInView();
};

} // namespace tovrin

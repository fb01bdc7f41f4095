#pragma once
// The entry list's grid: read-only, its current row chosen by touch or by scrolling, never by
// the keyboard. The scanner types while the grid may still hold the focus after a touch: keys
// typed here go to the barcode field, so a scan right after a touch always lands.
#include <QPointer>
#include <QTableView>

namespace tovrin {

class EntryGrid : public QTableView {
    Q_OBJECT
public:
    explicit EntryGrid(QWidget* parent = nullptr);

    // Type-ahead search is off: a digit must never move the current row.
    void keyboardSearch(const QString& search) override;
    // The widget that takes the keys typed while the grid has the focus (the barcode field).
    void setKeyTarget(QWidget* target) { keyTarget_ = target; }

protected:
    // No key moves, scrolls, edits or copies anything here: each goes to the key target,
    // which takes the focus, and the current row stays. Without a target it is refused.
    void keyPressEvent(QKeyEvent* event) override;
    // After scrolling, a current row that left the viewport is replaced by the nearest row
    // still fully in view, so the deletion acts on a row the operator can see.
    void verticalScrollbarValueChanged(int value) override;

private:
    void keepCurrentRowInView();

    QPointer<QWidget> keyTarget_;
};

} // namespace tovrin

#pragma once
// The settings dialog: edits the six settings, saves them, creates the database.
#include <QDialog>

namespace tovrin {

class TForm1 : public QDialog {
    Q_OBJECT
public:
    explicit TForm1(QWidget* parent = nullptr);
};

// Created hidden at start-up, shown modally by the main window.
extern TForm1* Form1;

} // namespace tovrin

// Start-up: the main window, then the hidden settings dialog, then the event loop.
#include "globals_u/form1.h"
#include "station/main_window.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    tovrin::Tmain mainWindow;
    tovrin::TForm1 form1(&mainWindow);
    tovrin::Form1 = &form1;
    mainWindow.show();
    int rc = QApplication::exec();
    tovrin::Form1 = nullptr;
    return rc;
}

// Start-up: the main window, then the hidden settings dialog, then the event loop.
#include "common/posix_file.h"
#include "common/qt_translation.h"
#include "station/main_window.h"
#include "ui/kiosk_window.h"

#include <QApplication>
#include <QFont>

int main(int argc, char** argv) {
    // Under a file size limit a write that passes it must fail like a full disk (the save or
    // the export then says so and keeps the old file), not end the station. A signal's
    // disposition is the process's: set before any thread starts.
    tovrin::ignoreFileSizeSignal();
    QApplication app(argc, argv);
    // The station's own texts are Russian whatever the locale; Qt's buttons ("Да", "Открыть"
    // ...) are Russian too, so one window never mixes two languages.
    tovrin::installStationQtTranslation();
    // The layout was drawn for Arial with an 11-pixel default; Liberation Sans stands in for
    // Arial with the same metrics, so captions fit their designed places.
    QFont font(QStringLiteral("Arial"));
    font.setPixelSize(11);
    QApplication::setFont(font);
    // A touch screen without a keyboard has no way back to a minimised window.
    tovrin::keepWindowsFromStayingMinimized(app);
    // The window creates the hidden settings dialog last, and owns it.
    tovrin::Tmain mainWindow;
    mainWindow.show();
    return QApplication::exec();
}

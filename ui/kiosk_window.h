#pragma once
// The station's windows on a touch screen without a keyboard: a window that is minimised
// could not be brought back, so none may stay minimised.
class QApplication;
class QWidget;

namespace tovrin {

// From now on every top-level window of the application that gets minimised (by the window
// manager, a key binding, a pager) is restored at once, with the state it had before.
void keepWindowsFromStayingMinimized(QApplication& app);

// Asks the window manager to offer no minimise and no maximise for the window, where the
// common hints do not reach it: openbox ignores the Motif hints for these two and drops them
// only for a toolbar window, so under openbox the window is marked as a toolbar (it keeps its
// title bar and close box there). Call before the window is shown; nothing happens on other
// platforms and window managers.
void offerNoMinimize(QWidget& window);

} // namespace tovrin

#include "ui/kiosk_window.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <xcb/xcb.h>

namespace tovrin {

namespace {

class MinimizeGuard : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::WindowStateChange || !watched->isWidgetType())
            return false;
        auto* w = static_cast<QWidget*>(watched);
        if (!w->isWindow() || !(w->windowState() & Qt::WindowMinimized))
            return false;
        // Not from inside the window system's own notification.
        QTimer::singleShot(0, w, [w = QPointer<QWidget>(w)] {
            if (!w || !(w->windowState() & Qt::WindowMinimized))
                return;
            w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
            w->show();
            w->raise();
            w->activateWindow();
        });
        return false;
    }
};

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, uint16_t(std::char_traits<char>::length(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(r);
    return a;
}

// The property's value, read as bytes (at most 1 KiB), or empty.
std::string property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t name, xcb_atom_t type) {
    xcb_get_property_reply_t* r =
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, name, type, 0, 256), nullptr);
    std::string out;
    if (r && r->type == type && xcb_get_property_value_length(r) > 0)
        out.assign(static_cast<const char*>(xcb_get_property_value(r)),
                   std::size_t(xcb_get_property_value_length(r)));
    std::free(r);
    return out;
}

// The name the running EWMH window manager gives itself, or empty.
std::string windowManagerName(xcb_connection_t* c, xcb_window_t root) {
    const xcb_atom_t check = atom(c, "_NET_SUPPORTING_WM_CHECK");
    const std::string wm = property(c, root, check, XCB_ATOM_WINDOW);
    if (wm.size() != sizeof(xcb_window_t))
        return {};
    xcb_window_t child;
    std::memcpy(&child, wm.data(), sizeof child);
    return property(c, child, atom(c, "_NET_WM_NAME"), atom(c, "UTF8_STRING"));
}

} // namespace

void keepWindowsFromStayingMinimized(QApplication& app) {
    app.installEventFilter(new MinimizeGuard(&app));
}

void offerNoMinimize(QWidget& window) {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection())
        return;
    xcb_connection_t* c = x11->connection();
    const xcb_setup_t* setup = xcb_get_setup(c);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    if (!screens.rem || windowManagerName(c, screens.data->root) != "Openbox")
        return;
    const auto id = xcb_window_t(window.winId());
    const xcb_atom_t types[] = {atom(c, "_NET_WM_WINDOW_TYPE_TOOLBAR")};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, atom(c, "_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM,
                        32, 1, types);
    xcb_flush(c);
}

} // namespace tovrin

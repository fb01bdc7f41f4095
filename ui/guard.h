#pragma once
// No exception may unwind through Qt's frames: every handler runs through runGuarded, which
// hands whatever escapes it to the application error display.
#include <QObject>
#include <functional>

namespace tovrin {

void runGuarded(const std::function<void()>& handler);

// Connects a signal to a handler method through runGuarded.
template <typename Sender, typename Signal, typename Receiver>
QMetaObject::Connection connectGuarded(Sender* sender, Signal signal, Receiver* receiver,
                                       void (Receiver::*handler)()) {
    return QObject::connect(sender, signal, receiver,
                            [receiver, handler] { runGuarded([&] { (receiver->*handler)(); }); });
}

} // namespace tovrin

#include "db/transfer_watch.h"

#include "db/client_api.h"
#include "db/client_library.h"

#include <sys/socket.h>

namespace tovrin::db {

TransferWatch::TransferWatch(Connection& connection, unsigned boundSeconds) : bound_(boundSeconds) {
    const ClientApi& api = ClientLibrary::api();
    if (boundSeconds == 0 || !connection.Connected() || !api.get_socket)
        return;
    socket_ = int(api.get_socket(connection.handle()));
    if (socket_ < 0)
        return;
    // A watchdog beside the calling thread, stopped with the watch, not work handed back to a
    // window (db/background.h): it calls nothing of the client library, only shutdown().
    worker_.post([this] { watch(); });
}

TransferWatch::~TransferWatch() {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    changed_.notify_all();
    worker_.stop();
}

void TransferWatch::watch() {
    std::unique_lock lock(mutex_);
    while (!finished_) {
        if (waiting_ && Clock::now() - since_ >= bound_) {
            ::shutdown(socket_, SHUT_RDWR);
            return;
        }
        // Not woken by each wait (a row of the export each): idle, it looks again after a
        // bound, which is as soon as a wait begun meanwhile can have run out.
        if (waiting_)
            changed_.wait_until(lock, since_ + bound_);
        else
            changed_.wait_for(lock, bound_);
    }
}

void TransferWatch::waiting() {
    std::lock_guard lock(mutex_);
    waiting_ = true;
    since_ = Clock::now();
}

void TransferWatch::moved() {
    std::lock_guard lock(mutex_);
    waiting_ = false;
}

} // namespace tovrin::db

#include "db/greeting_watch.h"

#include "db/client_api.h"
#include <algorithm>
#include <cstring>
#include <sys/socket.h>

namespace tovrin::db {

namespace {

// The watch of the connection this thread is opening; mysql_real_connect reads on the
// calling thread.
thread_local GreetingWatch* current = nullptr;

} // namespace

void greetingWatchCallback(int mode, MYSQL* mysql, const unsigned char* buffer,
                           std::size_t length) {
    // mode 0: a read; a failed read comes as (size_t)-1, the end of the stream as 0.
    GreetingWatch* w = current;
    if (mode != 0 || !w || w->handle() != mysql || !buffer || length == 0 ||
        length == static_cast<std::size_t>(-1))
        return;
    w->take(buffer, length);
}

GreetingWatch::GreetingWatch(const ClientApi& api, MYSQL* h)
    : api_(api), handle_(h), outer_(current) {
    current = this;
}

GreetingWatch::~GreetingWatch() {
    current = outer_;
}

void GreetingWatch::take(const unsigned char* buffer, std::size_t length) {
    if (decided_)
        return;
    const std::size_t n = std::min(length, sizeof head_ - have_);
    std::memcpy(head_ + have_, buffer, n);
    have_ += n;
    decide();
    if (decided_ && refused_) {
        // Nothing has been answered yet: the library's next write fails, and with it the
        // connect.
        if (api_.get_socket)
            ::shutdown(api_.get_socket(handle_), SHUT_RDWR);
    }
}

// The greeting: a packet header (3 bytes of length, 1 of sequence), then the protocol
// version, the server's version text ending in NUL, 4 bytes of connection id, 8 of scramble,
// 1 filler, and the lower 2 bytes of the capability flags.
void GreetingWatch::decide() {
    if (have_ < 5)
        return;
    const std::size_t end =
        4 + (std::size_t(head_[0]) | std::size_t(head_[1]) << 8 | std::size_t(head_[2]) << 16);
    if (end < 6) {
        decided_ = refused_ = true; // too short for a greeting
        return;
    }
    if (head_[4] == 0xff) {
        // An error packet instead ("Too many connections"): the library reports it; it
        // answers nothing.
        decided_ = true;
        return;
    }
    const std::size_t limit = std::min(end, have_);
    const auto* nul = static_cast<const unsigned char*>(std::memchr(head_ + 5, 0, limit - 5));
    const bool complete = have_ >= end || have_ == sizeof head_;
    if (!nul) {
        if (complete) {
            decided_ = refused_ = true;
        }
        return;
    }
    const std::size_t flags = std::size_t(nul - head_) + 1 + 4 + 8 + 1;
    if (flags + 2 > end) {
        decided_ = refused_ = true; // too short for a greeting
        return;
    }
    if (have_ < flags + 2)
        return;
    const unsigned capabilities = unsigned(head_[flags]) | unsigned(head_[flags + 1]) << 8;
    decided_ = true;
    refused_ = (capabilities & CLIENT_SSL) == 0;
}

} // namespace tovrin::db

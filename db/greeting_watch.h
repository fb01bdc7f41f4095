#pragma once
// A look at the server's greeting on the connection being opened, before the client library
// answers it: where TLS is demanded, a greeting that offers none closes the socket, so that
// not even the login packet (the user name and the password's scramble) crosses in the clear.
// Connector/C 3.3 refuses such a server by itself only where it checks the server's name.
#include <cstddef>
#include <mysql.h>

namespace tovrin::db {

struct ClientApi;

// The client library's hook for every piece a connection reads (ma_pvio_register_callback).
void greetingWatchCallback(int mode, MYSQL* mysql, const unsigned char* buffer, std::size_t length);

// Watches the greeting `h` reads on this thread while the object lives (around
// mysql_real_connect). Requires the hook to be registered (ClientLibrary does so at load).
class GreetingWatch {
public:
    GreetingWatch(const ClientApi& api, MYSQL* h);
    ~GreetingWatch();
    GreetingWatch(const GreetingWatch&) = delete;
    GreetingWatch& operator=(const GreetingWatch&) = delete;

    // Whether the greeting offered no TLS (or could not be read as a greeting) and the
    // connection was closed before the library answered it.
    bool refused() const { return refused_; }

    // For the hook.
    void take(const unsigned char* buffer, std::size_t length);
    MYSQL* handle() const { return handle_; }

private:
    void decide();

    const ClientApi& api_;
    MYSQL* handle_;
    GreetingWatch* outer_;
    unsigned char head_[4096] = {};
    std::size_t have_ = 0;
    bool decided_ = false;
    bool refused_ = false;
};

} // namespace tovrin::db

#pragma once
// A test's station that reaches the server through a stand-in of fault_server.h, with its
// connection's bounds shortened so that a test sees them end:
//
//   auto proxy = FaultServer::proxy(server.host(), server.port());
//   Proxied<Station> s(*proxy, {.connect = 1, .read = 2}, user, password, database);
//   Proxied<Station> st(*proxy, account);   // any station whose connections name no port
#include "tests/helpers/fault_server.h"

#include <utility>

namespace tovrin::test {

// A connection's bounds in seconds; 0 keeps the connection's own.
struct Bounds {
    unsigned connect = 0;
    unsigned read = 0;
    unsigned write = 0;
};

// `Station` built with `args`: MYSQL_TCP_PORT points at the stand-in from before the station
// is built until it is gone, so that every connection it opens goes there. The stand-in must
// outlive it.
template <class Station> class Proxied : private PortOverride, public Station {
public:
    template <class... Args>
    explicit Proxied(const FaultServer& standIn, Args&&... args)
        : PortOverride(standIn.port()), Station(std::forward<Args>(args)...) {}
    // The same, with the bounds of the station's `connection` (closed as yet) shortened.
    template <class... Args>
    Proxied(const FaultServer& standIn, Bounds bounds, Args&&... args)
        : PortOverride(standIn.port()), Station(std::forward<Args>(args)...) {
        if (bounds.connect)
            this->connection.ConnectTimeout = bounds.connect;
        if (bounds.read)
            this->connection.ReadTimeout = bounds.read;
        if (bounds.write)
            this->connection.WriteTimeout = bounds.write;
    }
};

} // namespace tovrin::test

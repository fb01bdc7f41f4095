#pragma once
// Stand-ins for a server on a bad day, on 127.0.0.1 with a port the kernel picks:
//
//   auto s = FaultServer::neverAccepting();   // a connect attempt hangs (SYN never answered)
//   auto s = FaultServer::silent();           // connects, but the greeting never comes
//   auto p = FaultServer::proxy(server.host(), server.port());  // forwards to the real server
//
//   PortOverride port(s->port());   // MYSQL_TCP_PORT -> the stand-in until the end of scope
//   connection.HostName = "127.0.0.1";
//   connection.setConnected(true);  // ... fails within the connect timeout
//
// The proxy forwards both ways on its own thread until the test switches it:
//   p->freeze();                    // nothing more is forwarded, every socket stays open
//   p->freezeAfterNextStatement();  // the next statement reaches the server, its answer never
//                                   // reaches the client
//   p->cutAfterNextStatement();     // the same, but both sides are closed as soon as the
//                                   // server's answer starts to arrive
//   p->cutAfterNextStatementThenFreeze();  // the cut, and from then on nothing is forwarded:
//                                   // a new connection waits for a greeting that never comes
//   p->failNextStatement(4031, "..."); // the next statement never reaches the server: the
//                                   // client gets that server error, then both sides close
//   p->waitTriggered(ms);           // true once an armed freeze or cut has happened
//   p->captured();                  // every byte forwarded so far, both directions
//   p->capturedFromClient();        // only what the client sent
//   p->stripTls();                  // from now on, the server's greeting offers no TLS (a man
//                                   // in the middle who wants to read the login)
//   p->resume();                    // forwards again (connections already cut stay cut)
//   p->thaw();                      // the same, but a fault armed meanwhile stays armed:
//                                   // the next fault waits for what the frozen one held
//   p->setLatency(50);              // every chunk, either way, arrives 50 ms after it was
//                                   // read (a 100 ms round trip), in order; 0: at once
//   p->clientTurns();               // how often a client spoke after the server (or first):
//                                   // the round trips the client waited for, handshake included
// Any other fault is armed as a FaultServer::Fault (see there): a statement picked by its
// first words and its place, or a byte of what the client sends; the statement held back in
// transit, one side cut, a freeze for a while, the answer replaced by a forged error packet.
// A "statement" is a COM_QUERY packet of the client; the handshake and other commands pass.
//
// The client library reads MYSQL_TCP_PORT when it is loaded: the port takes effect only for a
// connection opened while no other connection of the process holds the library. Every stand-in
// stops and closes its sockets in its destructor.
#include <chrono>
#include <memory>
#include <string>

namespace tovrin::test {

class FaultServer {
public:
    // One fault, armed until it fires (or disarm()). What fires it: the first statement of any
    // connection whose text starts with `prefix` (case-insensitive; empty: any statement),
    // after `skip` such statements have passed; or, with `afterBytes` >= 0, the byte of the
    // client's traffic (statements and local data alike) that many bytes after arming, or
    // (with a `prefix`) that many bytes after the start of the statement picked, on its
    // connection; or, with `afterAnswerBytes` >= 0, the byte of what the server sends back on
    // that statement's connection that many bytes after the statement (only `freezeMs` acts
    // there: the rest of the answer is held until the freeze ends). A freeze (`freezeMs` 0)
    // at such a byte holds the work part-way until resume().
    // What it does, from that point on the connection that fired it (any combination):
    struct Fault {
        std::string prefix;
        int skip = 0;
        long long afterBytes = -1;
        long long afterAnswerBytes = -1;
        // The statement (and everything after it) reaches the server this much later.
        int holdMs = 0;
        // The client's side is closed this long after the trigger; the server's stays open
        // and what the server sends is dropped (the server's session lives on).
        int cutClientMs = -1;
        // The server's side is closed once the statement is delivered; the client's stays
        // open without an answer.
        bool cutServer = false;
        // Both sides are closed as soon as the server's answer starts to arrive; with
        // freezeAfterCut nothing more is forwarded from then on, until resume().
        bool cutOnAnswer = false;
        bool freezeAfterCut = false;
        // Nothing more is forwarded on any connection: for this long, or (0) until resume().
        int freezeMs = -1;
        // What the server sends on this connection from now on never reaches the client; both
        // sides stay open and every other connection goes on (a reply lost on its way).
        bool withholdAnswers = false;
        // The server's answer is replaced by an error packet with this code (0: none), then
        // both sides are closed, or (closeAfterError false) the connection goes on.
        unsigned errorCode = 0;
        std::string errorText = "Forged by the fault proxy";
        bool closeAfterError = true;
        // Whether the statement reaches the server at all (false: only with errorCode, a
        // proxy that answers in the server's place).
        bool forward = true;
    };
    void arm(const Fault& fault);
    void disarm();
    // Closes the server's side of every connection whose client's side was cut, as a server
    // notices a peer gone at last; the sessions end.
    void closeOrphans();
    // Whether the armed fault has fired, and when (steady clock).
    bool fired() const;
    std::chrono::steady_clock::time_point firedAt() const;
    // Milliseconds from the fault firing to now: the time a bound is measured by.
    long long msSinceFired() const;

    static std::unique_ptr<FaultServer> neverAccepting();
    static std::unique_ptr<FaultServer> silent();
    static std::unique_ptr<FaultServer> proxy(const std::string& host, int port);

    ~FaultServer();
    FaultServer(const FaultServer&) = delete;
    FaultServer& operator=(const FaultServer&) = delete;

    int port() const { return port_; }
    std::string host() const { return "127.0.0.1"; }

    // Proxy only.
    void freeze();
    void freezeAfterNextStatement();
    void cutAfterNextStatement();
    void cutAfterNextStatementThenFreeze();
    void failNextStatement(unsigned errorCode, const std::string& message);
    std::string captured() const;
    std::string capturedFromClient() const;
    void stripTls();
    void resume();
    void thaw();
    bool waitTriggered(int timeoutMs);
    // Connections the proxy has accepted so far.
    int connectionCount() const;
    // Holds every chunk that many milliseconds in transit, each way, from now on (chunks
    // already in transit keep their time); 0 forwards at once again. A connection accepted
    // meanwhile gets nothing before one round trip more, the cost of TCP's handshake.
    void setLatency(int ms);
    // The times, over every connection, that the client sent after the server had (or sent
    // first): one per round trip the client waited for.
    long long clientTurns() const;

    struct Impl;

private:
    explicit FaultServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

// A port on 127.0.0.1 that nothing listens on (just given up by the kernel): a connection
// there is refused at once, as to a machine whose server is down.
int closedPort();

// Points MYSQL_TCP_PORT at `port` and restores the earlier value at the end of the scope.
class PortOverride {
public:
    explicit PortOverride(int port);
    ~PortOverride();
    PortOverride(const PortOverride&) = delete;
    PortOverride& operator=(const PortOverride&) = delete;

private:
    bool had_ = false;
    std::string old_;
};

} // namespace tovrin::test

#pragma once
// A server that only logs in, as a man in the middle would have it: it greets (offering TLS,
// with a certificate of its choosing, or not), takes the login, and asks the client to switch
// to a login method that would hand it the password. It records everything each client sent,
// decrypted, and then refuses the login.
//
//   FakeLoginServer::Script script;
//   script.switchTo = "mysql_clear_password";   // offerTls, certificate, key: its own TLS
//   FakeLoginServer fake(script);
//   PortOverride port(fake.port());
//   ... connect to 127.0.0.1 ...
//   fake.received();           // every byte of every client, after TLS where there was TLS
//   fake.answersToSwitch();    // what the clients sent after the switch request
#include <memory>
#include <string>

namespace tovrin::test {

class FakeLoginServer {
public:
    struct Script {
        bool offerTls = false;
        std::string certificate, key; // PEM files, for offerTls
        // The method the greeting names.
        std::string greetingPlugin = "mysql_native_password";
        // The method asked for once the login is in; empty: the login is refused at once.
        std::string switchTo;
        // caching_sha2_password: after the client's first answer, ask for the full
        // authentication (the password itself over TLS, RSA-encrypted otherwise).
        bool fullAuthentication = false;
    };

    explicit FakeLoginServer(Script script);
    ~FakeLoginServer();
    FakeLoginServer(const FakeLoginServer&) = delete;
    FakeLoginServer& operator=(const FakeLoginServer&) = delete;

    int port() const { return port_; }
    std::string received() const;
    std::string answersToSwitch() const;
    // Clients that sent a login packet (anything after the greeting but a request for TLS).
    int logins() const;
    // Clients whose TLS handshake with this server completed.
    int tlsSessions() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

} // namespace tovrin::test

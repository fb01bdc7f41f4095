#include "tests/helpers/fake_login_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tovrin::test {

namespace {

constexpr unsigned kClientSsl = 2048;

// One client's stream, plain or inside TLS.
struct Channel {
    int fd = -1;
    SSL* ssl = nullptr;

    bool readAll(unsigned char* out, std::size_t n) {
        while (n > 0) {
            const int got = ssl ? SSL_read(ssl, out, int(n)) : int(::recv(fd, out, n, 0));
            if (got < 0 && !ssl && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            out += got;
            n -= std::size_t(got);
        }
        return true;
    }
    // One packet: its sequence number and payload; false at the end of the stream.
    bool readPacket(unsigned& sequence, std::string& payload) {
        unsigned char head[4];
        if (!readAll(head, 4))
            return false;
        const std::size_t length =
            std::size_t(head[0]) | std::size_t(head[1]) << 8 | std::size_t(head[2]) << 16;
        sequence = head[3];
        payload.assign(length, '\0');
        return length == 0 || readAll(reinterpret_cast<unsigned char*>(payload.data()), length);
    }
    bool writePacket(unsigned sequence, const std::string& payload) {
        std::string out;
        out += char(payload.size() & 0xff);
        out += char((payload.size() >> 8) & 0xff);
        out += char((payload.size() >> 16) & 0xff);
        out += char(sequence & 0xff);
        out += payload;
        if (ssl)
            return SSL_write(ssl, out.data(), int(out.size())) == int(out.size());
        return ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == ssize_t(out.size());
    }
};

std::string greeting(const FakeLoginServer::Script& script) {
    const unsigned capabilities =
        1 /* long password */ | 4 /* long flag */ | 8 /* connect with db */ |
        512 /* protocol 4.1 */ | 8192 /* transactions */ | 32768 /* secure connection */ |
        (1u << 17) /* multi results */ | (1u << 19) /* plugin auth */ |
        (1u << 21) /* lenenc auth data */ | (script.offerTls ? kClientSsl : 0);
    std::string g;
    g += char(10);
    g += std::string("5.5.5-10.11.0-MariaDB-fake") + '\0';
    g += std::string("\x01\x00\x00\x00", 4);
    g += "abcdefgh";
    g += '\0';
    g += char(capabilities & 0xff);
    g += char((capabilities >> 8) & 0xff);
    g += char(33); // utf8_general_ci
    g += std::string("\x02\x00", 2);
    g += char((capabilities >> 16) & 0xff);
    g += char((capabilities >> 24) & 0xff);
    g += char(21);
    g += std::string(10, '\0');
    g += std::string("ijklmnopqrst") + '\0';
    g += script.greetingPlugin + '\0';
    return g;
}

std::string accessDenied() {
    return std::string("\xff\x15\x04#28000", 9) + "Access denied (fake login server)";
}

} // namespace

struct FakeLoginServer::Impl {
    Script script;
    int listenFd = -1;
    int wakeFd = -1;
    SSL_CTX* context = nullptr;
    std::thread thread;
    mutable std::mutex mutex;
    std::string received, answers;
    int logins = 0, tlsSessions = 0;

    void record(const std::string& bytes, bool answer) {
        std::lock_guard lock(mutex);
        received += bytes;
        if (answer)
            answers += bytes;
    }

    void serve(int fd) {
        timeval bound{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        Channel c{fd, nullptr};
        unsigned seq = 0;
        std::string packet;
        if (!c.writePacket(0, greeting(script)) || !c.readPacket(seq, packet))
            return;
        record(packet, false);
        // A request for TLS: the client's flags, and nothing of the login.
        if (packet.size() == 32 && (static_cast<unsigned char>(packet[1]) << 8 & kClientSsl) != 0) {
            if (!context)
                return;
            c.ssl = SSL_new(context);
            SSL_set_fd(c.ssl, fd);
            if (SSL_accept(c.ssl) != 1) {
                SSL_free(c.ssl);
                return;
            }
            {
                std::lock_guard lock(mutex);
                ++tlsSessions;
            }
            if (!c.readPacket(seq, packet)) {
                SSL_free(c.ssl);
                return;
            }
            record(packet, false);
        }
        {
            std::lock_guard lock(mutex);
            ++logins;
        }
        if (!script.switchTo.empty()) {
            // dialog (PAM) takes a question, here one for the password (type 4, the last
            // one: 5); the others a scramble.
            const std::string data = script.switchTo == "dialog"
                                         ? std::string("\x05Password: ")
                                         : std::string("uvwxyzABCDEFGHIJKLMN") + '\0';
            const std::string request = '\xfe' + script.switchTo + '\0' + data;
            if (c.writePacket(++seq, request) && c.readPacket(seq, packet)) {
                record(packet, true);
                if (script.fullAuthentication && c.writePacket(++seq, std::string("\x01\x04", 2)) &&
                    c.readPacket(seq, packet))
                    record(packet, true);
            }
        }
        c.writePacket(++seq, accessDenied());
        if (c.ssl) {
            SSL_shutdown(c.ssl);
            SSL_free(c.ssl);
        }
    }

    void run() {
        for (;;) {
            pollfd fds[2] = {{wakeFd, POLLIN, 0}, {listenFd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                return;
            if (fds[0].revents)
                return;
            if (fds[1].revents & POLLIN) {
                const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    serve(fd);
                    ::close(fd);
                }
            }
        }
    }
};

FakeLoginServer::FakeLoginServer(Script script) : impl_(std::make_unique<Impl>()) {
    impl_->script = std::move(script);
    if (impl_->script.offerTls) {
        impl_->context = SSL_CTX_new(TLS_server_method());
        if (!impl_->context ||
            SSL_CTX_use_certificate_chain_file(impl_->context, impl_->script.certificate.c_str()) !=
                1 ||
            SSL_CTX_use_PrivateKey_file(impl_->context, impl_->script.key.c_str(),
                                        SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("FakeLoginServer: the certificate or key cannot be used");
    }
    impl_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (impl_->listenFd < 0 ||
        ::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(impl_->listenFd, 16) != 0 ||
        ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error(std::string("FakeLoginServer: listen: ") + std::strerror(errno));
    port_ = ntohs(a.sin_port);
    impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC);
    if (impl_->wakeFd < 0)
        throw std::runtime_error("FakeLoginServer: eventfd");
    Impl* raw = impl_.get();
    impl_->thread = std::thread([raw] { raw->run(); });
}

FakeLoginServer::~FakeLoginServer() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(impl_->wakeFd, &one, sizeof one);
    if (impl_->thread.joinable())
        impl_->thread.join();
    ::close(impl_->listenFd);
    ::close(impl_->wakeFd);
    if (impl_->context)
        SSL_CTX_free(impl_->context);
}

std::string FakeLoginServer::received() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

std::string FakeLoginServer::answersToSwitch() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->answers;
}

int FakeLoginServer::logins() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->logins;
}

int FakeLoginServer::tlsSessions() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->tlsSessions;
}

} // namespace tovrin::test

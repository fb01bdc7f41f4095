#include "tests/helpers/fault_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tovrin::test {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("FaultServer: " + what + ": " + std::strerror(errno));
}

void closeFd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A listening socket on 127.0.0.1 with a port of the kernel's choice.
int listenOnLoopback(int backlog, int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail("socket");
    sockaddr_in a = loopback(0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        fail("bind/listen");
    }
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        fail("getsockname");
    }
    port = ntohs(a.sin_port);
    return fd;
}

int connectTo(const std::string& host, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail("socket");
    sockaddr_in a = loopback(port);
    if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
        ::close(fd);
        throw std::runtime_error("FaultServer: not an IPv4 address: " + host);
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool writeAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= std::size_t(w);
    }
    return true;
}

// Splits the client's byte stream into protocol packets (3-byte length, sequence number,
// payload) and tells when a COM_QUERY starts: sequence 0, first payload byte 0x03.
class PacketScanner {
public:
    bool feed(const char* p, std::size_t n) {
        bool query = false;
        std::size_t i = 0;
        while (i < n) {
            if (skip_ > 0) {
                std::size_t k = std::min(skip_, n - i);
                skip_ -= k;
                i += k;
                continue;
            }
            head_[have_++] = static_cast<unsigned char>(p[i++]);
            const std::size_t length =
                std::size_t(head_[0]) | std::size_t(head_[1]) << 8 | std::size_t(head_[2]) << 16;
            if (have_ == 4 && length == 0) {
                have_ = 0;
            } else if (have_ == 5) {
                if (head_[3] == 0 && head_[4] == 0x03)
                    query = true;
                skip_ = length - 1;
                have_ = 0;
            }
        }
        return query;
    }

private:
    unsigned char head_[5] = {};
    std::size_t have_ = 0;
    std::size_t skip_ = 0;
};

enum class Armed { None, Freeze, Cut, CutThenFreeze, Fail };

// A server's error packet (sequence 1, the answer to a command): 0xFF, the code, '#', the
// SQL state, the text.
std::string errorPacket(unsigned code, const std::string& message) {
    std::string payload = "\xff";
    payload += char(code & 0xff);
    payload += char((code >> 8) & 0xff);
    payload += "#HY000" + message;
    std::string packet;
    packet += char(payload.size() & 0xff);
    packet += char((payload.size() >> 8) & 0xff);
    packet += char((payload.size() >> 16) & 0xff);
    packet += char(1);
    return packet + payload;
}

} // namespace

struct FaultServer::Impl {
    int listenFd = -1;
    std::vector<int> fillers; // connections that keep the accept queue full
    // The proxy.
    std::string upstreamHost;
    int upstreamPort = 0;
    int wakeFd = -1;
    std::thread thread;

    struct Pair {
        int client = -1;
        int server = -1;
        PacketScanner scanner;
        bool cutOnAnswer = false;
        bool freezeAfterCut = false;
    };
    std::vector<Pair> pairs; // the proxy thread's own

    mutable std::mutex mutex;
    std::condition_variable changed;
    bool stop = false;
    bool frozen = false;
    Armed armed = Armed::None;
    bool triggered = false;
    int accepted = 0;
    std::string failure;  // the error packet of Armed::Fail
    std::string captured; // every byte forwarded

    ~Impl() {
        if (thread.joinable()) {
            {
                std::lock_guard lock(mutex);
                stop = true;
            }
            wake();
            thread.join();
        }
        for (Pair& p : pairs) {
            closeFd(p.client);
            closeFd(p.server);
        }
        for (int& fd : fillers)
            closeFd(fd);
        closeFd(listenFd);
        closeFd(wakeFd);
    }

    void wake() const {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
    }

    void setTriggered() {
        {
            std::lock_guard lock(mutex);
            triggered = true;
        }
        changed.notify_all();
    }

    void drop(Pair& p) {
        closeFd(p.client);
        closeFd(p.server);
    }

    void run() {
        std::vector<char> buffer(std::size_t{64} * 1024);
        for (;;) {
            bool isFrozen = false;
            {
                std::lock_guard lock(mutex);
                if (stop)
                    return;
                isFrozen = frozen;
            }
            std::vector<pollfd> fds{{wakeFd, POLLIN, 0}};
            if (!isFrozen) {
                fds.push_back({listenFd, POLLIN, 0});
                for (const Pair& p : pairs) {
                    fds.push_back({p.client, POLLIN, 0});
                    fds.push_back({p.server, POLLIN, 0});
                }
            }
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[0].revents) {
                uint64_t n = 0;
                [[maybe_unused]] ssize_t r = ::read(wakeFd, &n, sizeof n);
                continue; // the state may have changed: poll again with it
            }
            if (isFrozen)
                continue;
            if (fds[1].revents & POLLIN)
                acceptOne();
            for (std::size_t i = 0; i < pairs.size() && 2 + 2 * i + 1 < fds.size(); ++i) {
                Pair& p = pairs[i];
                if (fds[2 + 2 * i].revents && p.client >= 0)
                    fromClient(p, buffer);
                if (fds[2 + 2 * i + 1].revents && p.server >= 0)
                    fromServer(p, buffer);
            }
            std::erase_if(pairs, [](const Pair& p) { return p.client < 0; });
        }
    }

    void acceptOne() {
        int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            return;
        int s = connectTo(upstreamHost, upstreamPort);
        if (s < 0) {
            ::close(c);
            return;
        }
        Pair p;
        p.client = c;
        p.server = s;
        pairs.push_back(p);
        std::lock_guard lock(mutex);
        ++accepted;
    }

    void fromClient(Pair& p, std::vector<char>& buffer) {
        ssize_t n = ::recv(p.client, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            drop(p);
            return;
        }
        const bool query = p.scanner.feed(buffer.data(), std::size_t(n));
        Armed action = Armed::None;
        std::string answer;
        {
            std::lock_guard lock(mutex);
            if (query) {
                action = armed;
                armed = Armed::None;
                answer = failure;
            }
            if (action != Armed::Fail)
                captured.append(buffer.data(), std::size_t(n));
        }
        if (action == Armed::Fail) {
            writeAll(p.client, answer.data(), answer.size());
            drop(p);
            setTriggered();
            return;
        }
        if (!writeAll(p.server, buffer.data(), std::size_t(n))) {
            drop(p);
            return;
        }
        if (action == Armed::Freeze) {
            {
                std::lock_guard lock(mutex);
                frozen = true;
            }
            setTriggered();
        } else if (action == Armed::Cut || action == Armed::CutThenFreeze) {
            p.cutOnAnswer = true;
            p.freezeAfterCut = action == Armed::CutThenFreeze;
        }
    }

    void fromServer(Pair& p, std::vector<char>& buffer) {
        if (p.cutOnAnswer) {
            // The server has executed the statement and is answering: the answer is lost.
            drop(p);
            if (p.freezeAfterCut) {
                std::lock_guard lock(mutex);
                frozen = true;
            }
            setTriggered();
            return;
        }
        ssize_t n = ::recv(p.server, buffer.data(), buffer.size(), 0);
        if (n > 0) {
            std::lock_guard lock(mutex);
            captured.append(buffer.data(), std::size_t(n));
        }
        if (n <= 0 || !writeAll(p.client, buffer.data(), std::size_t(n)))
            drop(p);
    }
};

FaultServer::FaultServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FaultServer::~FaultServer() = default;

std::unique_ptr<FaultServer> FaultServer::neverAccepting() {
    auto impl = std::make_unique<Impl>();
    int port = 0;
    impl->listenFd = listenOnLoopback(0, port);
    // Fill the accept queue with connections nobody accepts; once it is full the kernel drops
    // every further SYN, so a connect attempt waits until the client gives up.
    const sockaddr_in a = loopback(port);
    for (int i = 0; i < 16; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            fail("socket");
        impl->fillers.push_back(fd);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0)
            continue;
        if (errno != EINPROGRESS)
            fail("connect");
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 300) == 0)
            break; // this one hangs too: the queue is full
    }
    auto server = std::unique_ptr<FaultServer>(new FaultServer(std::move(impl)));
    server->port_ = port;
    return server;
}

std::unique_ptr<FaultServer> FaultServer::silent() {
    auto impl = std::make_unique<Impl>();
    int port = 0;
    // The kernel completes every connection; nothing is ever read or written on them.
    impl->listenFd = listenOnLoopback(64, port);
    auto server = std::unique_ptr<FaultServer>(new FaultServer(std::move(impl)));
    server->port_ = port;
    return server;
}

std::unique_ptr<FaultServer> FaultServer::proxy(const std::string& host, int port) {
    auto impl = std::make_unique<Impl>();
    int own = 0;
    impl->listenFd = listenOnLoopback(64, own);
    impl->upstreamHost = host;
    impl->upstreamPort = port;
    impl->wakeFd = ::eventfd(0, EFD_CLOEXEC);
    if (impl->wakeFd < 0)
        fail("eventfd");
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->run(); });
    auto server = std::unique_ptr<FaultServer>(new FaultServer(std::move(impl)));
    server->port_ = own;
    return server;
}

namespace {
void requireProxy(const FaultServer::Impl& impl) {
    if (!impl.thread.joinable())
        throw std::logic_error("FaultServer: only the proxy can be switched");
}
} // namespace

void FaultServer::freeze() {
    requireProxy(*impl_);
    {
        std::lock_guard lock(impl_->mutex);
        impl_->frozen = true;
    }
    impl_->wake();
}

void FaultServer::freezeAfterNextStatement() {
    requireProxy(*impl_);
    {
        std::lock_guard lock(impl_->mutex);
        impl_->armed = Armed::Freeze;
        impl_->triggered = false;
    }
    impl_->wake();
}

void FaultServer::cutAfterNextStatement() {
    requireProxy(*impl_);
    {
        std::lock_guard lock(impl_->mutex);
        impl_->armed = Armed::Cut;
        impl_->triggered = false;
    }
    impl_->wake();
}

void FaultServer::cutAfterNextStatementThenFreeze() {
    requireProxy(*impl_);
    {
        std::lock_guard lock(impl_->mutex);
        impl_->armed = Armed::CutThenFreeze;
        impl_->triggered = false;
    }
    impl_->wake();
}

void FaultServer::failNextStatement(unsigned errorCode, const std::string& message) {
    requireProxy(*impl_);
    {
        std::lock_guard lock(impl_->mutex);
        impl_->armed = Armed::Fail;
        impl_->failure = errorPacket(errorCode, message);
        impl_->triggered = false;
    }
    impl_->wake();
}

std::string FaultServer::captured() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->captured;
}

void FaultServer::resume() {
    requireProxy(*impl_);
    {
        std::lock_guard lock(impl_->mutex);
        impl_->frozen = false;
        impl_->armed = Armed::None;
    }
    impl_->wake();
}

bool FaultServer::waitTriggered(int timeoutMs) {
    requireProxy(*impl_);
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                   [this] { return impl_->triggered; });
}

int FaultServer::connectionCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->accepted;
}

PortOverride::PortOverride(int port) {
    if (const char* v = std::getenv("MYSQL_TCP_PORT")) {
        had_ = true;
        old_ = v;
    }
    ::setenv("MYSQL_TCP_PORT", std::to_string(port).c_str(), 1);
}

PortOverride::~PortOverride() {
    if (had_)
        ::setenv("MYSQL_TCP_PORT", old_.c_str(), 1);
    else
        ::unsetenv("MYSQL_TCP_PORT");
}

} // namespace tovrin::test

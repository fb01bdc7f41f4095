#include "tests/helpers/fault_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <optional>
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
// payload) and tells where a COM_QUERY starts (sequence 0, first payload byte 0x03) and how
// its text begins, as far as this piece of the stream holds it.
class PacketScanner {
public:
    struct Statement {
        std::size_t at = 0; // offset of the packet in the piece
        std::string start;  // the first bytes of its text
    };

    std::vector<Statement> feed(const char* p, std::size_t n) {
        std::vector<Statement> found;
        std::size_t i = 0;
        while (i < n) {
            if (skip_ > 0) {
                std::size_t k = std::min(skip_, n - i);
                skip_ -= k;
                i += k;
                continue;
            }
            if (have_ == 0)
                packetAt_ = i;
            head_[have_++] = static_cast<unsigned char>(p[i++]);
            const std::size_t length =
                std::size_t(head_[0]) | std::size_t(head_[1]) << 8 | std::size_t(head_[2]) << 16;
            if (have_ == 4 && length == 0) {
                have_ = 0;
            } else if (have_ == 5) {
                if (head_[3] == 0 && head_[4] == 0x03)
                    found.push_back({packetAt_, std::string(p + i, std::min<std::size_t>(
                                                                       {n - i, length - 1, 64}))});
                skip_ = length - 1;
                have_ = 0;
            }
        }
        return found;
    }

private:
    unsigned char head_[5] = {};
    std::size_t have_ = 0;
    std::size_t skip_ = 0;
    std::size_t packetAt_ = 0;
};

using Clock = std::chrono::steady_clock;

bool startsWithNoCase(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// An error packet as a server sends it in answer to a statement (sequence 1).
std::string errorPacket(unsigned code, const std::string& text) {
    std::string payload;
    payload += '\xff';
    payload += char(code & 0xff);
    payload += char((code >> 8) & 0xff);
    payload += "#HY000";
    payload += text;
    std::string out;
    out += char(payload.size() & 0xff);
    out += char((payload.size() >> 8) & 0xff);
    out += char((payload.size() >> 16) & 0xff);
    out += char(1);
    return out + payload;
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
        // Bytes of the client held back until releaseAt.
        std::string held;
        bool holding = false;
        Clock::time_point releaseAt{};
        std::optional<Clock::time_point> cutClientAt;
        unsigned forgeCode = 0;
        std::string forgeText;
        bool forgeClose = true;
        bool swallow = false;  // what the server sends is dropped until the client speaks
        bool withhold = false; // what the server sends is dropped for good
        // With stripTls: the server's greeting, held until its capability flags are in.
        bool greetingDone = false;
        std::string greeting;
        // Chunks in transit under a latency, each way; an empty chunk with `close` closes
        // that side once the chunks before it are delivered.
        struct Delayed {
            Clock::time_point at;
            std::string data;
            bool close = false;
        };
        std::deque<Delayed> toServerLate, toClientLate;
        bool clientSpokeLast = false;
        // Under a latency, nothing reaches the client before this: the greeting comes two round
        // trips after the connect, as over a network (TCP's handshake, then the greeting),
        // though the proxy's own accept costs none.
        Clock::time_point firstNotBefore{};
        // A fault that fires inside the server's answer, and the answer's bytes seen so far.
        std::optional<Fault> answerFault;
        long long answerBytes = 0;
        // Bytes of the server held back until a freeze ends.
        std::string heldForClient;
    };
    std::vector<Pair> pairs; // the proxy thread's own

    mutable std::mutex mutex;
    std::condition_variable changed;
    bool stop = false;
    bool closeOrphans = false;
    bool frozen = false;
    std::optional<Clock::time_point> frozenUntil;
    std::optional<Fault> armed;
    long long bytesSinceArmed = 0;
    // The client whose bytes count toward afterBytes (-1: every client's, from arming), and
    // whether the count has begun (a prefix: at the statement picked).
    int countingClient = -1;
    bool counting = false;
    bool triggered = false;
    Clock::time_point triggeredAt{};
    int accepted = 0;
    int latencyMs = 0;
    long long turns = 0;
    std::string captured; // every byte forwarded, both directions
    std::string capturedFromClient;
    bool stripTls = false;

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
            if (!triggered)
                triggeredAt = Clock::now();
            triggered = true;
        }
        changed.notify_all();
    }

    void drop(Pair& p) {
        closeFd(p.client);
        closeFd(p.server);
    }

    // The next deadline of a timer, or nullopt.
    std::optional<Clock::time_point> nextTimer() {
        std::optional<Clock::time_point> next;
        auto consider = [&](Clock::time_point t) {
            if (!next || t < *next)
                next = t;
        };
        {
            std::lock_guard lock(mutex);
            if (frozenUntil)
                consider(*frozenUntil);
        }
        for (const Pair& p : pairs) {
            if (p.holding)
                consider(p.releaseAt);
            if (p.cutClientAt)
                consider(*p.cutClientAt);
            if (!p.toServerLate.empty())
                consider(p.toServerLate.front().at);
            if (!p.toClientLate.empty())
                consider(p.toClientLate.front().at);
        }
        return next;
    }

    void runTimers() {
        const auto now = Clock::now();
        bool isFrozen = false;
        {
            std::lock_guard lock(mutex);
            if (closeOrphans) {
                closeOrphans = false;
                for (Pair& p : pairs)
                    if (p.client < 0)
                        closeFd(p.server);
            }
            if (frozenUntil && now >= *frozenUntil) {
                frozen = false;
                frozenUntil.reset();
            }
            isFrozen = frozen;
        }
        for (Pair& p : pairs) {
            if (p.cutClientAt && now >= *p.cutClientAt) {
                p.cutClientAt.reset();
                closeFd(p.client);
            }
            if (!isFrozen && !p.heldForClient.empty()) {
                if (p.client >= 0) {
                    {
                        std::lock_guard lock(mutex);
                        captured += p.heldForClient;
                    }
                    if (!writeAll(p.client, p.heldForClient.data(), p.heldForClient.size()))
                        closeFd(p.client);
                }
                p.heldForClient.clear();
            }
            if (p.holding && now >= p.releaseAt && !isFrozen) {
                p.holding = false;
                sendServer(p, p.held.data(), p.held.size());
                p.held.clear();
            }
            if (!isFrozen) {
                deliverLate(p.toServerLate, p.server, now);
                deliverLate(p.toClientLate, p.client, now);
            }
        }
    }

    int latency() const {
        std::lock_guard lock(mutex);
        return latencyMs;
    }

    // Writes what is due of `late` to `fd` (closing it where a close is due).
    static void deliverLate(std::deque<Pair::Delayed>& late, int& fd, Clock::time_point now) {
        while (!late.empty() && late.front().at <= now) {
            Pair::Delayed d = std::move(late.front());
            late.pop_front();
            if (d.close || (fd >= 0 && !writeAll(fd, d.data.data(), d.data.size())))
                closeFd(fd);
        }
        if (fd < 0)
            late.clear();
    }

    // Bytes on their way to the server or to the client, now or after the latency.
    void sendServer(Pair& p, const char* data, std::size_t n) {
        if (p.server < 0 || n == 0)
            return;
        if (const int ms = latency(); ms > 0 || !p.toServerLate.empty()) {
            p.toServerLate.push_back(
                {Clock::now() + std::chrono::milliseconds(ms), std::string(data, n)});
            return;
        }
        if (!writeAll(p.server, data, n)) {
            // The server is gone (its session killed meanwhile): so is the client's
            // connection, as without the proxy; a client left open would wait for good.
            closeFd(p.server);
            p.toServerLate.clear();
            closeLater(p, false);
        }
    }
    void sendClient(Pair& p, const char* data, std::size_t n) {
        if (p.client < 0 || n == 0)
            return;
        if (const int ms = latency(); ms > 0 || !p.toClientLate.empty()) {
            p.toClientLate.push_back(
                {std::max(Clock::now() + std::chrono::milliseconds(ms), p.firstNotBefore),
                 std::string(data, n)});
            return;
        }
        if (!writeAll(p.client, data, n))
            closeFd(p.client);
    }
    // One side ended: the other is closed once what is in transit towards it has arrived.
    void closeLater(Pair& p, bool serverSide) {
        auto& late = serverSide ? p.toServerLate : p.toClientLate;
        int& fd = serverSide ? p.server : p.client;
        if (late.empty()) {
            closeFd(fd);
            return;
        }
        late.push_back({late.back().at, {}, true});
    }

    void run() {
        std::vector<char> buffer(std::size_t{64} * 1024);
        for (;;) {
            runTimers();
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
                    fds.push_back({p.client, short(p.client >= 0 ? POLLIN : 0), 0});
                    fds.push_back({p.server, short(p.server >= 0 ? POLLIN : 0), 0});
                }
            }
            int timeout = -1;
            if (auto next = nextTimer())
                timeout = int(std::max<long long>(
                    0, std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now())
                               .count() +
                           1));
            if (::poll(fds.data(), fds.size(), timeout) < 0) {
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
            std::erase_if(pairs, [](const Pair& p) { return p.client < 0 && p.server < 0; });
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
        p.firstNotBefore = Clock::now() + 4 * std::chrono::milliseconds(latency());
        pairs.push_back(p);
        std::lock_guard lock(mutex);
        ++accepted;
    }

    // Sends bytes of the client on to the server, after whatever is held back.
    void toServer(Pair& p, const char* data, std::size_t n) {
        if (p.server < 0 || n == 0)
            return;
        if (p.holding) {
            p.held.append(data, n);
            return;
        }
        sendServer(p, data, n);
    }

    // Whether the armed fault fires in this piece of the client's stream; where it fires
    // (the bytes up to there go first).
    std::optional<Fault> takeFault(const Pair& p,
                                   const std::vector<PacketScanner::Statement>& statements,
                                   std::size_t n, std::size_t& at) {
        std::lock_guard lock(mutex);
        if (!armed)
            return std::nullopt;
        // The statement picked by prefix and place in this piece, if any.
        auto pick = [&]() -> const PacketScanner::Statement* {
            for (const auto& st : statements) {
                if (!startsWithNoCase(st.start, armed->prefix))
                    continue;
                if (armed->skip > 0) {
                    --armed->skip;
                    continue;
                }
                return &st;
            }
            return nullptr;
        };
        if (armed->afterBytes >= 0) {
            std::size_t from = 0;
            if (!counting) {
                const PacketScanner::Statement* st = pick();
                if (!st)
                    return std::nullopt;
                counting = true;
                countingClient = p.client;
                from = st->at;
            } else if (countingClient >= 0 && countingClient != p.client) {
                return std::nullopt;
            }
            const long long before = bytesSinceArmed;
            bytesSinceArmed += static_cast<long long>(n - from);
            if (bytesSinceArmed <= armed->afterBytes)
                return std::nullopt;
            at = from + std::size_t(armed->afterBytes - before);
        } else {
            if (!pick())
                return std::nullopt;
            at = n; // the statement's piece goes whole
        }
        std::optional<Fault> f = armed;
        armed.reset();
        return f;
    }

    void fromClient(Pair& p, std::vector<char>& buffer) {
        ssize_t got = ::recv(p.client, buffer.data(), buffer.size(), 0);
        if (got <= 0) {
            // The client is gone: so is what it would have sent. A session the server still
            // holds ends as the server notices.
            closeFd(p.client);
            p.toClientLate.clear();
            if (!p.holding)
                closeLater(p, true);
            return;
        }
        const std::size_t n = std::size_t(got);
        p.swallow = false;
        {
            std::lock_guard lock(mutex);
            captured.append(buffer.data(), n);
            capturedFromClient.append(buffer.data(), n);
            if (!p.clientSpokeLast)
                ++turns;
        }
        p.clientSpokeLast = true;
        const auto statements = p.scanner.feed(buffer.data(), n);
        std::size_t at = 0;
        const std::optional<Fault> fault = takeFault(p, statements, n, at);
        if (!fault) {
            toServer(p, buffer.data(), n);
            return;
        }
        if (fault->afterAnswerBytes >= 0) {
            // It fires in the answer (fromServer).
            p.answerFault = fault;
            p.answerBytes = 0;
            toServer(p, buffer.data(), n);
            return;
        }
        // Frozen before it is told, so that a test that thaws as soon as the fault fired never
        // has its thaw undone by the freeze.
        if (fault->freezeMs >= 0) {
            std::lock_guard lock(mutex);
            frozen = true;
            if (fault->freezeMs > 0)
                frozenUntil = Clock::now() + std::chrono::milliseconds(fault->freezeMs);
        }
        // Told first, so that whoever sees the fault's effect finds it fired; a cut at the
        // answer and a forged answer fire when the answer comes.
        if (!fault->cutOnAnswer && (fault->errorCode == 0 || !fault->forward))
            setTriggered();
        if (fault->holdMs > 0 && at == n) {
            p.holding = true;
            p.releaseAt = Clock::now() + std::chrono::milliseconds(fault->holdMs);
        }
        if (fault->forward)
            toServer(p, buffer.data(), at);
        if (fault->holdMs > 0 && at < n) {
            p.holding = true;
            p.releaseAt = Clock::now() + std::chrono::milliseconds(fault->holdMs);
        }
        const std::string rest(buffer.data() + at, n - at);
        if (fault->cutClientMs >= 0)
            p.cutClientAt = Clock::now() + std::chrono::milliseconds(fault->cutClientMs);
        // Bytes after the trigger wait for the end of a freeze or a hold.
        if (!rest.empty()) {
            p.held.insert(0, rest);
            if (!p.holding) {
                p.holding = true;
                p.releaseAt = Clock::now();
            }
        }
        if (fault->cutServer)
            closeFd(p.server);
        p.cutOnAnswer = fault->cutOnAnswer;
        p.freezeAfterCut = fault->freezeAfterCut;
        p.withhold = fault->withholdAnswers;
        if (fault->errorCode != 0) {
            p.forgeCode = fault->errorCode;
            p.forgeText = fault->errorText;
            p.forgeClose = fault->closeAfterError;
            if (!fault->forward)
                forge(p);
        }
    }

    void forge(Pair& p) {
        const std::string packet = errorPacket(p.forgeCode, p.forgeText);
        p.forgeCode = 0;
        if (p.client >= 0 && !writeAll(p.client, packet.data(), packet.size()))
            closeFd(p.client);
        if (p.forgeClose)
            drop(p);
        else
            p.swallow = true;
    }

    void fromServer(Pair& p, std::vector<char>& buffer) {
        if (p.cutOnAnswer) {
            // The server has executed the statement and is answering: the answer is lost.
            // Told first, so that whoever sees the cut finds it fired.
            if (p.freezeAfterCut) {
                std::lock_guard lock(mutex);
                frozen = true;
            }
            setTriggered();
            drop(p);
            return;
        }
        ssize_t n = ::recv(p.server, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            closeFd(p.server);
            p.toServerLate.clear();
            closeLater(p, false);
            return;
        }
        p.clientSpokeLast = false;
        if (p.forgeCode != 0) {
            // The server's answer goes nowhere; the client gets the forged one.
            setTriggered();
            forge(p);
            return;
        }
        if (p.client < 0 || p.swallow || p.withhold)
            return;
        std::string piece(buffer.data(), std::size_t(n));
        if (!p.greetingDone) {
            bool strip = false;
            {
                std::lock_guard lock(mutex);
                strip = stripTls;
            }
            if (!strip) {
                p.greetingDone = true;
            } else {
                p.greeting += piece;
                piece.clear();
                // The greeting: header (4), protocol version (1), version text ending in NUL,
                // connection id (4), scramble (8), filler (1), capability flags (2).
                const std::size_t nul = p.greeting.find('\0', 5);
                if (nul == std::string::npos || p.greeting.size() < nul + 16)
                    return;
                p.greeting[nul + 15] = char(p.greeting[nul + 15] & ~0x08); // CLIENT_SSL, 2048
                piece.swap(p.greeting);
                p.greetingDone = true;
            }
        }
        if (p.answerFault && !piece.empty()) {
            const long long left = p.answerFault->afterAnswerBytes - p.answerBytes;
            const auto got = static_cast<long long>(piece.size());
            p.answerBytes += got;
            if (got > left) {
                // Up to the byte goes on; the rest waits for the end of the freeze.
                p.heldForClient.append(piece, std::size_t(left), std::string::npos);
                piece.resize(std::size_t(left));
                if (p.answerFault->freezeMs >= 0) {
                    std::lock_guard lock(mutex);
                    frozen = true;
                    if (p.answerFault->freezeMs > 0)
                        frozenUntil =
                            Clock::now() + std::chrono::milliseconds(p.answerFault->freezeMs);
                }
                p.answerFault.reset();
                setTriggered();
            }
        }
        {
            std::lock_guard lock(mutex);
            captured += piece;
        }
        sendClient(p, piece.data(), piece.size());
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

void FaultServer::arm(const Fault& fault) {
    requireProxy(*impl_);
    {
        std::lock_guard lock(impl_->mutex);
        impl_->armed = fault;
        impl_->bytesSinceArmed = 0;
        impl_->counting = fault.prefix.empty();
        impl_->countingClient = -1;
        impl_->triggered = false;
    }
    impl_->wake();
}

void FaultServer::disarm() {
    requireProxy(*impl_);
    std::lock_guard lock(impl_->mutex);
    impl_->armed.reset();
}

bool FaultServer::fired() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->triggered;
}

void FaultServer::closeOrphans() {
    requireProxy(*impl_);
    {
        std::lock_guard lock(impl_->mutex);
        impl_->closeOrphans = true;
    }
    impl_->wake();
}

std::chrono::steady_clock::time_point FaultServer::firedAt() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->triggeredAt;
}

long long FaultServer::msSinceFired() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 firedAt())
        .count();
}

void FaultServer::freezeAfterNextStatement() {
    Fault f;
    f.freezeMs = 0;
    arm(f);
}

void FaultServer::cutAfterNextStatement() {
    Fault f;
    f.cutOnAnswer = true;
    arm(f);
}

void FaultServer::cutAfterNextStatementThenFreeze() {
    Fault f;
    f.cutOnAnswer = true;
    f.freezeAfterCut = true;
    arm(f);
}

void FaultServer::failNextStatement(unsigned errorCode, const std::string& message) {
    Fault f;
    f.errorCode = errorCode;
    f.errorText = message;
    f.forward = false;
    arm(f);
}

std::string FaultServer::captured() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->captured;
}

std::string FaultServer::capturedFromClient() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->capturedFromClient;
}

void FaultServer::stripTls() {
    requireProxy(*impl_);
    std::lock_guard lock(impl_->mutex);
    impl_->stripTls = true;
}

void FaultServer::resume() {
    requireProxy(*impl_);
    {
        std::lock_guard lock(impl_->mutex);
        impl_->frozen = false;
        impl_->frozenUntil.reset();
        impl_->armed.reset();
    }
    impl_->wake();
}

void FaultServer::thaw() {
    requireProxy(*impl_);
    {
        std::lock_guard lock(impl_->mutex);
        impl_->frozen = false;
        impl_->frozenUntil.reset();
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

void FaultServer::setLatency(int ms) {
    requireProxy(*impl_);
    {
        std::lock_guard lock(impl_->mutex);
        impl_->latencyMs = std::max(0, ms);
    }
    impl_->wake();
}

long long FaultServer::clientTurns() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->turns;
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

int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // Bound but never listening: the port stays refused while this process does not reuse it.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

} // namespace tovrin::test

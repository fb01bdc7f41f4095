#include "db/answer_watch.h"

#include "db/client_api.h"
#include "db/client_library.h"
#include "db/statements.h"

#include <memory>
#include <sys/socket.h>

namespace tovrin::db {

AnswerWatch::AnswerWatch(Connection& connection, unsigned readBound, unsigned connectBound)
    : connection_(connection), host_(connection.HostName), user_(connection.UserName),
      password_(connection.Password), database_(connection.DatabaseName), tls_(connection.Tls),
      readBound_(readBound), connectBound_(connectBound) {
    if (readBound == 0 || connectBound == 0)
        return;
    connection_.answerWatch_ = this;
    // A watchdog beside the calling thread, stopped with the watch: it calls nothing of the
    // watched connection's handle, only shutdown() on its socket.
    worker_.post([this] { run(); });
}

AnswerWatch::~AnswerWatch() {
    if (readBound_.count() == 0 || connectBound_ == 0)
        return; // never watched
    connection_.answerWatch_ = nullptr;
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    changed_.notify_all();
    worker_.stop();
}

AnswerWatch::Long::Long(AnswerWatch& watch) : watch_(watch) {
    std::lock_guard lock(watch_.mutex_);
    watch_.long_ = true;
}

AnswerWatch::Long::~Long() {
    std::lock_guard lock(watch_.mutex_);
    watch_.long_ = false;
}

bool AnswerWatch::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

void AnswerWatch::waiting() {
    const ClientApi& api = ClientLibrary::api();
    const int socket =
        connection_.handle() && api.get_socket ? int(api.get_socket(connection_.handle())) : -1;
    {
        std::lock_guard lock(mutex_);
        socket_ = socket;
        waiting_ = socket >= 0;
        since_ = Clock::now();
        ++wait_;
    }
    changed_.notify_all();
}

void AnswerWatch::moved() {
    std::lock_guard lock(mutex_);
    waiting_ = false;
}

void AnswerWatch::run() {
    std::unique_lock lock(mutex_);
    while (!finished_) {
        if (!waiting_) {
            changed_.wait(lock);
            continue;
        }
        const Clock::time_point due = since_ + readBound_;
        if (Clock::now() < due) {
            changed_.wait_until(lock, due);
            continue;
        }
        Probe found = Probe::NoAnswer;
        if (long_) {
            const std::uint64_t wait = wait_;
            const ServerIdentity identity = connection_.serverIdentity();
            lock.unlock();
            found = probe(identity.session, identity.server);
            lock.lock();
            if (finished_ || !waiting_ || wait_ != wait)
                continue; // the answer came meanwhile
        }
        if (found == Probe::Working || found == Probe::CannotTell) {
            since_ = Clock::now(); // a sign of life: asked again a read bound from now
            continue;
        }
        ::shutdown(socket_, SHUT_RDWR);
        ended_ = true;
        waiting_ = false;
    }
}

AnswerWatch::Probe AnswerWatch::probe(const std::string& session, const std::string& server) {
    if (session.empty() || server.empty() ||
        session.find_first_not_of("0123456789") != std::string::npos)
        return Probe::CannotTell;
    // On a thread of its own, so that the watch waits no longer than the connect bound for it
    // whatever the library does; the thread ends by the look's own bounds.
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        bool answered = false;
        Probe found = Probe::NoAnswer;
    };
    auto shared = std::make_shared<Shared>();
    const unsigned bound = connectBound_;
    runDetached([shared, session, server, bound, host = host_, user = user_, pass = password_,
                 database = database_, tls = tls_] {
        Probe found = Probe::NoAnswer;
        try {
            const ClientLibrary::ThreadScope scope;
            Connection c("AnswerWatch");
            c.HostName = host;
            c.UserName = user;
            c.Password = pass;
            c.DatabaseName = database;
            c.Tls = tls;
            c.ConnectTimeout = bound;
            c.ReadTimeout = bound;
            c.WriteTimeout = bound;
            c.setConnected(true);
            // Only the same run of the same server knows the session by that id.
            if (serverIdentityOf(c).server != server) {
                found = Probe::CannotTell;
            } else {
                const std::string command = c.queryValue(sql::sessionAtWork(session)).value_or("");
                found = command == "-" || command == "Sleep" ? Probe::Over : Probe::Working;
            }
            c.setConnected(false);
        } catch (...) {
        }
        std::lock_guard lock(shared->mutex);
        shared->found = found;
        shared->answered = true;
        shared->done.notify_all();
    });
    std::unique_lock lock(shared->mutex);
    shared->done.wait_for(lock, std::chrono::seconds(bound), [&] { return shared->answered; });
    return shared->answered ? shared->found : Probe::NoAnswer;
}

} // namespace tovrin::db

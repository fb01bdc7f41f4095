// The lookup benchmark's worker: SESSIONS threads, each doing the station's barcode lookup
// (connect, the lookup statement, disconnect: what one tick of the barcode timer sends) once a
// second for SECONDS seconds, each on a code drawn from COUNT codes from 4600000000000.
// Driven by bench/run-lookup, which reads the server's own time for each lookup from its slow
// log.
//
//   bench_lookup DATABASE SESSIONS SECONDS COUNT
//
// Prints "<lookups> <median> <p99> <max>" (ms, each from the start of the lookup to its item,
// on this side) and fails when a lookup found no item. The server comes from MYSQL_TCP_PORT
// (host 127.0.0.1); the account from TOVRIN_BENCH_USER and TOVRIN_BENCH_PASSWORD.
#include "db/client_library.h"
#include "station/operations.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: bench_lookup DATABASE SESSIONS SECONDS COUNT\n");
        return 2;
    }
    const char* user = std::getenv("TOVRIN_BENCH_USER");
    const char* password = std::getenv("TOVRIN_BENCH_PASSWORD");
    const tovrin::ConnectionSettings settings{"127.0.0.1", argv[1], user ? user : "",
                                              password ? password : ""};
    const int sessions = std::atoi(argv[2]);
    const int seconds = std::atoi(argv[3]);
    const long count = std::atol(argv[4]);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now() + std::chrono::milliseconds(200);
    std::mutex mutex;
    std::vector<double> times;
    std::atomic<int> missing{0};
    std::vector<std::thread> threads;
    threads.reserve(std::size_t(sessions));
    for (int t = 0; t < sessions; ++t)
        threads.emplace_back([&, t] {
            tovrin::db::ClientLibrary::ThreadScope scope;
            std::mt19937_64 random(t * 7919 + 1);
            // The stations' ticks fall anywhere in the second.
            const auto offset = std::chrono::microseconds(random() % 1000000);
            for (int s = 0; s < seconds; ++s) {
                std::this_thread::sleep_until(start + std::chrono::seconds(s) + offset);
                const std::string code =
                    std::to_string(4600000000000LL + static_cast<long long>(random() % count));
                const Clock::time_point t0 = Clock::now();
                bool found = false;
                try {
                    found = tovrin::lookupCode(settings, code).has_value();
                } catch (...) {
                }
                const double ms =
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                if (!found)
                    ++missing;
                std::lock_guard lock(mutex);
                times.push_back(ms);
            }
        });
    for (std::thread& t : threads)
        t.join();
    std::sort(times.begin(), times.end());
    auto at = [&](double q) {
        return times.empty()
                   ? 0.0
                   : times[std::min(times.size() - 1, std::size_t(q * double(times.size())))];
    };
    std::printf("%zu %.2f %.2f %.2f\n", times.size(), at(0.5), at(0.99),
                times.empty() ? 0.0 : times.back());
    if (missing > 0) {
        std::fprintf(stderr, "bench_lookup: %d lookups found no item\n", missing.load());
        return 1;
    }
    return 0;
}

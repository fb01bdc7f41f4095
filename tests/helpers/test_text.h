#pragma once
// Small means the test programs share: an error's text, a failure outside a test function, and
// the string conversion their tables use.
#include "common/error.h"
#include <QString>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace tovrin::test {

// The text of the Error a call throws, or "" when it returns.
template <typename F> std::string errorOf(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return {};
}

// Ends a set-up that has no test function to report to (a helper, a fixture); the message is
// printed as well, since an exception that reaches Qt Test may be reported without it.
[[noreturn]] inline void fail(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    throw std::runtime_error(message);
}

inline QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

} // namespace tovrin::test

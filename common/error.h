#pragma once
// The one error type of the station: an exception that carries the text the user sees.
#include <stdexcept>
#include <string>

namespace tovrin {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

} // namespace tovrin

#pragma once
// The one error type of the station: an exception that carries the text the user sees.
#include <stdexcept>
#include <string>

namespace tovrin {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// A file that could not be opened, read or written (not one whose content was refused): the
// same text for the user, told apart by a caller that must say which of the two it was.
// `cause`, when known, says why in the system's words ("No space left on device"), for the
// record of failures; the user's text stays without it.
class FileError : public Error {
public:
    explicit FileError(const std::string& message, std::string cause = {})
        : Error(message), cause_(std::move(cause)) {}
    const std::string& cause() const { return cause_; }

private:
    std::string cause_;
};

} // namespace tovrin

#pragma once
// Takes the record of failures (common/record.h) while it lives, so that a test reads the lines
// the station writes, and what none of them may carry.
#include "common/record.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace tovrin::test {

class RecordCapture {
public:
    RecordCapture() {
        record::setEnabled(true);
        record::setSink([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~RecordCapture() { record::setSink({}); }
    RecordCapture(const RecordCapture&) = delete;
    RecordCapture& operator=(const RecordCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The lines of one operation ("tovrin: <time> <operation>: ...").
    std::vector<std::string> linesOf(const std::string& operation) const {
        std::vector<std::string> out;
        for (const std::string& line : lines())
            if (line.find(" " + operation + ": ") != std::string::npos)
                out.push_back(line);
        return out;
    }
    // The lines that carry any of `secrets`: none, in every test.
    std::vector<std::string> carrying(const std::vector<std::string>& secrets) const {
        std::vector<std::string> out;
        for (const std::string& line : lines())
            if (std::any_of(secrets.begin(), secrets.end(), [&](const std::string& s) {
                    return !s.empty() && line.find(s) != std::string::npos;
                }))
                out.push_back(line);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

} // namespace tovrin::test

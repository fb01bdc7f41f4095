#pragma once
// Answers the station's boxes in tests and records every text shown.
#include "tests/helpers/qtest_printers.h"
#include "ui/boxes.h"
#include <deque>
#include <string>
#include <vector>

namespace tovrin::test {

struct ShownBox {
    BoxKind kind;
    std::string text;
};

class BoxRecorder : public BoxAnswerer {
public:
    BoxRecorder();           // installs itself
    ~BoxRecorder() override; // restores the real boxes

    // Answers for the next questions, in order; when none is queued a question gets No.
    void queueAnswers(std::initializer_list<bool> answers);
    bool answer(BoxKind kind, const std::string& text) override;

    std::vector<ShownBox> shown;
    std::vector<std::string> texts() const;
    void clear() { shown.clear(); }

private:
    std::deque<bool> answers_;
};

} // namespace tovrin::test

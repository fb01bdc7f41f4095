#include "tests/helpers/box_recorder.h"

namespace tovrin::test {

BoxRecorder::BoxRecorder() {
    setBoxAnswerer(this);
}
BoxRecorder::~BoxRecorder() {
    setBoxAnswerer(nullptr);
}

void BoxRecorder::queueAnswers(std::initializer_list<bool> answers) {
    answers_.insert(answers_.end(), answers.begin(), answers.end());
}

bool BoxRecorder::answer(BoxKind kind, const std::string& text) {
    shown.push_back({kind, text});
    if (kind == BoxKind::ApplicationError)
        return true; // a test never ends the process: it goes on
    if (kind != BoxKind::Question || answers_.empty())
        return false;
    bool a = answers_.front();
    answers_.pop_front();
    return a;
}

std::vector<std::string> BoxRecorder::texts() const {
    std::vector<std::string> out;
    for (const auto& s : shown)
        out.push_back(s.text);
    return out;
}

} // namespace tovrin::test

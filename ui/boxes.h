#pragma once
// The station's three boxes. Texts are UTF-8. In production they are real modal
// QMessageBoxes (timers keep ticking in their nested loop); tests install an Answerer that
// answers them and records what was shown.
#include <string>

namespace tovrin {

enum class BoxKind { Message, Question, ApplicationError };

class BoxAnswerer {
public:
    virtual ~BoxAnswerer() = default;
    // Message: the result is ignored. Question: true is Yes. ApplicationError: true goes on,
    // false ends the program.
    virtual bool answer(BoxKind kind, const std::string& text) = 0;
};

// nullptr restores the real boxes. The answerer is not owned.
void setBoxAnswerer(BoxAnswerer* answerer);

// Caption of every box: the executable's file name without its extension.
std::string applicationTitle();

// Modal box with the text and one OK button; returns when it is closed.
void showMessage(const std::string& text);
// Modal question with Yes (the default) and No; Escape or closing counts as No.
bool askQuestion(const std::string& text);
// The application error display: the message with "Продолжить" and "Завершить программу".
// Going on returns; ending stops the process at once with exit code 0.
void showApplicationError(const std::string& text);

// Ends the process at once with exit code 0, saving nothing.
[[noreturn]] void endProcess();

} // namespace tovrin

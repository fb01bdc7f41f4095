#include "ui/boxes.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tovrin {

namespace {
BoxAnswerer* g_answerer = nullptr;

QString qs(const std::string& text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// A box belongs to the window in front, so a window manager keeps it above that window; at
// start-up nothing is active yet, and the main window is the one being shown.
QWidget* boxParent() {
    if (QWidget* w = QApplication::activeModalWidget())
        return w;
    if (QWidget* w = QApplication::activeWindow())
        return w;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->isWindow() && !(w->windowType() == Qt::Popup))
            return w;
    return nullptr;
}

// The boxes are answered on the touch screen: every button at least 9 mm high at 96 dpi.
constexpr int kTouchButtonHeight = 36;

int execTouchSized(QMessageBox& box) {
    for (QAbstractButton* b : box.buttons())
        b->setMinimumHeight(std::max(b->minimumHeight(), kTouchButtonHeight));
    return box.exec();
}
} // namespace

void setBoxAnswerer(BoxAnswerer* answerer) {
    g_answerer = answerer;
}

std::string applicationTitle() {
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName().toStdString();
}

void showMessage(const std::string& text) {
    if (g_answerer) {
        g_answerer->answer(BoxKind::Message, text);
        return;
    }
    QMessageBox box(QMessageBox::NoIcon, qs(applicationTitle()), qs(text), QMessageBox::Ok,
                    boxParent());
    execTouchSized(box);
}

bool askQuestion(const std::string& text) {
    if (g_answerer)
        return g_answerer->answer(BoxKind::Question, text);
    QMessageBox box(QMessageBox::NoIcon, qs(applicationTitle()), qs(text),
                    QMessageBox::Yes | QMessageBox::No, boxParent());
    box.setDefaultButton(QMessageBox::Yes);
    box.setEscapeButton(QMessageBox::No);
    return execTouchSized(box) == QMessageBox::Yes;
}

void showApplicationError(const std::string& text) {
    bool goOn = true;
    if (g_answerer) {
        goOn = g_answerer->answer(BoxKind::ApplicationError, text);
    } else {
        QMessageBox box(QMessageBox::NoIcon, qs(applicationTitle()), qs(text),
                        QMessageBox::NoButton, boxParent());
        QPushButton* cont = box.addButton(QString::fromUtf8("Продолжить"), QMessageBox::AcceptRole);
        QPushButton* end =
            box.addButton(QString::fromUtf8("Завершить программу"), QMessageBox::DestructiveRole);
        box.setDefaultButton(cont);
        box.setEscapeButton(cont);
        execTouchSized(box);
        goOn = box.clickedButton() != end;
    }
    if (!goOn)
        endProcess();
}

void endProcess() {
    std::fflush(nullptr);
    std::_Exit(0);
}

} // namespace tovrin

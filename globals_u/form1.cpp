#include "globals_u/form1.h"

namespace tovrin {

TForm1* Form1 = nullptr;

TForm1::TForm1(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QString::fromUtf8("Настройка"));
}

} // namespace tovrin

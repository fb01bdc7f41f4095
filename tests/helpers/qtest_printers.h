#pragma once
// Lets a failing QCOMPARE print both values of the standard types the tests compare:
// std::string, std::string_view, std::vector<T>, std::optional<T> and std::pair (and so the
// rows of tests/helpers/test_server.h, vectors of optional strings). Include it before the
// first comparison in every test file; the shared helpers' headers do.
//
// How QTest finds a printer: qCompare calls toString(value) unqualified from inside namespace
// QTest. That finds the QTest::toString template (declared before qCompare) and, by
// argument-dependent lookup, functions in the namespaces of the value's type, here only std,
// which must not be extended. So:
//  - std::string and std::string_view get explicit specialisations of QTest::toString;
//  - everything else falls through to QTest's own fallback, which prints with QDebug when an
//    operator<<(QDebug, T) exists. QDebug lives in the global namespace, so the operators below
//    are found by argument-dependent lookup from within Qt's templates; they make
//    std::vector<T> (whose QDebug printer Qt has) printable once T is, and std::pair is printed
//    by QTest itself element by element.
//
// Text is printed as QDebug prints a QString, quoted, with control characters escaped, when it
// is valid UTF-8; any other bytes (a code page text, binary data) are printed as a QByteArray,
// "\xNN" escaped, so a wrong byte always shows.
#include <QByteArray>
#include <QDebug>
#include <QString>
#include <QTest>
#include <QtGlobal>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrin::test::printers {

inline QString describe(std::string_view text) {
    const QByteArray bytes(text.data(), qsizetype(text.size()));
    QString out;
    QDebug d(&out);
    d.nospace();
    const QString decoded = QString::fromUtf8(bytes);
    if (decoded.toUtf8() == bytes)
        d << decoded;
    else
        d << bytes;
    return out;
}

} // namespace tovrin::test::printers

#if QT_VERSION < QT_VERSION_CHECK(6, 5, 0)
// Newer Qt streams standard strings itself.
inline QDebug operator<<(QDebug debug, const std::string& text) {
    const QDebugStateSaver saver(debug);
    debug.noquote() << tovrin::test::printers::describe(text);
    return debug;
}
inline QDebug operator<<(QDebug debug, std::string_view text) {
    const QDebugStateSaver saver(debug);
    debug.noquote() << tovrin::test::printers::describe(text);
    return debug;
}
#endif

#if QT_VERSION < QT_VERSION_CHECK(6, 7, 0)
// Newer Qt streams std::optional itself.
template <typename T>
inline QDebugIfHasDebugStream<T> operator<<(QDebug debug, const std::optional<T>& value) {
    const QDebugStateSaver saver(debug);
    if (value)
        debug.nospace() << "std::optional(" << *value << ')';
    else
        debug << "nullopt";
    return debug;
}
#endif

namespace QTest {

template <> inline char* toString(const std::string& text) {
    return qstrdup(tovrin::test::printers::describe(text).toUtf8().constData());
}

template <> inline char* toString(const std::string_view& text) {
    return qstrdup(tovrin::test::printers::describe(text).toUtf8().constData());
}

} // namespace QTest

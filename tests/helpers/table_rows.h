#pragma once
// Rows of a QTest table that carry what they do: a step the test runs on the row's own data
// (a lambda in the row), not a tag that an if-chain in the test turns into the step. A failing
// row then names the case, and the step sits next to its name.
//
//   QTest::addColumn<Change<Account>>("fault");
//   QTest::newRow("wrong password") << Change<Account>([](Account& a) { a.password = "x"; });
//   ...
//   QFETCH(Change<Account>, fault);
//   fault(account);
//
// QTest keeps table cells as QVariants, so every such type needs a metatype: the common ones
// are declared here; a test that changes a type of its own declares
// Q_DECLARE_METATYPE(tovrin::test::Change<ItsType>) after the type.
#include <QByteArray>
#include <QMetaType>
#include <QString>

#include <functional>
#include <string>
#include <vector>

namespace tovrin::test {

// Changes one case's data in place.
template <typename T> using Change = std::function<void(T&)>;
// A step without data of its own (it works on the test's fixture through its captures).
using Step = std::function<void()>;

} // namespace tovrin::test

Q_DECLARE_METATYPE(tovrin::test::Change<QByteArray>)
Q_DECLARE_METATYPE(tovrin::test::Change<QString>)
Q_DECLARE_METATYPE(tovrin::test::Change<std::string>)
Q_DECLARE_METATYPE(tovrin::test::Step)
// Expected statements, lines, texts.
Q_DECLARE_METATYPE(std::vector<std::string>)

#pragma once
// Permissions do not bind root, and CI runs the tests as root. Run as root, a case about
// permissions runs under an ordinary account instead: the one scripts/test makes and names in
// TOVRIN_TEST_ACCOUNT. Run by anyone else, the case runs as it is.
#include <QString>
#include <QStringList>
#include <optional>
#include <sys/types.h>

class QProcess;

namespace tovrin::test {

bool runningAsRoot();

struct Account {
    QString name;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The account TOVRIN_TEST_ACCOUNT names; std::nullopt, with the reason in `why`, when none is
// named, there is no such account or it is root's.
std::optional<Account> ordinaryAccount(QString* why = nullptr);

// Makes `path` the account's (its user and group).
bool handOver(const QString& path, const Account& account);

// Starts `program` as `account` (its user and group, no supplementary groups) through
// setpriv(1).
void startAs(QProcess& process, const Account& account, const QString& program,
             const QStringList& arguments);

// Run as root: runs the current case (this test function, this data row) again in a child of
// this test program under the ordinary account, and fails unless the child passed it. Skips
// when no ordinary account is named (`ctest` run by hand as root; scripts/test names one).
void runCaseAsOrdinaryAccount();

} // namespace tovrin::test

#include "tests/helpers/ordinary_account.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <pwd.h>
#include <unistd.h>

#include <cstdio>

namespace tovrin::test {

bool runningAsRoot() {
    return ::geteuid() == 0;
}

std::optional<Account> ordinaryAccount(QString* why) {
    auto refuse = [why](const QString& reason) -> std::optional<Account> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    const QString name = qEnvironmentVariable("TOVRIN_TEST_ACCOUNT");
    if (name.isEmpty())
        return refuse(QStringLiteral("permissions do not bind root, and TOVRIN_TEST_ACCOUNT names "
                                     "no ordinary account to run this case as (scripts/test "
                                     "makes one)"));
    const passwd* entry = ::getpwnam(name.toLocal8Bit().constData());
    if (!entry)
        return refuse(QStringLiteral("TOVRIN_TEST_ACCOUNT: no account %1").arg(name));
    if (entry->pw_uid == 0)
        return refuse(QStringLiteral("TOVRIN_TEST_ACCOUNT: %1 is root").arg(name));
    return Account{name, entry->pw_uid, entry->pw_gid};
}

bool handOver(const QString& path, const Account& account) {
    return ::chown(QFile::encodeName(path).constData(), account.uid, account.gid) == 0;
}

void startAs(QProcess& process, const Account& account, const QString& program,
             const QStringList& arguments) {
    // The sanitizers' suppression files, named in their options, may lie where the account
    // cannot go (the source tree): a readable copy goes beside the program, which it reaches.
    QProcessEnvironment env = process.processEnvironment();
    if (env.isEmpty())
        env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        const QString key = QString::fromLatin1(name);
        if (!env.contains(key))
            continue;
        QStringList options = env.value(key).split(QLatin1Char(':'));
        for (QString& option : options) {
            const QString prefix = QStringLiteral("suppressions=");
            if (!option.startsWith(prefix))
                continue;
            const QString copy = QFileInfo(program).absoluteDir().filePath(QLatin1Char('.') + key +
                                                                           QStringLiteral(".supp"));
            QFile::remove(copy);
            if (QFile::copy(option.mid(prefix.size()), copy))
                QFile::setPermissions(copy, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
            option = prefix + copy;
        }
        env.insert(key, options.join(QLatin1Char(':')));
    }
    process.setProcessEnvironment(env);
    // Not a child process modifier: Qt starts programs with vfork's flags, and the C library's
    // setuid() in such a child would act on the parent's threads as well.
    process.start(QStringLiteral("setpriv"),
                  QStringList{QStringLiteral("--reuid=%1").arg(account.uid),
                              QStringLiteral("--regid=%1").arg(account.gid),
                              QStringLiteral("--clear-groups"), QStringLiteral("--"), program} +
                      arguments);
}

void runCaseAsOrdinaryAccount() {
    QString why;
    const std::optional<Account> account = ordinaryAccount(&why);
    if (!account)
        QSKIP(qPrintable(why));

    // The child's program, home and temporary files lie in a folder of the account's own: the
    // build tree may lie where the account cannot go (root's home), and so may TMPDIR.
    QTemporaryDir home;
    QVERIFY(home.isValid());
    QVERIFY(handOver(home.path(), *account));
    const QString self = QCoreApplication::applicationFilePath();
    const QString program = home.filePath(QFileInfo(self).fileName());
    QVERIFY(QFile::copy(self, program));
    QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup |
                                               QFile::ExeGroup | QFile::ReadOther |
                                               QFile::ExeOther));

    const QString function = QString::fromLatin1(QTest::currentTestFunction());
    const QString tag = QString::fromUtf8(QTest::currentDataTag());
    QString testCase = function;
    if (!tag.isEmpty())
        testCase += QLatin1Char(':') + tag;

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("TMPDIR"), home.path());
    child.setProcessEnvironment(env);
    child.setWorkingDirectory(home.path());
    child.setProcessChannelMode(QProcess::MergedChannels);
    startAs(child, *account, program, {testCase});
    QVERIFY2(child.waitForStarted(), qPrintable(child.errorString()));
    const bool ended = child.waitForFinished(300'000);
    if (!ended) {
        child.kill();
        child.waitForFinished(5'000);
    }
    const QByteArray output = child.readAll();
    const QByteArray prefix = "  [as " + account->name.toLocal8Bit() + "] ";
    for (const QByteArray& line : output.split('\n'))
        if (!line.isEmpty())
            std::printf("%s%s\n", prefix.constData(), line.constData());
    std::fflush(stdout);

    QVERIFY2(ended, "the case did not end as the ordinary account");
    QVERIFY2(child.exitStatus() == QProcess::NormalExit,
             "the case ended by a signal as the ordinary account");
    QVERIFY2(child.exitCode() == 0, "the case failed as the ordinary account (its lines above)");
    // Passed, neither skipped nor left out: the child ran this very case.
    const QByteArray passed = "::" + function.toUtf8() + "(" + tag.toUtf8() + ")";
    bool ran = false;
    for (const QByteArray& line : output.split('\n'))
        if (line.startsWith("PASS   : ") && line.endsWith(passed))
            ran = true;
    QVERIFY2(ran, "the child did not pass this case (its lines above)");
    QVERIFY2(output.contains(" 0 failed, 0 skipped"),
             "the child skipped or failed a case (its lines above)");
}

} // namespace tovrin::test

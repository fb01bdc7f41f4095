#pragma once
// What a test looks at in a folder after a file was written or replaced.
#include <QDir>
#include <QFile>
#include <QStringList>
#include <sys/stat.h>

namespace tovrin::test {

// The mode bits and type of `path` itself (a symbolic link is not followed); 0 when missing.
inline mode_t modeOf(const QString& path) {
    struct stat st {};
    if (lstat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode;
}

// The folder's entries apart from "." and "..", hidden ones included.
inline QStringList entriesOf(const QString& dir) {
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                               QDir::NoDotAndDotDot);
}

} // namespace tovrin::test

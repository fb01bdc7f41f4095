#pragma once
// What a test looks at in a folder after a file was written or replaced.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace tovrin::test {

// The whole file, or std::nullopt when it cannot be opened (a case file that may be absent).
// The path is taken as bytes, so that a name that is no valid UTF-8 (a CP1251 folder) is
// read as well.
inline std::optional<QByteArray> bytesOf(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return std::nullopt;
    QByteArray out;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        out.append(chunk, qsizetype(n));
    const bool failed = std::ferror(f) != 0; // a folder opens, but reads nothing
    std::fclose(f);
    if (failed)
        return std::nullopt;
    return out;
}
inline std::optional<QByteArray> bytesOf(const QString& path) {
    return bytesOf(QFile::encodeName(path).toStdString());
}

// The whole file for a comparison: "<missing>" when it cannot be opened, so that the failure
// says so instead of comparing against an empty text.
inline QByteArray fileBytes(const std::string& path) {
    return bytesOf(path).value_or(QByteArray("<missing>"));
}
inline QByteArray fileBytes(const QString& path) {
    return bytesOf(path).value_or(QByteArray("<missing>"));
}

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

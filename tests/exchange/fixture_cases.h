#pragma once
// Cases of the reader and writer tests kept as files: one folder per case under
// tests/exchange/data/<test>/<group>/, with what goes in and what must come out, compared
// byte for byte. The folder's name is the row's name.
//
// Entries and rows are text files of one line each, the fields separated by a tab. In a field
// a backslash starts an escape: "\\" "\t" "\n" "\r" and "\xNN" for any byte that is not
// printable UTF-8 (control characters, bytes that are not UTF-8 at all); a field that is
// only "\N" is a null value. Everything else, Cyrillic among it, stands as it is, so a
// failing comparison reads as the data does.
#include "exchange/reference_reader.h"
#include "exchange/results_writer.h"
#include "tests/helpers/file_checks.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTest>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin::test::cases {

inline QString folder(const QString& test, const QString& group) {
    return QStringLiteral(TOVRIN_SOURCE_DIR "/tests/exchange/data/%1/%2").arg(test, group);
}

// Adds a row for each case folder of a group (column "dir": the folder), in name order.
inline void addRows(const QString& test, const QString& group) {
    QTest::addColumn<QString>("dir");
    const QDir d(folder(test, group));
    const QStringList names = d.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    if (names.isEmpty())
        qFatal("no cases in %s", qPrintable(d.path()));
    for (const QString& name : names)
        QTest::newRow(qPrintable(name)) << d.filePath(name);
}

// Length of the valid UTF-8 sequence at text[i] (of a character that is not a control
// character), or 0.
inline std::size_t utf8Length(std::string_view text, std::size_t i) {
    const auto at = [&](std::size_t k) {
        return static_cast<unsigned char>(text[k]);
    };
    const unsigned char b = at(i);
    if (b >= 0x20 && b < 0x7F)
        return 1;
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF; // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        lo = b == 0xE0 ? 0xA0 : 0x80;
        hi = b == 0xED ? 0x9F : 0xBF;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        lo = b == 0xF0 ? 0x90 : 0x80;
        hi = b == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (i + n > text.size() || at(i + 1) < lo || at(i + 1) > hi)
        return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (at(i + k) < 0x80 || at(i + k) > 0xBF)
            return 0;
    if (n == 2 && b == 0xC2 && at(i + 1) < 0xA0)
        return 0; // C1 control characters
    return n;
}

inline std::string escaped(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '\\' || c == '\t' || c == '\n' || c == '\r') {
            out += '\\';
            out += c == '\\' ? '\\' : c == '\t' ? 't' : c == '\n' ? 'n' : 'r';
            ++i;
        } else if (const std::size_t n = utf8Length(text, i)) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            static const char hex[] = "0123456789ABCDEF";
            const auto b = static_cast<unsigned char>(c);
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 0xF];
            ++i;
        }
    }
    return out;
}

// The fields of one line; a null field comes back as nullopt. Bad escapes are fatal: the
// fixture itself is wrong.
inline std::vector<std::optional<std::string>> fields(const QByteArray& line) {
    std::vector<std::optional<std::string>> out;
    for (const QByteArray& raw : line.split('\t')) {
        if (raw == "\\N") {
            out.emplace_back();
            continue;
        }
        std::string f;
        for (qsizetype i = 0; i < raw.size(); ++i) {
            if (raw[i] != '\\') {
                f += raw[i];
                continue;
            }
            if (++i == raw.size())
                qFatal("a backslash ends a field: %s", line.constData());
            switch (raw[i]) {
            case '\\':
                f += '\\';
                break;
            case 't':
                f += '\t';
                break;
            case 'n':
                f += '\n';
                break;
            case 'r':
                f += '\r';
                break;
            case 'x': {
                bool ok = false;
                const int b = raw.mid(i + 1, 2).toInt(&ok, 16);
                if (!ok || i + 2 >= raw.size())
                    qFatal("bad \\x escape: %s", line.constData());
                f += static_cast<char>(b);
                i += 2;
                break;
            }
            default:
                qFatal("unknown escape in: %s", line.constData());
            }
        }
        out.emplace_back(std::move(f));
    }
    return out;
}

// The lines of a file of entries or rows, each ended by a line feed.
inline QList<QByteArray> lines(const QByteArray& text) {
    QList<QByteArray> out = text.split('\n');
    if (out.last().isEmpty())
        out.removeLast();
    else
        qFatal("the last line has no line feed");
    return out;
}

inline QByteArray entriesText(const std::vector<ReferenceRow>& entries) {
    std::string out;
    for (const ReferenceRow& e : entries)
        out += escaped(e.shtr) + '\t' + escaped(e.sernum) + '\t' + escaped(e.nomename) + '\t' +
               escaped(e.nomename_s) + '\n';
    return QByteArray::fromStdString(out);
}

inline std::vector<ResultRow> rowsOf(const QByteArray& text) {
    std::vector<ResultRow> rows;
    for (const QByteArray& line : lines(text)) {
        auto f = fields(line);
        if (f.size() != 5 || !f[1] || !f[2] || !f[3] || !f[4])
            qFatal("a row is cnt, shtr, sernum, nomename, nomename_s: %s", line.constData());
        rows.push_back({f[0], *f[1], *f[2], *f[3], *f[4]});
    }
    return rows;
}

} // namespace tovrin::test::cases

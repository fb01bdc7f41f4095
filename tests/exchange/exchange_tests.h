#pragma once
// What the exchange test programs share: printers of entries and rows, the box recorder that
// watches the work cycle, and temporary reference files.
#include "db/connection.h"
#include "exchange/reference_reader.h"
#include "exchange/results_writer.h"
#include "tests/helpers/box_recorder.h"
#include "tests/helpers/file_size_limit.h"

#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <string>

namespace tovrin {
// A failing QCOMPARE of entries or rows (or vectors of them) prints them; found by
// argument-dependent lookup from inside QTest (see tests/helpers/qtest_printers.h).
inline QDebug operator<<(QDebug d, const ReferenceRow& e) {
    const QDebugStateSaver saver(d);
    d.nospace() << "ReferenceRow(shtr=" << e.shtr << ", sernum=" << e.sernum
                << ", nomename=" << e.nomename << ", nomename_s=" << e.nomename_s << ')';
    return d;
}
inline QDebug operator<<(QDebug d, const ResultRow& r) {
    const QDebugStateSaver saver(d);
    d.nospace() << "ResultRow(cnt=" << r.cnt << ", shtr=" << r.shtr << ", sernum=" << r.sernum
                << ", nomename=" << r.nomename << ", nomename_s=" << r.nomename_s << ')';
    return d;
}
} // namespace tovrin

// Records the boxes, and with each whether the work connection was still open when it was
// shown: the work cycle must have ended first.
class CycleBoxes : public tovrin::test::BoxRecorder {
public:
    explicit CycleBoxes(const tovrin::db::Connection& c) : connection_(c) {}
    bool answer(tovrin::BoxKind kind, const std::string& text) override {
        connectedAtBox.push_back(connection_.Connected());
        return BoxRecorder::answer(kind, text);
    }
    bool anyInsideCycle() const {
        return std::find(connectedAtBox.begin(), connectedAtBox.end(), true) !=
               connectedAtBox.end();
    }
    std::vector<bool> connectedAtBox;

private:
    const tovrin::db::Connection& connection_;
};

// Reference files written into a temporary folder, each under a name of its own.
class FixtureFiles {
public:
    bool isValid() const { return dir_.isValid(); }
    QString filePath(const QString& name) const { return dir_.filePath(name); }
    QString path() const { return dir_.path(); }
    std::string write(const QByteArray& bytes) {
        QString path = dir_.filePath(QStringLiteral("ref%1.xml").arg(++counter_));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            qFatal("cannot write a fixture");
        return path.toStdString();
    }

private:
    QTemporaryDir dir_;
    int counter_ = 0;
};

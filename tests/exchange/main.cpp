#include "tests/exchange/exchange_tests.h"

#include <QCoreApplication>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int failed = 0;
    failed += runReaderTests(argc, argv);
    failed += runWriterTests(argc, argv);
    failed += runStableTextTests(argc, argv);
    failed += runImportTests(argc, argv);
    failed += runExportTests(argc, argv);
    return failed;
}

#pragma once
// The test classes of the exchange test program, each run by main in turn.
#include "exchange/results_writer.h"

#include <QMetaType>

Q_DECLARE_METATYPE(tovrin::ResultRow)

int runReaderTests(int argc, char** argv);
int runWriterTests(int argc, char** argv);
int runStableTextTests(int argc, char** argv);

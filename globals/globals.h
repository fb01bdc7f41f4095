#pragma once
// The six process-wide settings and their configuration file tovrin.ini beside the
// executable. Texts are UTF-8, empty at start.
#include "common/connection_settings.h"

#include <string>
#include <string_view>

namespace tovrin {

extern std::string BaseShFile;
extern std::string OutFile;
extern std::string MySQLServer;
extern std::string MySQLBase;
extern std::string MySQLLogin;
extern std::string MySQLPass;

// The optional TLS keys of [MYSQL] (ssl_mode, ssl_ca, ssl_cert, ssl_key), which an
// administrator writes by hand: not among the six settings, never written by SaveConfig (which
// keeps them in the file). Paths are made absolute from the folder of the configuration file
// itself, where a link to it leads (not the link's folder).
extern TlsKeys MySQLTlsKeys;

// The server, database, account and TLS keys as the settings hold them now: read once when an
// operation starts, and handed on as a value.
ConnectionSettings connectionSettings();

// Replaces each setting found in the configuration file; missing ones keep their value. The
// TLS keys are read as the file has them (a missing key is empty).
// Throws Error on a file that exists but cannot be read.
void ReadConfig();
// Writes the six settings into the configuration file, keeping everything else in it.
// Throws Error("Unable to create file \"...\"") / "Stream write error" / "Unable to open file ...".
// A setting holding a line break is refused before anything is read or written: a line of the
// file cannot carry it (it would end the line and start an entry of its own).
void SaveConfig();

// True when the text holds a CR or an LF.
bool holdsLineBreak(std::string_view text);

// The directory of the running executable followed by "tovrin.ini", from the executable's
// path as the kernel gives it at this call (bytes as they stand, a renamed folder followed).
std::string configFilePath();
// Tests only: use this path instead (empty restores the default).
void setConfigFilePathForTesting(const std::string& path);
// Read and save the settings at `path` instead (a command's --config); empty restores the
// default.
void setConfigFilePath(const std::string& path);

// Whether the last ReadConfig found a protected password that this account cannot turn back
// (saved by another account or on another machine, or damaged): MySQLPass then reads as empty.
bool passwordUnreadable();

} // namespace tovrin

#pragma once
// What the settings dialog does, without the dialog: each function takes the texts of the
// fields or the objects it works on and returns its outcome. The dialog reads its fields,
// calls one of these and shows the box that the outcome asks for.
#include "db/connection.h"

#include <string>

namespace tovrin {

// The text of one field and the caption that names it to the user.
struct SettingsField {
    std::string text, caption;
};

// The six fields of the dialog.
struct SettingsFields {
    SettingsField baseShFile, outFile, server, base, login, password;
};

// A line of the configuration file cannot carry a CR or LF. The first field holding one, in
// the order import file, export file, server, database, login, password; nullptr when none
// does.
const SettingsField* firstFieldWithLineBreak(const SettingsFields& fields);

// The message shown for a field holding a line break, naming the field by its caption.
std::string lineBreakMessage(const std::string& caption);

// Copies the six texts into the settings and saves them (SaveConfig). The settings hold the
// texts even when the save throws.
void saveSettings(const SettingsFields& fields);

enum class DatabaseCreation {
    Created, // the database and both tables exist
    Failed   // a statement or the connection failed; what ran before it stays
};

// Creates the database and both tables that the fields name, with the query on its connection
// (its TLS the process's, decided at start: db::useTlsKeys).
// The connection is closed afterwards either way. Never throws.
DatabaseCreation createDatabase(db::Query& query, const SettingsFields& fields);

} // namespace tovrin

#include "globals_u/settings_operations.h"

#include "db/create_database.h"
#include "db/failure_record.h"
#include "globals/globals.h"

namespace tovrin {

const SettingsField* firstFieldWithLineBreak(const SettingsFields& fields) {
    for (const SettingsField* field : {&fields.baseShFile, &fields.outFile, &fields.server,
                                       &fields.base, &fields.login, &fields.password})
        if (holdsLineBreak(field->text))
            return field;
    return nullptr;
}

std::string lineBreakMessage(const std::string& caption) {
    return "Поле \"" + caption +
           "\" содержит перевод строки. Такое значение сохранить нельзя: уберите перевод "
           "строки и сохраните снова. Настройки не сохранены.";
}

void saveSettings(const SettingsFields& fields) {
    BaseShFile = fields.baseShFile.text;
    OutFile = fields.outFile.text;
    MySQLServer = fields.server.text;
    MySQLBase = fields.base.text;
    MySQLLogin = fields.login.text;
    MySQLPass = fields.password.text;
    SaveConfig();
}

DatabaseCreation createDatabase(db::Query& query, const SettingsFields& fields) {
    try {
        db::createDatabaseAndTables(
            query, {fields.server.text, fields.base.text, fields.login.text, fields.password.text});
    } catch (...) {
        // The box says only "Не удалось!": the cause goes to the record.
        record::write(db::failureOn(query.connection(), "create database", "setup",
                                    db::causeOf(std::current_exception())));
        return DatabaseCreation::Failed;
    }
    return DatabaseCreation::Created;
}

} // namespace tovrin

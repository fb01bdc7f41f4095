#pragma once
// Qt's own texts (the buttons of the boxes, the file pickers) in the operator's language.
class QLocale;

namespace tovrin {

// Replaces Qt's translation in the application by the one for the locale, qtbase_<language>.qm
// from Qt's translations folder. Returns false when none is installed for the locale: Qt's
// texts are then its English ones. Needs the application object.
bool installQtTranslation(const QLocale& locale);

// The station's own texts are Russian whatever the locale, so Qt's are too: the Russian
// translation, from the same folder. Returns false when Qt's translations are not installed.
bool installStationQtTranslation();

} // namespace tovrin

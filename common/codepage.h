#pragma once
// Conversions between UTF-8 and the system's 8-bit code page, used for the text that the XML
// files carry. The code page is an iconv name taken as a value, so tests can use CP1251 on any
// machine; systemCodePage() gives the locale's.
#include <string>

namespace tovrin {

// The locale's character set (nl_langinfo(CODESET) after setlocale(LC_ALL, "")); "UTF-8" under
// the C/POSIX locale, which names no real code page.
std::string systemCodePage();
bool isUtf8CodePage(const std::string& codePage);

// Text in the code page to UTF-8. ASCII text, and any text when the code page is UTF-8,
// passes unchanged; otherwise each byte is read as a character of the code page.
std::string SysToUTF8(const std::string& text, const std::string& codePage);
std::string SysToUTF8(const std::string& text);

// UTF-8 to the code page, with the same two exceptions. Malformed UTF-8 becomes "?"; the text
// is composed (NFC) first; a character the code page lacks becomes the closest substitute
// that iconv offers, or "?".
std::string UTF8ToSys(const std::string& text, const std::string& codePage);
std::string UTF8ToSys(const std::string& text);

} // namespace tovrin

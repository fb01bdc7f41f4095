#pragma once
// The MySQL password as it stands in the configuration file: one line of ASCII, a fixed
// versioned prefix and the base64 of nonce and secretbox ciphertext. The key is derived from
// a random per-user key file, the machine's identity and the user id, so only the same
// account on the same machine turns the text back.
#include <string>

namespace tovrin {

// The prefix that tells the protected form apart from a plain password.
extern const char* const kProtectedPasswordPrefix;

// True when the text has the protected form's prefix.
bool isProtectedPassword(const std::string& text);

// The protected form of a non-empty password; the empty password gives the empty text.
// Creates the per-user key file on first use. Throws Error when no key can be had (the key
// file cannot be created, or is not a regular file of this user's, readable by no one else).
std::string protectPassword(const std::string& password);

// The password back from its protected form; the empty text when it cannot be turned back
// (another account or machine, a damaged value, no usable key file). Never throws.
std::string unprotectPassword(const std::string& text);

// The folder of the per-user key file: ~/.local/share/tovrin from the account's home.
std::string passwordKeyDir();
// Tests only: use this folder instead (empty restores the default).
void setPasswordKeyDirForTesting(const std::string& dir);

} // namespace tovrin

#include "globals/password.h"

#include "common/error.h"
#include "common/posix_file.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tovrin {

const char* const kProtectedPasswordPrefix = "tovrin-protected:v1:";

namespace {

constexpr size_t kFileKeyBytes = 32;
const char kKeyFileName[] = "key";
// Binds the derived key to this use, should the key file ever serve another.
const char kKeyContext[] = "tovrin password key v1";

std::string& keyDirOverride() {
    static std::string dir;
    return dir;
}

// Holds key material and wipes it when it goes: the box's key and the key file's, two sizes.
template <std::size_t Size> struct WipedKey {
    std::array<unsigned char, Size> bytes{};
    WipedKey() = default;
    WipedKey(const WipedKey&) = delete;
    WipedKey& operator=(const WipedKey&) = delete;
    ~WipedKey() { sodium_memzero(bytes.data(), bytes.size()); }
};
using SecretKey = WipedKey<crypto_secretbox_KEYBYTES>;
using FileKey = WipedKey<kFileKeyBytes>;

// The machine's identity; a machine without one still works, with the empty text.
std::string machineId() {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
        if (!fd.valid())
            continue;
        char buf[256];
        const ssize_t n = readBlock(fd.get(), buf, sizeof buf);
        if (n <= 0)
            continue;
        std::string id(buf, static_cast<size_t>(n));
        while (!id.empty() && static_cast<unsigned char>(id.back()) <= 32)
            id.pop_back();
        if (!id.empty())
            return id;
    }
    return {};
}

std::string homeDir() {
    const passwd* pw = getpwuid(getuid());
    if (!pw || !pw->pw_dir || pw->pw_dir[0] != '/')
        return {};
    return pw->pw_dir;
}

bool makeDir(const std::string& path) {
    return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

// The key folder, created with mode 0700 if missing. Only a folder of this user's serves.
std::optional<std::string> ensureKeyDir() {
    const std::string dir = passwordKeyDir();
    if (dir.empty())
        return std::nullopt;
    if (keyDirOverride().empty()) {
        // The account's home is there already; the folders below it may not be.
        const std::string home = homeDir();
        makeDir(home + "/.local");
        makeDir(home + "/.local/share");
    }
    if (!makeDir(dir))
        return std::nullopt;
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
        return std::nullopt;
    if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0)
        return std::nullopt;
    return dir;
}

enum class KeyFileState { Ok, Missing, Refused };

// Reads the key file, accepting only a regular file of this user's that no one else may
// read or write, of the right size.
KeyFileState readKeyFile(const std::string& path, FileKey& key) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid())
        return errno == ENOENT ? KeyFileState::Missing : KeyFileState::Refused;
    struct stat st {};
    const bool usable = fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == getuid() &&
                        (st.st_mode & 077) == 0 &&
                        st.st_size == static_cast<off_t>(kFileKeyBytes) &&
                        readBlock(fd.get(), key.bytes.data(), key.bytes.size()) ==
                            static_cast<ssize_t>(key.bytes.size());
    return usable ? KeyFileState::Ok : KeyFileState::Refused;
}

// Makes a new random key file. It appears whole or not at all: written to a temporary file,
// then linked under its name, which never replaces a key that another process made meanwhile.
bool createKeyFile(const std::string& dir, const std::string& path) {
    FileKey fresh;
    randombytes_buf(fresh.bytes.data(), fresh.bytes.size());
    std::array<unsigned char, 8> tag{};
    randombytes_buf(tag.data(), tag.size());
    char hex[2 * 8 + 1];
    sodium_bin2hex(hex, sizeof hex, tag.data(), tag.size());
    const std::string temp = dir + "/.key.tmp-" + hex;

    UniqueFd fd(::open(temp.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd.valid())
        return false;
    bool ok = fchmod(fd.get(), 0600) == 0 &&
              writeFull(fd.get(), fresh.bytes.data(), fresh.bytes.size()) && fsync(fd.get()) == 0;
    if (!fd.close())
        ok = false;
    if (ok) {
        if (::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
            // A file system without hard links: a rename that refuses to replace.
            ok = renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0 ||
                 errno == EEXIST;
        }
    }
    ::unlink(temp.c_str());
    return ok;
}

bool obtainKey(bool createIfMissing, SecretKey& key) {
    if (sodium_init() < 0)
        return false;
    std::optional<std::string> dir;
    if (createIfMissing) {
        dir = ensureKeyDir();
    } else {
        const std::string d = passwordKeyDir();
        if (!d.empty())
            dir = d;
    }
    if (!dir)
        return false;
    const std::string path = *dir + "/" + kKeyFileName;

    FileKey fileKey;
    KeyFileState state = readKeyFile(path, fileKey);
    if (state == KeyFileState::Missing && createIfMissing) {
        if (!createKeyFile(*dir, path))
            return false;
        state = readKeyFile(path, fileKey);
    }
    if (state != KeyFileState::Ok)
        return false;

    const std::string machine = machineId();
    const uint64_t uid = getuid();
    std::array<unsigned char, 8> uidBytes{};
    for (size_t i = 0; i < uidBytes.size(); ++i)
        uidBytes[i] = static_cast<unsigned char>(uid >> (8 * i));

    crypto_generichash_state state256;
    crypto_generichash_init(&state256, fileKey.bytes.data(), fileKey.bytes.size(),
                            key.bytes.size());
    crypto_generichash_update(&state256, reinterpret_cast<const unsigned char*>(kKeyContext),
                              sizeof kKeyContext);
    const uint64_t machineLength = machine.size();
    std::array<unsigned char, 8> lengthBytes{};
    for (size_t i = 0; i < lengthBytes.size(); ++i)
        lengthBytes[i] = static_cast<unsigned char>(machineLength >> (8 * i));
    crypto_generichash_update(&state256, lengthBytes.data(), lengthBytes.size());
    crypto_generichash_update(&state256, reinterpret_cast<const unsigned char*>(machine.data()),
                              machine.size());
    crypto_generichash_update(&state256, uidBytes.data(), uidBytes.size());
    crypto_generichash_final(&state256, key.bytes.data(), key.bytes.size());
    sodium_memzero(&state256, sizeof state256);
    return true;
}

} // namespace

std::string passwordKeyDir() {
    if (!keyDirOverride().empty())
        return keyDirOverride();
    const std::string home = homeDir();
    return home.empty() ? std::string() : home + "/.local/share/tovrin";
}

void setPasswordKeyDirForTesting(const std::string& dir) {
    keyDirOverride() = dir;
}

bool isProtectedPassword(const std::string& text) {
    return text.rfind(kProtectedPasswordPrefix, 0) == 0;
}

std::string protectPassword(const std::string& password) {
    if (password.empty())
        return {};
    SecretKey key;
    if (!obtainKey(true, key))
        throw Error("Unable to protect the password");

    std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                   password.size());
    randombytes_buf(box.data(), crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(password.data()), password.size(),
                          box.data(), key.bytes.data());

    std::string encoded(sodium_base64_ENCODED_LEN(box.size(), sodium_base64_VARIANT_ORIGINAL),
                        '\0');
    sodium_bin2base64(encoded.data(), encoded.size(), box.data(), box.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    encoded.resize(encoded.size() - 1); // the terminating zero
    return kProtectedPasswordPrefix + encoded;
}

std::string unprotectPassword(const std::string& text) {
    if (!isProtectedPassword(text) || sodium_init() < 0)
        return {};
    const std::string encoded =
        text.substr(std::char_traits<char>::length(kProtectedPasswordPrefix));
    std::vector<unsigned char> box(encoded.size() / 4 * 3 + 3);
    size_t boxSize = 0;
    if (sodium_base642bin(box.data(), box.size(), encoded.data(), encoded.size(), nullptr, &boxSize,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return {};
    if (boxSize < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
        return {};
    SecretKey key;
    if (!obtainKey(false, key))
        return {};

    const size_t plainSize = boxSize - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES;
    std::vector<unsigned char> plain(plainSize + 1);
    if (crypto_secretbox_open_easy(plain.data(), box.data() + crypto_secretbox_NONCEBYTES,
                                   boxSize - crypto_secretbox_NONCEBYTES, box.data(),
                                   key.bytes.data()) != 0) {
        sodium_memzero(plain.data(), plain.size());
        return {};
    }
    std::string password(reinterpret_cast<const char*>(plain.data()), plainSize);
    sodium_memzero(plain.data(), plain.size());
    return password;
}

} // namespace tovrin

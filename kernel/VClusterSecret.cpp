// VClusterSecret: the shared secret's file, its replacement and the MACs made with it.

// system
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZBLock.h"
#include "foundation/ZTData.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTUnixError.h"

// crypto
#include "crypto/CRYHMAC.h"
#include "crypto/CRYRandom.h"
#include "crypto/CRYWipe.h"

// this folder
#include "kernel/Server.h"
#include "kernel/VClusterSecret.h"
#include "kernel/VSettings.h"

// Keeps the cluster secret in memory and in its file, and signs lists of text parts with it. Both
// load and replace pass a text through checkText before setSecret puts it in force, and load
// creates a missing file by calling replace. verifyHex builds on signHex and that on sign, so
// without a secret all three return false. Signing takes the lock shared and changing the secret
// takes it exclusively; local copies are wiped after use.
constinit const ZTConstantString VClusterSecret::ShortSecretError{
    "the cluster secret needs at least 32 characters"};
constinit const ZTConstantString VClusterSecret::BadSecretError{
    "the cluster secret may hold printable characters only"};

namespace {

// Built on first use, so it does not depend on the order of static constructors.
ZBLock& secretLock()
{
    static ZBLock lock("Cluster secret");
    return lock;
}

// Wiped when replaced or forgotten.
std::string& secret()
{
    static std::string bytes;
    return bytes;
}

void setSecret(const std::string& text)
{
    ZBXLocker exclusive(secretLock());
    std::string& held = secret();
    // Wiped before the assignment, which could otherwise free the old buffer with its bytes intact
    // or leave the tail of a longer secret behind.
    CRYWipe(held.data(), held.size());
    held = text;
}

// The file's text without its line end; empty when it holds none.
ZTError checkText(const std::string& text)
{
    if (text.size() < VClusterSecret::minimumLength) return &VClusterSecret::ShortSecretError;
    // Accepts 0x21 to 0x7E, so a space is refused. The unsigned type keeps bytes from 0x80 up from
    // comparing as negative.
    for (unsigned char c : text)
        if (c <= ' ' || c >= 0x7F) return &VClusterSecret::BadSecretError;
    return nullptr;
}

// Drops only trailing line ends, including the newline that replace adds.
std::string trimmed(const char* bytes, size_t length)
{
    while (length > 0 && (bytes[length - 1] == '\n' || bytes[length - 1] == '\r')) length--;
    return std::string(bytes, length);
}

}  // namespace

std::string VClusterSecret::path()
{
    // The returned string is copied before the pool is destroyed, while the autoreleased path
    // still exists.
    ZBAutoreleasePool pool;
    static const ZTConstantString extension{"secret"};
    return SettingsFilePath("Cluster", &extension)->cString();
}

void VClusterSecret::load(bool create)
{
    std::string file = path();
    ZBMutableData content;
    ZTError error = VSettings::readFileRetrying(content, file.c_str());
    if (error != nullptr && error != ZTUnixError(ENOENT)) {
        // Only a missing file is made anew: a secret replaced for a read error would shut
        // this server out of the cluster that holds the one in the file.
        ServerLog(0, "failed to read the cluster secret %s. %X; cluster logins are refused", file.c_str(), error);
        return;
    }
    if (error == nullptr) {
        std::string text = trimmed(content.bytes(), content.length());
        CRYWipe(content.mutableBytes(), content.length());
        if (ZTError bad = checkText(text)) {
            ServerLog(0, "cluster secret in %s refused: %X; cluster logins are refused", file.c_str(), bad);
            CRYWipe(text.data(), text.size());
            return;
        }
        struct stat info {};
        // The mask 077 picks the group and other bits: 0644 leaves 044 and is tightened, 0600
        // leaves 0.
        if (::stat(file.c_str(), &info) == 0 && (info.st_mode & 077) != 0) {
            (void)::chmod(file.c_str(), 0600);
            ServerLog(1, "cluster secret file %s made owner-only", file.c_str());
        }
        setSecret(text);
        CRYWipe(text.data(), text.size());
        ServerLog(2, "cluster secret read from %s", file.c_str());
        return;
    }
    if (!create) {
        ServerLog(0, "no cluster secret in %s: cluster logins are refused", file.c_str());
        return;
    }
    unsigned char random[32];
    CRYRandom::fillWithRandomData(random, sizeof random);
    // 32 bytes give 64 digits, followed by the NUL; that is twice the minimum length, so replace
    // accepts it.
    char hex[2 * sizeof random + 2];
    *ZTPutHexBytesIntoBuffer(random, sizeof random, hex) = 0;
    CRYWipe(random, sizeof random);
    if (ZTError stored = replace(hex)) {
        ServerLog(0, "failed to create the cluster secret %s. %X", file.c_str(), stored);
    } else {
        ServerLog(1, "cluster secret created in %s: copy it to every member of the cluster",
                  file.c_str());
    }
    CRYWipe(hex, sizeof hex);
}

void VClusterSecret::forget() { setSecret(std::string()); }

ZTError VClusterSecret::replace(const char* text)
{
    std::string value = text != nullptr ? text : "";
    if (ZTError refused = checkText(value)) {
        CRYWipe(value.data(), value.size());
        return refused;
    }
    std::string line = value + "\n";
    std::string file = path();
    ZTError error = ZTFileManager::rewritePrivate(file.c_str(), line.data(), unsigned(line.size()));
    CRYWipe(line.data(), line.size());
    // Switched only after the file was written: a failed write leaves the old secret in force,
    // matching the file that load would read.
    if (error == nullptr) setSecret(value);
    CRYWipe(value.data(), value.size());
    return error;
}

bool VClusterSecret::isSet()
{
    ZBSLocker shared(secretLock());
    return !secret().empty();
}

// Skips checkText, so a short text is accepted here.
void VClusterSecret::setForTesting(const char* text) { setSecret(text != nullptr ? text : ""); }

bool VClusterSecret::sign(std::initializer_list<std::string_view> parts, unsigned char mac[macLength])
{
    size_t total = 0;
    for (std::string_view part : parts) total += 4 + part.size();
    std::vector<unsigned char> text;
    text.reserve(total);
    for (std::string_view part : parts) {
        uint32_t n = uint32_t(part.size());
        // The lengths keep the borders between parts: {"ab", "c"} becomes 0002 ab 0001 c and {"a",
        // "bc"} becomes 0001 a 0002 bc (lengths shortened here), although the joined letters are
        // equal.
        unsigned char length[4] = {(unsigned char)(n >> 24), (unsigned char)(n >> 16),
                                   (unsigned char)(n >> 8), (unsigned char)n};
        text.insert(text.end(), length, length + 4);
        text.insert(text.end(), part.begin(), part.end());
    }
    // Taken only once the text is built, then held through the MAC, because key refers to the
    // shared string that setSecret wipes.
    ZBSLocker shared(secretLock());
    const std::string& key = secret();
    if (key.empty()) return false;
    CRYHMACSHA1(key.data(), unsigned(key.size()), text.data(), unsigned(text.size()), mac);
    return true;
}

bool VClusterSecret::signHex(std::initializer_list<std::string_view> parts, char hex[macHexLength + 1])
{
    unsigned char mac[macLength];
    // Leaves an empty string for the caller when there is no secret.
    hex[0] = 0;
    if (!sign(parts, mac)) return false;
    *ZTPutHexBytesIntoBuffer(mac, macLength, hex) = 0;
    return true;
}

bool VClusterSecret::verifyHex(std::initializer_list<std::string_view> parts, std::string_view hex)
{
    char expected[macHexLength + 1];
    if (!signHex(parts, expected)) return false;
    // Upper-case hexadecimal is the same MAC.
    char given[macHexLength + 1] = {};
    // A wrong length must not index past hex. given then stays all zeros, the comparison still
    // does its full work, and sized makes the result false.
    bool sized = hex.size() == macHexLength;
    for (unsigned int i = 0; i < macHexLength; i++) {
        char c = sized ? hex[i] : 0;
        given[i] = c >= 'A' && c <= 'F' ? char(c - 'A' + 'a') : c;
    }
    return CRYConstantTimeEqual(expected, given, macHexLength) && sized;
}

// VClusterSecret: the one secret the servers of a cluster share. Every connection between them
// proves it (cluster logins, relayed logins, relayed web requests), so no peer is trusted for
// its address alone. It lives in its own owner-only file, "Settings/Cluster.secret", and is
// never logged, shown or stored anywhere else. Lock "Cluster secret" guards the bytes; any
// thread may sign or verify. Errors: ShortSecretError, BadSecretError, the file layer's.
#pragma once

// system
#include <initializer_list>
#include <string>
#include <string_view>

// foundation
#include "foundation/ZTError.h"

class VClusterSecret {
public:
    static const ZTConstantString ShortSecretError;  // "the cluster secret needs at least 32 characters"
    static const ZTConstantString BadSecretError;    // "the cluster secret may hold printable characters only"
    static constexpr unsigned int minimumLength = 32;
    static constexpr unsigned int macLength = 20;
    static constexpr unsigned int macHexLength = 40;

    // Reads the file; when there is none and create is set, makes one of 32 random bytes in
    // hexadecimal. A file that is there but cannot be read is left as it is, and the secret in
    // force too. Logs what it did (never the secret) and whether cluster logins can work.
    static void load(bool create);
    static void forget();
    // Checks, stores (owner-only, atomically) and switches to the new secret.
    [[nodiscard]] static ZTError replace(const char* text);
    static bool isSet();
    // The file's path (a new string).
    static std::string path();

    // HMAC-SHA1 under the secret over the parts, each preceded by its length as four bytes
    // (big-endian), so no two lists of parts share a MAC. False when there is no secret.
    static bool sign(std::initializer_list<std::string_view> parts, unsigned char mac[macLength]);
    // The same in lower-case hexadecimal, NUL-terminated.
    static bool signHex(std::initializer_list<std::string_view> parts, char hex[macHexLength + 1]);
    // hex is the MAC of the parts; compared in constant time. False without a secret.
    static bool verifyHex(std::initializer_list<std::string_view> parts, std::string_view hex);

    // Test seam: the secret in force without any file (null forgets it).
    static void setForTesting(const char* text);
};

// The SASL credential readers on bytes alone, shared by the session's login path and the fuzz
// target: PLAIN, LOGIN's name, the digest methods' name and digest, the relayed-login parameter.

// system
#include <cstring>

// foundation
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/RFC822Parser.h"
#include "mailformats/TextProtocol.h"

// this folder
#include "kernel/VStreamLogin.h"

// Splits the response at its first two NULs into authorization identity, name and password. For
// "\0bob\0pw" (7 bytes) the NULs are at 0 and 4, so the name is "bob" and the secret is the 2
// bytes from offset 5. The name is copied, but out.secret points into bytes, so that buffer must
// outlive its use.
ZTError VStreamLogin::decodePlain(const char* bytes, unsigned int length, DecodedLogin& out)
{
    const char* end = bytes + length;
    const char* first = static_cast<const char*>(memchr(bytes, 0, length));
    if (first == nullptr) return &SASLParametersError;
    const char* identity = first + 1;
    const char* second = static_cast<const char*>(memchr(identity, 0, (size_t)(end - identity)));
    if (second == nullptr) return &SASLParametersError;
    size_t authzLength = (size_t)(first - bytes);
    size_t identityLength = (size_t)(second - identity);
    // An authorization identity may be left empty or must repeat the name exactly. Lengths are
    // compared first, so memcmp stays inside both fields.
    if (authzLength != 0 &&
        (authzLength != identityLength || memcmp(bytes, identity, authzLength) != 0))
        return &SASLParametersError;
    // Must come before the memcpy, which has no bound of its own.
    if (identityLength > 254) return VStreamLogin::accountOpener().badAccountName;
    memcpy(out.name, identity, identityLength);
    out.name[identityLength] = 0;
    const char* secret = second + 1;
    // The password holds no NUL (RFC 4616): one more is a malformed response, not a cut.
    if (memchr(secret, 0, (size_t)(end - secret)) != nullptr) return &SASLParametersError;
    out.secret = secret;
    out.secretLength = (unsigned int)(end - secret);
    return nullptr;
}

ZTError VStreamLogin::decodeLoginName(const char* bytes, unsigned int length,
                                      unsigned int longest, DecodedLogin& out)
{
    // The >= leaves one byte for the terminator, whatever limit the caller passes as longest.
    if (length > longest || length >= sizeof out.name) return VStreamLogin::accountOpener().badAccountName;
    memcpy(out.name, bytes, length);
    out.name[length] = 0;
    return nullptr;
}

// For "  bob abc123" (12 bytes) the name is "bob" and the secret starts at offset 6 with length 6.
// A line without a digest still succeeds, with secretLength 0.
ZTError VStreamLogin::decodeNameAndDigest(const char* line, unsigned int length,
                                          DecodedLogin& out)
{
    unsigned int at = 0;
    while (at < length && line[at] == ' ') at++;
    unsigned int copied = 0;
    while (at < length && line[at] != ' ' && line[at] != '\t') {
        // Bytes that do not fit are dropped while at still moves on, so the secret begins after
        // the whole name.
        if (copied + 1 < sizeof out.name) out.name[copied++] = line[at];
        at++;
    }
    out.name[copied] = 0;
    if (strlen(out.name) > 254) return VStreamLogin::accountOpener().badAccountName;
    while (at < length && line[at] == ' ') at++;
    out.secret = line + at;
    out.secretLength = length - at;
    return nullptr;
}

// Address, method, name, key, then the rest as the secret.
ZTError VStreamLogin::decodeProxyParameter(const char* text, DecodedLogin& out)
{
    const char* cursor = text;
    out.clientAddress = ZTTextToInetAddress(&cursor);
    if (out.clientAddress == 0) return &SASLParametersError;
    while (*cursor == ' ') cursor++;
    static const char* const methods[] = {saslClearTextMethod, saslDigestMethod, saslCRAMMethod,
                                          saslAPOPMethod};
    out.method = nullptr;
    for (const char* m : methods)
        if (CheckKey(&cursor, m)) {
            // Points at the shared constant, not into text; null after the loop means that no
            // method matched.
            out.method = m;
            break;
        }
    if (out.method == nullptr) return &SASLMethodNotSupportedError;
    while (*cursor == ' ') cursor++;
    AddressBuffer name;
    if (!ReadAddressString(cursor, cursor + strlen(cursor), name, " ", false))
        return &SASLParametersError;
    memcpy(out.name, name, strlen(name) + 1);
    while (*cursor == ' ') cursor++;
    // An empty key is refused like an unreadable one.
    if (!ReadStringFromString(&cursor, out.key, sizeof out.key) || out.key[0] == 0)
        return &SASLParametersError;
    while (*cursor == ' ') cursor++;
    // Everything left is the secret, inner and trailing spaces included; it may be empty, and it
    // lives only as long as text.
    out.secret = cursor;
    out.secretLength = (unsigned int)strlen(cursor);
    return nullptr;
}

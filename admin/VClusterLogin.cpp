// VClusterLogin: the token, the nonce and the proofs of the cluster login.

// system
#include <cstdio>
#include <vector>

// foundation
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/MailUtils.h"

// crypto
#include "crypto/CRYHMAC.h"
#include "crypto/CRYRC4.h"
#include "crypto/CRYRandom.h"
#include "crypto/CRYWipe.h"

// kernel
#include "kernel/VClusterSecret.h"

// this folder
#include "admin/VClusterLogin.h"

namespace {

// Builds and checks the texts of a cluster login and splits the request lines that carry them.
// Token and proofs both rest on the connection descriptor, so the two ends must build it from the
// same addresses in the same order. A token is checked by computing the expected one and
// comparing, not by decrypting. The line readers share one habit: a position that only moves
// forward, and a final test that refuses leftovers.
bool isBase64(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

// The descriptor encrypted under the key the secret gives for this challenge.
bool encrypted(std::string_view challenge, const std::string& descriptor, std::vector<unsigned char>& out)
{
    // The label here differs from the one used for proofs, so the two uses of the secret give
    // separate results. The descriptor is signed as well as encrypted, so another port changes
    // both the key and the plain text.
    unsigned char key[VClusterSecret::macLength];
    if (!VClusterSecret::sign({"cluster login", challenge, descriptor}, key)) return false;
    CRYCipherRC4 cipher;
    cipher.setKey(key, sizeof key);
    // The cipher has taken the key by now, so the stack copy is wiped before anything else
    // happens.
    CRYWipe(key, sizeof key);
    out.assign(descriptor.begin(), descriptor.end());
    // Encrypts in place: a stream cipher gives one byte for each byte taken, so the length stays
    // that of the descriptor.
    cipher.encode(out.data(), unsigned(out.size()), out.data());
    return true;
}

}  // namespace

std::string VClusterLogin::descriptor(unsigned int connectingAddress, int connectingPort,
                                      unsigned int acceptingAddress, int acceptingPort)
{
    char from[24], to[24];
    ZTInetAddressToString(connectingAddress, from, sizeof from);
    ZTInetAddressToString(acceptingAddress, to, sizeof to);
    // Two dotted addresses of 15 characters, two ports of 5 digits and three separators make 43
    // characters, well inside the buffer.
    char text[80];
    std::snprintf(text, sizeof text, "%s:%d>%s:%d", from, connectingPort, to, acceptingPort);
    return text;
}

bool VClusterLogin::formToken(std::string_view challenge, const std::string& descriptor,
                              std::string& token)
{
    std::vector<unsigned char> bytes;
    if (!encrypted(challenge, descriptor, bytes)) return false;
    std::vector<char> text(Base64EncodedLength(unsigned(bytes.size())) + 1);
    // The returned count sets the token's length. A descriptor of 43 bytes gives 60 Base64
    // characters, far below maxTokenLength.
    unsigned int n = EncodeBase64(bytes.data(), unsigned(bytes.size()), text.data(), unsigned(text.size()));
    token.assign(text.data(), n);
    return true;
}

bool VClusterLogin::checkToken(std::string_view challenge, const std::string& descriptor,
                               std::string_view token)
{
    std::vector<unsigned char> expected;
    if (!encrypted(challenge, descriptor, expected)) return false;
    std::vector<char> given(Base64DecodedMaxLength(unsigned(token.size())) + 1);
    unsigned int n = DecodeBase64(token.data(), unsigned(token.size()), given.data(), unsigned(given.size()));
    // The lengths must agree first, because the comparison reads n bytes from both buffers.
    if (n != expected.size()) return false;
    return CRYConstantTimeEqual(expected.data(), given.data(), n);
}

bool VClusterLogin::formProof(std::string_view challenge, std::string_view nonce,
                              const std::string& descriptor, std::string& proof)
{
    char hex[VClusterSecret::macHexLength + 1];
    // The order of these parts must match checkProof, or no proof would verify. The output string
    // is left alone on failure.
    if (!VClusterSecret::signHex({"cluster proof", challenge, nonce, descriptor}, hex)) return false;
    proof = hex;
    return true;
}

bool VClusterLogin::checkProof(std::string_view challenge, std::string_view nonce,
                               const std::string& descriptor, std::string_view proof)
{
    return VClusterSecret::verifyHex({"cluster proof", challenge, nonce, descriptor}, proof);
}

std::string VClusterLogin::newNonce()
{
    // Each byte becomes two digits, so 16 random bytes give the 32 digits of a nonce.
    unsigned char random[nonceLength / 2];
    CRYRandom::fillWithRandomData(random, sizeof random);
    std::string nonce(2 * sizeof random, '\0');
    ZTPutHexBytesIntoBuffer(random, sizeof random, nonce.data());
    return nonce;
}

bool VClusterLogin::readLoginLine(std::string_view rest, std::string& token, std::string& nonce)
{
    size_t at = 0;
    while (at < rest.size() && rest[at] == ' ') at++;
    size_t start = at;
    while (at < rest.size() && isBase64(rest[at])) at++;
    // The token must be followed by a blank, so a line that ends after the token fails here.
    if (at == start || at - start > maxTokenLength || at >= rest.size() || rest[at] != ' ') return false;
    token.assign(rest.substr(start, at - start));
    // Steps over exactly one blank. A second one would leave zero hexadecimal digits and fail the
    // length test below, by which time token has already been assigned.
    start = ++at;
    while (at < rest.size() && ZTHexDigit(rest[at]) >= 0) at++;
    if (at - start != nonceLength || at != rest.size()) return false;
    nonce.assign(rest.substr(start, nonceLength));
    return true;
}

namespace {

// One field: a bare word, or a quoted string with backslash escapes; no control bytes.
bool readField(std::string_view rest, size_t& at, size_t limit, std::string& out)
{
    out.clear();
    while (at < rest.size() && rest[at] == ' ') at++;
    // An absent field is a success with an empty result; the caller decides whether it may be
    // empty.
    if (at >= rest.size()) return true;
    bool quoted = rest[at] == '"';
    if (quoted) at++;
    while (at < rest.size()) {
        char c = rest[at];
        if ((unsigned char)c < ' ' || c == 0x7F) return false;
        if (quoted && c == '"') {
            at++;
            // A closing quote must end the field: "a" followed by a blank passes, "a"b does not.
            return at >= rest.size() || rest[at] == ' ';
        }
        if (!quoted && c == ' ') break;
        if (quoted && c == '\\') {
            if (++at >= rest.size()) return false;
            c = rest[at];
            // An escape takes a quote or a backslash into the name, never a control byte.
            if ((unsigned char)c < ' ' || c == 0x7F) return false;
        }
        // The limit counts characters after escapes are resolved, so an escaped quote counts as
        // one.
        if (out.size() >= limit) return false;
        out += c;
        at++;
    }
    // Running out of text ends a bare word properly but leaves a quoted string unclosed.
    return !quoted;
}

}  // namespace

bool VClusterLogin::readCTLLine(std::string_view rest, CTLRequest& request)
{
    request = CTLRequest();
    size_t at = 0;
    // The number is read first so that it remains in the request when a later field fails.
    if (!readField(rest, at, 9, request.number) || request.number.empty()) return false;
    if (!readField(rest, at, 19, request.verb) || request.verb.empty()) return false;
    // For "7 NOOP" this and the next call find nothing left and leave both names empty.
    if (!readField(rest, at, 254, request.name)) return false;
    if (!readField(rest, at, 254, request.domain)) return false;
    while (at < rest.size() && rest[at] == ' ') at++;
    return at == rest.size();
}

std::string VClusterLogin::greetingChallenge(std::string_view greeting)
{
    if (greeting.empty() || greeting.back() != '>') return {};
    // The last opening bracket counts: "ready <a> <12@host>" gives "<12@host>". Text after the
    // closing bracket, even a line end, gives an empty result.
    size_t open = greeting.rfind('<');
    if (open == std::string_view::npos) return {};
    return std::string(greeting.substr(open));
}

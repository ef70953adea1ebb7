// What proves a session: the token and the cookie secret drawn from the kernel's generator,
// the form token, the server code of a cluster member, and the reading of a session ID.

// system
#include <cstring>

// foundation
#include "foundation/ZTStringConv.h"

// crypto
#include "crypto/CRYRandom.h"
#include "crypto/CRYWipe.h"

// this folder
#include "webuser/VWebSession.h"

const char VWebSession::tokenAlphabet[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

namespace {

constexpr unsigned int alphabetSize = 62;
// The largest multiple of the alphabet's size within a byte: bytes from here on are drawn again,
// so that every character is equally likely.
constexpr unsigned int acceptedBelow = 256 / alphabetSize * alphabetSize;
constexpr unsigned int formTokenBytes = 16;

}  // namespace

bool VWebSession::fillWithTokenCharacters(char* out, unsigned int n)
{
    unsigned char bytes[64];
    unsigned int filled = 0;
    // Each round accepts 248 of 256 byte values on average: far more rounds than that means a
    // broken generator rather than bad luck.
    for (unsigned int rounds = 0; filled < n && rounds < 64 + n / 32; rounds++) {
        if (!CRYKernelRandom(bytes, sizeof bytes)) return false;
        for (unsigned int i = 0; i < sizeof bytes && filled < n; i++) {
            if (bytes[i] < acceptedBelow) out[filled++] = tokenAlphabet[bytes[i] % alphabetSize];
        }
    }
    CRYWipe(bytes, sizeof bytes);
    return filled == n;
}

bool VWebSession::makeSecrets()
{
    if (!fillWithTokenCharacters(token, tokenLength)) return false;
    if (!fillWithTokenCharacters(cookie, cookieLength)) return false;
    cookie[cookieLength] = 0;
    unsigned char bytes[formTokenBytes];
    if (!CRYKernelRandom(bytes, sizeof bytes)) return false;
    formTokenText.assign(2 * sizeof bytes, '\0');
    ZTPutHexBytesIntoBuffer(bytes, sizeof bytes, formTokenText.data());
    CRYWipe(bytes, sizeof bytes);
    return true;
}

void VWebSession::encodeIPAddress(unsigned int address, char* buffer, unsigned int size)
{
    if (buffer == nullptr || size == 0) return;
    if (size <= serverCodeLength + 1) {
        buffer[0] = 0;
        return;
    }
    unsigned long long value = address;
    for (int i = int(serverCodeLength) - 1; i >= 0; i--) {
        buffer[i] = char('a' + value % 26);
        value /= 26;
    }
    buffer[serverCodeLength] = 0;
}

unsigned int VWebSession::decodeIPAddress(const char* text)
{
    if (text == nullptr) return 0;
    unsigned int value = 0;
    for (unsigned int i = 0; i < serverCodeLength; i++) {
        if (text[i] < 'a' || text[i] > 'z') return 0;
        value = value * 26u + unsigned(text[i] - 'a');
    }
    return value;
}

bool VWebSession::parseSessionID(const char* text, unsigned int length, ParsedID& parsed)
{
    parsed = ParsedID();
    if (text == nullptr || length == 0 || length >= maxIDLength) return false;
    unsigned int i = 0;
    long long number = 0;
    while (i < length && text[i] >= '0' && text[i] <= '9') {
        number = number * 10 + (text[i] - '0');
        if (number > 2147483647LL) return false;
        i++;
    }
    // Written without a sign or leading zeros, as the server writes it.
    if (i == 0 || (text[0] == '0' && i > 1)) return false;
    if (i == length || text[i] != '-') return false;
    i++;
    unsigned int start = i;
    while (i < length && text[i] != '-') i++;
    parsed.number = int(number);
    parsed.token = text + start;
    parsed.tokenLength = i - start;
    if (i == length) return true;
    i++;
    if (length - i < serverCodeLength) return false;
    char code[serverCodeLength + 1];
    std::memcpy(code, text + i, serverCodeLength);
    code[serverCodeLength] = 0;
    parsed.serverAddress = decodeIPAddress(code);
    return parsed.serverAddress != 0;
}

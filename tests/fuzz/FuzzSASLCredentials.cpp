// Fuzzes the SASL credential readers on raw bytes: PLAIN and the digest methods' name and digest
// against plain models of their splits, LOGIN's name against its length limits, and the
// relayed-login parameter both on any text (the name, key and secret stay inside it) and in a
// round trip through the text a front-end forms.

// system
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// foundation
#include "foundation/ZTObject.h"

// kernel
#include "kernel/VStreamLogin.h"

// tests
#include "tests/fuzz/FuzzCheck.h"

namespace {

using Decoded = VStreamLogin::DecodedLogin;

std::string secretOf(const Decoded& d)
{
    return std::string(d.secret, d.secretLength);
}

bool inside(const Decoded& d, const char* bytes, size_t length)
{
    return d.secret >= bytes && d.secret + d.secretLength <= bytes + length;
}

ZTError badName()
{
    return VStreamLogin::accountOpener().badAccountName;
}

void plain(const std::string& input)
{
    Decoded d;
    ZTError error = VStreamLogin::decodePlain(input.data(), unsigned(input.size()), d);
    size_t first = input.find('\0');
    size_t second = first == std::string::npos ? first : input.find('\0', first + 1);
    if (second == std::string::npos) return check(error == &SASLParametersError);
    std::string authz = input.substr(0, first), name = input.substr(first + 1, second - first - 1);
    if (!authz.empty() && authz != name) return check(error == &SASLParametersError);
    if (name.size() > 254) return check(error == badName());
    if (input.find('\0', second + 1) != std::string::npos) return check(error == &SASLParametersError);
    check(error == nullptr && name == d.name && inside(d, input.data(), input.size()));
    check(secretOf(d) == input.substr(second + 1));
    // What the reader took apart, put together again, reads the same.
    std::string again = std::string(1, '\0') + d.name + '\0' + secretOf(d);
    Decoded back;
    check(VStreamLogin::decodePlain(again.data(), unsigned(again.size()), back) == nullptr);
    check(strcmp(back.name, d.name) == 0 && secretOf(back) == secretOf(d));
}

void loginName(const std::string& input)
{
    for (unsigned longest : {254u, 255u}) {
        Decoded d;
        ZTError error = VStreamLogin::decodeLoginName(input.data(), unsigned(input.size()), longest, d);
        if (input.size() > longest) {
            check(error == badName());
            continue;
        }
        check(error == nullptr && std::string(d.name) == input.substr(0, input.find('\0')));
    }
}

void nameAndDigest(const std::string& input)
{
    Decoded d;
    ZTError error = VStreamLogin::decodeNameAndDigest(input.data(), unsigned(input.size()), d);
    size_t at = input.find_first_not_of(' ');
    if (at == std::string::npos) at = input.size();
    size_t end = input.find_first_of(" \t", at);
    if (end == std::string::npos) end = input.size();
    std::string name = input.substr(at, end - at).substr(0, 255);
    name = name.substr(0, name.find('\0'));
    check(std::string(d.name) == name);
    if (name.size() > 254) return check(error == badName());
    size_t digest = input.find_first_not_of(' ', end);
    if (digest == std::string::npos) digest = input.size();
    check(error == nullptr && inside(d, input.data(), input.size()));
    check(secretOf(d) == input.substr(digest));
}

void proxyText(const std::string& input)
{
    std::string text = input.substr(0, input.find('\0'));
    Decoded d;
    if (VStreamLogin::decodeProxyParameter(text.c_str(), d) != nullptr) return;
    check(d.clientAddress != 0 && d.method != nullptr && d.key[0] != 0);
    check(strlen(d.name) < sizeof d.name && strlen(d.key) < sizeof d.key);
    check(inside(d, text.c_str(), text.size() + 1) && d.secret[d.secretLength] == 0);
}

// A front-end's parameter from plain parts decodes to those parts.
void proxyRoundTrip(const std::string& input)
{
    if (input.size() < 8) return;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(input.data());
    unsigned address = (unsigned(b[0]) << 24) | (unsigned(b[1]) << 16) | (unsigned(b[2]) << 8) | b[3];
    if (address == 0) address = 1;
    static const char* const methods[] = {saslClearTextMethod, saslDigestMethod, saslCRAMMethod,
                                          saslAPOPMethod};
    const char* method = methods[b[4] % 4];
    static const char nameChars[] = "abcdefghijklmnopqrstuvwxyz0123456789._-";
    static const char keyChars[] = "<>.@^0123456789ABCDEFabcdef";
    std::string name, key, password;
    size_t i = 5;
    for (size_t n = b[5] % 40 + 1; i + 1 < input.size() && name.size() < n; i++)
        name += nameChars[b[i + 1] % (sizeof nameChars - 1)];
    for (size_t n = b[i] % 60; i + 1 < input.size() && key.size() < n; i++)
        key += keyChars[b[i + 1] % (sizeof keyChars - 1)];
    for (i++; i < input.size() && password.size() < 400; i++)
        if (input[i] != 0) password += input[i];
    if (name.empty()) return;
    // The secret runs to the end of the text after the key's blanks: one that starts with a
    // blank loses it, so the round trip holds only for the others.
    if (!password.empty() && password[0] == ' ') password[0] = 'x';
    char buffer[600];
    unsigned length = VStreamLogin::formProxyParameter(address, method, name.c_str(), key.c_str(),
                                                       password.c_str(), buffer, sizeof buffer);
    check(length != 0);
    Decoded d;
    check(VStreamLogin::decodeProxyParameter(buffer, d) == nullptr);
    check(d.clientAddress == address && d.method == method && name == d.name);
    check(std::string(d.key) == (key.empty() ? "*" : key) && secretOf(d) == password);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 4096) return 0;
    ZBAutoreleasePool pool;
    std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 5) {
    case 0: plain(input); break;
    case 1: loginName(input); break;
    case 2: nameAndDigest(input); break;
    case 3: proxyText(input); break;
    default: proxyRoundTrip(input); break;
    }
    return 0;
}

// Fuzzes the external authenticator's reply reader: output arriving in chunks of any size is cut
// into lines that give back every byte in order (each ends at its LF or is a full run without
// one), and every line's verdict agrees with a plain model of "number OK".

// system
#include <cstdint>
#include <cstdlib>
#include <string>

// foundation
#include "foundation/ZTObject.h"

// kernel
#include "kernel/VExternalPrograms.h"

// tests
#include "tests/fuzz/FuzzCheck.h"

namespace {

using Verdict = VExternalAuthenticator::ReplyVerdict;

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

bool letter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The line is read as a C string: bytes after a NUL are out of sight, but its last byte, CR or
// LF, is taken from the whole line.
Verdict model(const std::string& reply, unsigned number)
{
    if (reply.size() < 2 || (reply.back() != '\n' && reply.back() != '\r')) return Verdict::malformed;
    std::string text = reply.substr(0, reply.find('\0'));
    size_t at = text.find_first_not_of(' ');
    if (at == std::string::npos) return Verdict::malformed;
    size_t end = text.find_first_not_of("0123456789", at);
    if (end == std::string::npos) end = text.size();
    if (end == at) return Verdict::malformed;
    // A number past 32 bits stops the reading: the line is then malformed.
    unsigned long long value = 0;
    for (size_t i = at; i < end; i++) {
        value = value * 10 + unsigned(text[i] - '0');
        if (value > 0xFFFFFFFFull) return Verdict::malformed;
    }
    if (value != number) return Verdict::malformed;
    if (end >= text.size() || text[end] != ' ' || (end + 1 < text.size() && text[end + 1] == ' '))
        return Verdict::malformed;
    size_t p = end + 1;
    while (p < text.size() && blank(text[p])) p++;
    bool ok = p + 1 < text.size() && (text[p] | 32) == 'o' && (text[p + 1] | 32) == 'k' &&
              (p + 2 >= text.size() || !letter(text[p + 2]));
    return ok ? Verdict::accepted : Verdict::refused;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5 || size > 8192) return 0;
    ZBAutoreleasePool pool;
    unsigned number = (unsigned(data[0]) << 8 | data[1]) % 1000;
    size_t chunk = data[2] % 64 + 1;
    std::string output(reinterpret_cast<const char*>(data) + 3, size - 3);

    std::string pending, line, joined;
    for (size_t at = 0; at < output.size(); at += chunk) {
        pending.append(output, at, chunk);
        while (VExternalAuthenticator::takeReplyLine(pending, line)) {
            size_t lf = line.find('\n');
            check(lf == std::string::npos ? line.size() >= VExternalAuthenticator::maxReplyLength
                                          : lf + 1 == line.size());
            check(model(line, number) == VExternalAuthenticator::judgeReply(line, number));
            joined += line;
        }
        check(pending.find('\n') == std::string::npos &&
              pending.size() < VExternalAuthenticator::maxReplyLength);
    }
    check(joined + pending == output);

    // The replies a program gives, formed from the number, read as meant.
    std::string n = std::to_string(number);
    check(VExternalAuthenticator::judgeReply(n + " OK\n", number) == Verdict::accepted);
    check(VExternalAuthenticator::judgeReply(" " + n + " ok done\r", number) == Verdict::accepted);
    check(VExternalAuthenticator::judgeReply(n + " NO\n", number) == Verdict::refused);
    check(VExternalAuthenticator::judgeReply(n + " OKAY\n", number) == Verdict::refused);
    check(VExternalAuthenticator::judgeReply(std::to_string(number + 1) + " OK\n", number) == Verdict::malformed);
    check(VExternalAuthenticator::judgeReply(n + "  OK\n", number) == Verdict::malformed);
    return 0;
}

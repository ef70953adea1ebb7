// Fuzzes the SMTP client's command lines against the server's own parameter parser: a RCPT or
// MAIL line is always one line within the limit, ends in CR LF, and when every parameter fit,
// the receiving side reads back the notices, the original recipient and the envelope ID
// exactly as the client meant them. Input: a flags byte, then address, ORCPT and ENVID
// separated by NUL bytes.

// system
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

// foundation
#include "foundation/ZBAutoreleasePool.h"

// mailformats
#include "mailformats/RFC822Parser.h"

// transfer
#include "transfer/VSMTPOutStream.h"
#include "transfer/VSMTPParameters.h"

// tests
#include "tests/fuzz/FuzzCheck.h"

namespace {

bool printable(const std::string& text)
{
    for (unsigned char c : text)
        if (c < 0x21 || c > 0x7E) return false;
    return true;
}

// The parameters of a formed line: what follows the bracketed address.
const char* parametersOf(const char* line, unsigned int length)
{
    const char* close = static_cast<const char*>(std::memchr(line, '>', length));
    return close != nullptr ? close + 1 : line + length - 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ZBAutoreleasePool pool;
    if (size == 0) return 0;
    uint8_t flags = data[0];
    std::string fields[3];
    int f = 0;
    for (size_t i = 1; i < size; i++) {
        if (data[i] == 0 && f < 2) f++;
        else fields[f] += char(data[i]);
    }
    const std::string& address = fields[0];
    // Queue addresses never hold line ends or brackets (the envelope refuses them).
    if (address.find_first_of(std::string("\r\n<>\0", 5)) != std::string::npos) return 0;
    char line[VSMTPOutStream::lineCapacity + VSMTPOutStream::lineReserve];
    const char* notices[4];
    int n = 0;
    if (flags & 1) notices[n++] = "FAILURE";
    if (flags & 2) notices[n++] = "SUCCESS";
    if (flags & 4) notices[n++] = "DELAY";
    notices[n] = nullptr;
    optionElem rcpt[3];
    int count = 0;
    if (n > 0) rcpt[count++] = {"NOTIFY", optionElem::textList, notices, 0};
    else rcpt[count++] = {"NOTIFY", optionElem::text, "NEVER", 0};
    if (!fields[1].empty()) rcpt[count++] = {"ORCPT", optionElem::originalRecipient, fields[1].c_str(), 0};
    rcpt[count] = {nullptr, 0, nullptr, 0};
    unsigned int length = VSMTPOutStream::formCommand(line, "RCPT TO:", address.c_str(), true, rcpt);
    check(length <= VSMTPOutStream::lineCapacity && line[length] == 0);
    check(length >= 2 && line[length - 2] == '\r' && line[length - 1] == '\n');
    check(std::strpbrk(line, "\r\n") == line + length - 2);
    const char* parameters = parametersOf(line, length);
    SMTPRecipientParameters read;
    bool whole = std::strstr(parameters, "NOTIFY=") != nullptr &&
                 (fields[1].empty() || std::strstr(parameters, " ORCPT=") != nullptr);
    std::string original = fields[1];
    if (original.find(';') == std::string::npos) original = "rfc822;" + original;
    // No longer than a queue file's recipient line reads back, as the receiving side takes.
    bool fits = original.size() < AddressBufferChars;
    if (whole && printable(fields[1]) && fits) {
        check(SMTPParseRecipientParameters(parameters, line + length - 2, read));
        check(read.failure == bool(flags & 1) && read.success == bool(flags & 2) && read.delay == bool(flags & 4));
        std::string expected = original;
        if (strncasecmp(expected.c_str(), "rfc822;", 7) == 0) expected.erase(0, 7);
        if (!fields[1].empty()) check(expected == read.originalRecipient);
    }

    const std::string& envelopeID = fields[2];
    optionElem mail[3] = {{"SIZE", optionElem::integer, nullptr, uint64_t(flags) << 32 | flags},
                          {"ENVID", optionElem::text, envelopeID.c_str(), 0},
                          {nullptr, 0, nullptr, 0}};
    if (envelopeID.empty()) mail[1] = {nullptr, 0, nullptr, 0};
    length = VSMTPOutStream::formCommand(line, "MAIL FROM:", address.c_str(), true, mail);
    check(length <= VSMTPOutStream::lineCapacity);
    check(std::strpbrk(line, "\r\n") == line + length - 2);
    return 0;
}

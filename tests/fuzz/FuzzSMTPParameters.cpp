// Fuzzes the ESMTP parameter parsers and the xtext coding: a decoded value holds only bytes
// 0x21-0x7E (nothing that could start another envelope line), encoding any bytes and decoding
// again gives them back exactly when they are all printable, and a value that decodes
// re-encodes to a text that decodes to the same value. Input: a selector byte, then the text.

// system
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// foundation
#include "foundation/ZTObject.h"

// transfer
#include "transfer/VSMTPParameters.h"

namespace {

void check(bool condition)
{
    if (!condition) std::abort();
}

bool printable(const char* text)
{
    for (; *text != 0; text++) {
        unsigned char c = static_cast<unsigned char>(*text);
        if (c < 0x21 || c > 0x7E) return false;
    }
    return true;
}

void roundTrip(const std::string& bytes)
{
    char encoded[3 * 300 + 1];
    if (bytes.size() > 300) return;
    unsigned int n = SMTPEncodeXText(bytes.data(), unsigned(bytes.size()), encoded, sizeof encoded);
    check(n > 0 || bytes.empty());
    char decoded[301];
    const char* end = nullptr;
    bool ok = readHexEncoded(encoded, encoded + n, decoded, sizeof decoded, &end);
    bool allPrintable = bytes.find_first_of(std::string("\0", 1)) == std::string::npos &&
                        printable(bytes.c_str());
    check(ok == allPrintable);
    if (ok) {
        check(end == encoded + n);
        check(bytes == decoded);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ZBAutoreleasePool pool;
    if (size == 0) return 0;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const char* begin = text.data();
    const char* limit = begin + text.size();
    switch (data[0] % 3) {
    case 0: {
        SMTPMailParameters mail;
        if (SMTPParseMailParameters(begin, limit, mail)) {
            check(printable(mail.envelopeID) && printable(mail.auth));
            check(std::strlen(mail.envelopeID) < sizeof mail.envelopeID);
            check(mail.returnOption >= -1 && mail.returnOption <= 1);
        }
        break;
    }
    case 1: {
        SMTPRecipientParameters recipient;
        if (SMTPParseRecipientParameters(begin, limit, recipient)) {
            check(printable(recipient.originalRecipient));
        }
        break;
    }
    default: {
        roundTrip(text);
        char decoded[255];
        const char* end = nullptr;
        if (readHexEncoded(begin, limit, decoded, sizeof decoded, &end)) {
            check(printable(decoded));
            check(end >= begin && end <= limit);
            roundTrip(decoded);
        }
        break;
    }
    }
    return 0;
}

// Fuzzes the ESMTP parameter parsers and the xtext coding: a decoded value holds only bytes
// 0x21-0x7E (nothing that could start another envelope line; an original recipient also
// blanks between quotes, and reads back whole), encoding any bytes and decoding
// again gives them back exactly when they are all printable, and a value that decodes
// re-encodes to a text that decodes to the same value. Input: a selector byte, then the text.

// system
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// foundation
#include "foundation/ZTObject.h"

// mailformats
#include "mailformats/RFC822Parser.h"

// transfer
#include "transfer/VSMTPParameters.h"

// tests
#include "tests/fuzz/FuzzCheck.h"

namespace {

bool isPrintable(char c)
{
    return static_cast<unsigned char>(c) >= 0x21 && static_cast<unsigned char>(c) <= 0x7E;
}

bool printable(const char* text)
{
    for (; *text != 0; text++)
        if (!isPrintable(*text)) return false;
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
            // A blank may stand inside quotes; the envelope reader must read the value whole.
            const char* original = recipient.originalRecipient;
            const char* stop = original + std::strlen(original);
            for (const char* c = original; c < stop; c++) check(*c == ' ' || isPrintable(*c));
            AddressBuffer reread;
            const char* cursor = original;
            check(*original == 0 || (ReadAddressString(cursor, stop, reread, " ", false) && cursor == stop));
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

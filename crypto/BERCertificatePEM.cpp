// PEM text: one Base64 block between BEGIN and END lines, 64 characters a line.

// system
#include <cstring>
#include <string_view>

// foundation
#include "foundation/ZTObject.h"

// mailformats
#include "mailformats/MailUtils.h"
#include "mailformats/Utils.h"

// this folder
#include "crypto/BERCertificate.h"
#include "crypto/CRYWipe.h"

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Matches prefix + label + "-----" at text (any case); the length matched or 0.
unsigned int matchMarker(const char* text, unsigned int length, const char* prefix, const char* label)
{
    unsigned int p = (unsigned int)std::strlen(prefix), l = (unsigned int)std::strlen(label);
    unsigned int total = p + l + 5;
    if (length < total) return 0;
    if (!CmpStringsNoCase(text, prefix, p) || !CmpStringsNoCase(text + p, label, l) ||
        std::memcmp(text + p + l, "-----", 5) != 0)
        return 0;
    return total;
}

}  // namespace

ZTMutableData* BERCertificate::dataToPEM(const ZBData& data, const char* label)
{
    // Sized for the whole text at once: a buffer that grew would give the old one back with
    // (for a private key) key bytes in it.
    unsigned int labelLength = label != nullptr ? unsigned(std::strlen(label)) : 0;
    auto* out = new ZTMutableData(2 * labelLength + 40 + (data.length() / 48 + 1) * 66, plainObject);
    if (label != nullptr) {
        out->appendCString("-----BEGIN ");
        out->appendCString(label);
        out->appendCString("-----\n");
    }
    const char* bytes = data.bytes();
    unsigned int left = data.length();
    char line[65];
    while (left > 0) {
        unsigned int slice = left < 48 ? left : 48;
        unsigned int n = EncodeBase64(bytes, slice, line, sizeof line);
        out->appendBytes(line, n);
        out->appendSymbol('\n');
        bytes += slice;
        left -= slice;
    }
    CRYWipe(line, sizeof line);
    if (label != nullptr) {
        out->appendCString("-----END ");
        out->appendCString(label);
        out->appendCString("-----\n");
    }
    return out;
}

ZTData* BERCertificate::PEMToData(const char* text, unsigned int length, const char* label)
{
    if (text == nullptr || label == nullptr) return nullptr;
    const char* end = text + length;
    while (text < end && isSpace(*text)) ++text;
    if (text == end) return nullptr;
    unsigned int matched = matchMarker(text, (unsigned int)(end - text), "-----BEGIN ", label);
    if (matched == 0) return nullptr;
    text += matched;
    while (text < end && isSpace(*text)) ++text;
    while (end > text && isSpace(end[-1])) --end;

    unsigned int endMarker = 9 + (unsigned int)std::strlen(label) + 5;
    if ((unsigned int)(end - text) < endMarker) return nullptr;
    if (matchMarker(end - endMarker, endMarker, "-----END ", label) != endMarker) return nullptr;
    end -= endMarker;
    while (end > text && isSpace(end[-1])) --end;

    unsigned int bodyLength = (unsigned int)(end - text);
    // A marker inside means several blocks (a chain): the decoder would stop at the first
    // block's padding and take that block alone, or run on into the next one without it.
    if (std::string_view(text, bodyLength).find("-----") != std::string_view::npos) return nullptr;
    unsigned int capacity = (bodyLength + 3) / 4 * 3;
    char* block = static_cast<char*>(ZTAlloc(capacity > 0 ? capacity : 1));
    unsigned int decoded = DecodeBase64(text, bodyLength, block, capacity);
    return new ZTData(block, decoded, plainObject, adoptBytes);
}

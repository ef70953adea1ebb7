// Charset tables and the UTF-8 conversions. The reverse pages are built once at start-up and
// then only read, so the conversions run without a lock.

// system
#include <cstdint>
#include <cstdlib>
#include <cstring>

// foundation
#include "foundation/ZTData.h"

// this folder
#include "mailformats/UTF8CharsetTables.h"
#include "mailformats/UTF8Converter.h"

// The order matters: KnownCharsetsInformal runs parallel to this table and TwoByteCharsets picks
// entries by index, so an insertion here has to be carried over to both.
const char* const KnownCharsets[26] = {
    "us-ascii", "ISO-8859-1", "windows-1252", "ISO-2022-JP", "KOI8-R", "ISO-8859-5",
    "windows-1251", "cp866", "ISO-8859-2", "windows-1250", "ISO-8859-7", "windows-1253",
    "ISO-8859-8", "windows-1255", "ISO-8859-9", "windows-1254", "ISO-8859-4", "windows-1257",
    "Big5", "EUC-TW", "ISO-2022-KR", "EUC-KR", "ISO-8859-6", "windows-1256", "utf-8", nullptr};

const char* const KnownCharsetsInformal[26] = {
    "us-ascii", "Western European (ISO)", "Western European (Windows)", "Japanese(ISO)",
    "Cyrillic (KOI)", "Cyrillic (ISO)", "Cyrillic (Windows)", "Cyrillic (Alt-DOS)",
    "Central European (ISO)", "Central European (Windows)", "Greek (ISO)", "Greek (Windows)",
    "Hebrew (ISO)", "Hebrew (Windows)", "Turkish (ISO)", "Turkish (Windows)", "Baltic (ISO)",
    "Baltic (Windows)", "Chinese (Big5)", "Chinese (EUC)", "Korean (ISO)", "Korean (EUC)",
    "Arabic (ISO)", "Arabic (Windows)", "Unicode (UTF8)", nullptr};

// Reuses the pointers of KnownCharsets instead of repeating the names, so that comparison by
// identity also holds for entries found here.
const char* const TwoByteCharsets[6] = {KnownCharsets[3], KnownCharsets[20], KnownCharsets[18],
                                        KnownCharsets[19], KnownCharsets[21], nullptr};

namespace {

// reversePages[record][high byte]: 256 charset bytes indexed by the low byte, 0 for none.
unsigned char* reversePages[UTF8CharsetTableCount][256];

// The position of each character is its 6-bit value; modifiedBase64Value() is the inverse and must
// stay in step with it.
constexpr char modifiedBase64[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// Folds by byte value and not by locale, so a charset name compares the same way whatever locale
// the process runs in.
char foldCase(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c;
}

// The loop ends when either name does, and the last comparison then tells equal names from a
// prefix: "cp86" against "cp866" compares NUL with "6" and fails.
bool sameNameNoCase(const char* a, const char* b)
{
    for (; *a && *b; ++a, ++b)
        if (foldCase(*a) != foldCase(*b))
            return false;
    return *a == *b;
}

// The result indexes both UTF8CharsetTables and reversePages, which share one record order. It is
// -1 for a null name or one without a table, and callers test for that before indexing.
int findRecord(const char* charset)
{
    if (charset == nullptr)
        return -1;
    for (int i = 0; i < UTF8CharsetTableCount; ++i)
        if (sameNameNoCase(UTF8CharsetTables[i].name, charset))
            return i;
    return -1;
}

// Writes the UTF-8 form of a code point at p; returns the new position.
unsigned char* putUTF8(unsigned char* p, uint32_t c)
{
    if (c < 0x80) {
        *p++ = (unsigned char)c;
    } else if (c < 0x800) {
        *p++ = (unsigned char)(0xC0 | (c >> 6));
        *p++ = (unsigned char)(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *p++ = (unsigned char)(0xE0 | (c >> 12));
        *p++ = (unsigned char)(0x80 | ((c >> 6) & 0x3F));
        *p++ = (unsigned char)(0x80 | (c & 0x3F));
    } else {
        *p++ = (unsigned char)(0xF0 | (c >> 18));
        *p++ = (unsigned char)(0x80 | ((c >> 12) & 0x3F));
        *p++ = (unsigned char)(0x80 | ((c >> 6) & 0x3F));
        *p++ = (unsigned char)(0x80 | (c & 0x3F));
    }
    return p;
}

void appendUTF8(ZBMutableData& out, uint32_t c)
{
    unsigned char bytes[4];
    unsigned char* end = putUTF8(bytes, c);
    out.appendBytes(bytes, unsigned(end - bytes));
}

// Reads one UTF-8 character of at least two bytes (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF). Returns the bytes consumed; *c is the code point, or
// ~0 for an invalid sequence, in which case the lead byte and the continuation bytes that were
// still plausible are consumed (so one bad sequence gives one replacement).
unsigned readUTF8(const unsigned char* p, const unsigned char* end, uint32_t* c)
{
    unsigned char lead = p[0];
    unsigned need;
    uint32_t value;
    // Only the second byte can reveal an overlong form, a surrogate or a value above U+10FFFF, so
    // narrowing its range for E0, ED, F0 and F4 is enough; later bytes take the full range.
    unsigned char low = 0x80, high = 0xBF; // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        value = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        value = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        *c = ~uint32_t(0);
        // Stray continuation bytes, C0 and C1 (which could only start overlong forms) and leads
        // from F5 up end here.
        return 1;
    }
    unsigned used = 1;
    for (unsigned i = 0; i < need; ++i) {
        if (p + used >= end) {
            *c = ~uint32_t(0);
            return used;
        }
        unsigned char b = p[used];
        bool ok = (i == 0) ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
        if (!ok) {
            *c = ~uint32_t(0);
            // The offending byte is not consumed, as it may start a character of its own: in E2 82
            // 41 two bytes are used up and 41 is read next as "A".
            return used;
        }
        value = (value << 6) | (b & 0x3F);
        ++used;
    }
    *c = value;
    return used;
}

} // namespace

bool UTF8Converter::isValid(const char* text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* end = p + std::strlen(text);
    while (p < end) {
        // ASCII is stepped over here because readUTF8() would report it as an invalid lead byte.
        if (*p < 0x80) {
            p++;
            continue;
        }
        uint32_t c = 0;
        p += readUTF8(p, end, &c);
        if (c == ~uint32_t(0)) return false;
    }
    return true;
}

void UTF8Converter::appendCodePoint(std::string& out, uint32_t code)
{
    unsigned char bytes[4];
    const unsigned char* end = putUTF8(bytes, code);
    out.append(reinterpret_cast<const char*>(bytes), std::size_t(end - bytes));
}

// Inverts each forward table into pages by the high byte of the code point, allocating only the
// pages a charset touches. A second call finds the pages in place and writes the same bytes again.
void UTF8Converter::init()
{
    for (int r = 0; r < UTF8CharsetTableCount; ++r) {
        const unsigned short* table = UTF8CharsetTables[r].codePoints;
        for (unsigned b = 0x80; b < 0x100; ++b) {
            unsigned c = table[b - 0x80];
            unsigned char*& page = reversePages[r][c >> 8];
            if (page == nullptr)
                page = static_cast<unsigned char*>(std::calloc(256, 1));
            // When two bytes of a charset share a code point, the higher byte wins. Stored values
            // are 0x80 or more, so 0 is free to mean "no mapping".
            page[c & 0xFF] = (unsigned char)b;
        }
    }
}

// Resetting each pointer lets init() build the pages anew. Without pages decode() turns every
// non-ASCII character into "?", while encode() goes on working, since it reads only the forward
// tables.
void UTF8Converter::retire()
{
    for (auto& record : reversePages)
        for (auto& page : record) {
            std::free(page);
            page = nullptr;
        }
}

bool UTF8Converter::hasTable(const char* charset)
{
    return findRecord(charset) >= 0;
}

void UTF8Converter::encode(const ZBData& in, const char* charset, ZBMutableData& out)
{
    int record = findRecord(charset);
    const unsigned short* table = record >= 0 ? UTF8CharsetTables[record].codePoints : nullptr;
    const unsigned char* p = in.bytesUnsigned();
    unsigned n = in.length();
    out.setLength(0);
    // Three bytes for each input byte is the upper bound, because a table entry has 16 bits and so
    // never needs the four-byte form. The last setLength() cuts the buffer to what was written.
    out.setLength(n * 3);
    unsigned char* start = reinterpret_cast<unsigned char*>(out.mutableBytes());
    unsigned char* w = start;
    for (unsigned i = 0; i < n; ++i) {
        unsigned char b = p[i];
        if (b < 0x80)
            *w++ = b;
        else if (table == nullptr)
            *w++ = '?';
        else
            w = putUTF8(w, table[b - 0x80]);
    }
    out.setLength(unsigned(w - start));
}

bool UTF8Converter::decode(const ZBData& in, const char* charset, ZBMutableData& out)
{
    int record = findRecord(charset);
    const unsigned char* p = in.bytesUnsigned();
    const unsigned char* end = p + in.length();
    bool complete = true;
    out.setLength(0);
    while (p < end) {
        if (*p < 0x80) {
            out.appendSymbol(char(*p++));
            continue;
        }
        uint32_t c;
        p += readUTF8(p, end, &c);
        unsigned char mapped = 0;
        // The limit keeps the page index below 256, and it also turns away the ~0 that marks an
        // invalid sequence, so both cases end as "?" below.
        if (record >= 0 && c <= 0xFFFF) {
            const unsigned char* page = reversePages[record][c >> 8];
            if (page != nullptr)
                mapped = page[c & 0xFF];
        }
        // One "?" stands for a whole character or one bad sequence, not for each of its bytes.
        if (mapped == 0) {
            mapped = '?';
            complete = false;
        }
        out.appendSymbol(char(mapped));
    }
    return complete;
}

namespace {

int modifiedBase64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == ',')
        return 63;
    return -1;
}

// Decodes the Base64 text of one section (between "&" and "-") into `out` as UTF-8. Returns
// false, leaving `out` as it was, when the section is not valid modified UTF-7 (RFC 3501).
bool decodeSection(const char* p, const char* end, ZBMutableData& out)
{
    // Units are appended as they are decoded, so this length is what a failure found later rolls
    // back to.
    unsigned keep = out.length();
    uint32_t bits = 0;
    int nBits = 0;
    uint32_t highSurrogate = 0;
    for (; p < end; ++p) {
        int v = modifiedBase64Value(*p);
        if (v < 0)
            break;
        // At most 15 bits are waiting here, so the sum never exceeds 21 bits. For "AOk" the values
        // 0, 14 and 36 make 18 bits: the upper 16 are 0x00E9, and two zero bits remain.
        bits = (bits << 6) | unsigned(v);
        nBits += 6;
        if (nBits < 16)
            continue;
        nBits -= 16;
        uint32_t unit = (bits >> nBits) & 0xFFFF;
        bits &= (1u << nBits) - 1;
        if (highSurrogate != 0) {
            // Every break in this loop leaves p before end, and the test after the loop takes that
            // as the sign of failure.
            if (unit < 0xDC00 || unit > 0xDFFF)
                break;
            // For example, D83D followed by DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
            appendUTF8(out, 0x10000 + ((highSurrogate - 0xD800) << 10) + (unit - 0xDC00));
            highSurrogate = 0;
        } else if (unit >= 0xD800 && unit <= 0xDBFF) {
            highSurrogate = unit;
        } else if (unit == 0 || (unit >= 0x20 && unit <= 0x7E) || (unit >= 0xDC00 && unit <= 0xDFFF)) {
            // Printable ASCII must stand for itself in a name; accepting it encoded would give one
            // mailbox several spellings. NUL would end the name early, and a low surrogate means
            // nothing without its high one.
            break;
        } else {
            appendUTF8(out, unit);
        }
    }
    // Valid only when every byte was used, no surrogate is left open, and the leftover bits
    // are fewer than one Base64 character and all zero.
    if (p != end || highSurrogate != 0 || nBits >= 6 || bits != 0 || out.length() == keep) {
        out.setLength(keep);
        return false;
    }
    return true;
}

// Writes the units as one bit stream, high bits first, without "=" padding. At most four bits
// carry over between units, so 32 bits are ample.
void appendModifiedBase64(ZBMutableData& out, const uint16_t* units, unsigned n)
{
    uint32_t bits = 0;
    int nBits = 0;
    for (unsigned i = 0; i < n; ++i) {
        bits = (bits << 16) | units[i];
        nBits += 16;
        while (nBits >= 6) {
            nBits -= 6;
            out.appendSymbol(modifiedBase64[(bits >> nBits) & 0x3F]);
        }
        bits &= (1u << nBits) - 1;
    }
    // The leftover bits are filled up with zeros on the right, as decodeSection() demands: 0x00E9
    // leaves 1001, which becomes 100100, or "k", and completes "AOk".
    if (nBits > 0)
        out.appendSymbol(modifiedBase64[(bits << (6 - nBits)) & 0x3F]);
}

} // namespace

bool UTF8Converter::mailboxNameToUTF8(const char* name, ZBMutableData& out)
{
    out.setLength(0);
    if (name == nullptr)
        return false;
    bool encoded = false;
    const char* p = name;
    while (*p) {
        if (*p != '&') {
            out.appendSymbol(*p++);
            continue;
        }
        // "&-" is the escape for a plain "&" and does not count as an encoded section, so the
        // result can still be false.
        if (p[1] == '-') {
            out.appendSymbol('&');
            p += 2;
            continue;
        }
        const char* start = p + 1;
        // "-" is not in the Base64 alphabet, so the first one after "&" must close the section.
        const char* dash = std::strchr(start, '-');
        if (dash != nullptr && decodeSection(start, dash, out)) {
            encoded = true;
            p = dash + 1;
            continue;
        }
        // Not valid: keep the text as it stands, so that it names no other mailbox.
        const char* stop = dash != nullptr ? dash + 1 : start + std::strlen(start);
        // The copy includes the "&" and the closing dash, or runs to the end of the name when
        // there is none; scanning resumes behind it.
        out.appendBytes(p, unsigned(stop - p));
        p = stop;
    }
    return encoded;
}

// A null name gives an empty result and true. Otherwise each run of characters outside printable
// ASCII becomes one section, so a lone U+00E9 comes out as "&AOk-".
bool UTF8Converter::UTF8ToMailboxName(const char* name, ZBMutableData& out)
{
    out.setLength(0);
    if (name == nullptr)
        return true;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(name);
    const unsigned char* end = p + std::strlen(name);
    uint16_t units[64];
    // Printable ASCII stands for itself; control characters are encoded like any other.
    auto printable = [](unsigned char c) { return c >= 0x20 && c <= 0x7E; };
    while (p < end) {
        if (printable(*p)) {
            if (*p == '&')
                out.appendCString("&-");
            else
                out.appendSymbol(char(*p));
            ++p;
            continue;
        }
        out.appendSymbol('&');
        unsigned n = 0;
        while (p < end && !printable(*p)) {
            uint32_t c = *p;
            if (c < 0x80)
                ++p;
            else
                p += readUTF8(p, end, &c);
            if (c == ~uint32_t(0)) {
                // Whatever was already converted is dropped first, so the marker is followed by
                // the whole original name.
                out.setLength(0);
                out.appendCString("-BAD-");
                out.appendCString(name);
                return false;
            }
            if (c >= 0x10000) {
                // A code point above U+FFFF takes two units; U+1F600 becomes D83D and DE00.
                units[n++] = uint16_t(0xD800 + ((c - 0x10000) >> 10));
                units[n++] = uint16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
            } else {
                units[n++] = uint16_t(c);
            }
            // Flush whole groups of three units (eight characters) to keep the buffer small.
            if (n >= 60) {
                appendModifiedBase64(out, units, 60);
                n -= 60;
                std::memmove(units, units + 60, n * sizeof units[0]);
            }
        }
        appendModifiedBase64(out, units, n);
        out.appendSymbol('-');
    }
    return true;
}

// A null text gives an empty string. The charset is decided for the text as a whole: one invalid
// sequence makes every byte of it be read as windows-1252.
std::string StoredTextAsUTF8(const char* text)
{
    if (text == nullptr) return std::string();
    if (UTF8Converter::isValid(text)) return text;
    ZBMutableData in, out;
    in.appendCString(text);
    UTF8Converter::encode(in, "windows-1252", out);
    return std::string(out.bytes(), out.length());
}

// Only the byte at the cut is examined, then those before it while they are continuation bytes. In
// 61 C3 A9 a cut at 2 moves back to 1; a cut at or past the end stays unchanged.
std::size_t UTF8CharacterCut(const std::string& text, std::size_t at)
{
    while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) at--;
    return at;
}

// Finds the last lead byte, works out from it how long its character should be, and tries the cut
// in place, undoing it when the rest does not look like UTF-8.
void DropCutUTF8Character(char* text)
{
    std::size_t length = std::strlen(text);
    // Ends up one past the supposed lead byte. Three steps back are enough, since no character has
    // more than three continuation bytes.
    std::size_t lead = length;
    while (lead > 0 && length - lead < 3 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) lead--;
    if (lead == 0) return;
    const unsigned char first = static_cast<unsigned char>(text[lead - 1]);
    const std::size_t needed = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
    // The last character is complete, or the byte is no lead byte at all (needed is 1), so nothing
    // was cut.
    if (needed <= length - (lead - 1)) return;
    const char kept = text[lead - 1];
    text[lead - 1] = 0;
    bool wide = false;
    for (const char* p = text; *p != 0; p++) wide = wide || static_cast<unsigned char>(*p) >= 0x80;
    // C3 A9 E2 82 loses its last two bytes, because C3 A9 before them is valid and not ASCII.
    // After "caf" a single E9 is put back: pure ASCII before it gives no evidence of UTF-8.
    if (!wide || !UTF8Converter::isValid(text)) text[lead - 1] = kept;
}

void DropCutUTF8CharacterIfFull(char* text, std::size_t size)
{
    // A text that fills the buffer exactly cannot be told from one that was cut, so both are
    // examined; a complete last character is kept either way.
    if (size > 0 && std::strlen(text) + 1 == size) DropCutUTF8Character(text);
}

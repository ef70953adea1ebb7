// Base64, quoted-printable, RFC 2047 words, APOP and CRAM-MD5.

// system
#include <cctype>
#include <cstring>
#include <strings.h>

// foundation
#include "foundation/ZTStringConv.h"

// this folder
#include "mailformats/MD5.h"
#include "mailformats/MailUtils.h"
#include "mailformats/VMIME.h"

// Converts bytes to and from the text forms mail uses, and builds folded header fields. The Base64
// functions share two tables: this alphabet for writing, and its inverse, computed at compile
// time, for reading and checking. Both quoted-printable decoders run through decodeQP, and the
// functions that measure whole groups and escapes step by the same rules as the decoders. For
// headers, AppendEncodedWords works out byte budgets, CodedPieces cuts the text to fit them, and
// AppendFoldedField places the pieces on lines. No state is kept between calls, so a caller
// working in pieces carries its own position.
const char Base64EncodeTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

namespace {

// Inverts the alphabet: every entry starts as Base64Skip, then the 64 letters get their positions
// and "=" gets Base64Stop, so the order of these steps matters.
constexpr auto makeDecodeTable()
{
    struct Table {
        unsigned char values[256];
    } table{};
    for (int i = 0; i < 256; ++i) table.values[i] = Base64Skip;
    for (int i = 0; i < 64; ++i)
        table.values[(unsigned char)"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i]] =
            (unsigned char)i;
    table.values[(unsigned char)'='] = Base64Stop;
    return table;
}

constexpr auto decodeTable = makeDecodeTable();

// Writes 32 digits and a NUL, so output must have room for 33 bytes.
void hexDigest(const unsigned char digest[16], char* output)
{
    *ZTPutHexBytesIntoBuffer(digest, 16, output) = 0;
}

// Copies plain bytes and resolves what follows each "=". A pass of the loop writes at most one
// byte and reads at least one, so the output never outgrows the input. With header set only a bare
// "_" becomes a space; "=5F" takes the escape path and stays an underscore.
unsigned int decodeQP(const char* input, unsigned int length, char* output, unsigned int capacity,
                      bool header)
{
    unsigned int n = 0;
    for (unsigned int i = 0; i < length && n < capacity;) {
        char c = input[i++];
        if (c != '=') {
            output[n++] = header && c == '_' ? ' ' : c;
            continue;
        }
        // Both soft break forms are tested before the escape, which would otherwise take the line
        // end for two digits. A break writes nothing, so the two lines join.
        if (i < length && input[i] == '\n') { // soft line break
            ++i;
            continue;
        }
        if (i + 1 < length && input[i] == '\r' && input[i + 1] == '\n') {
            i += 2;
            continue;
        }
        if (i + 1 >= length) { // "=" at the end, or with one byte after it
            output[n++] = '=';
            break;
        }
        // A byte that is no hexadecimal digit counts as -1 (all bits set).
        int high = ZTHexDigit(input[i]);
        int low = ZTHexDigit(input[i + 1]);
        // "=41" gives 4 and 1, so 0x41, the letter A.
        output[n++] = char((high << 4) | low);
        i += 2;
    }
    return n;
}

} // namespace

// Spreads the computed values into the plain array the header declares: 32 rows of 8 make the 256
// entries. The initializers are constant expressions, so the table is ready before any code runs.
const unsigned char Base64DecodeTable[256] = {
#define ROW(r)                                                                                   \
    decodeTable.values[r + 0], decodeTable.values[r + 1], decodeTable.values[r + 2],             \
        decodeTable.values[r + 3], decodeTable.values[r + 4], decodeTable.values[r + 5],         \
        decodeTable.values[r + 6], decodeTable.values[r + 7]
    ROW(0),   ROW(8),   ROW(16),  ROW(24),  ROW(32),  ROW(40),  ROW(48),  ROW(56),
    ROW(64),  ROW(72),  ROW(80),  ROW(88),  ROW(96),  ROW(104), ROW(112), ROW(120),
    ROW(128), ROW(136), ROW(144), ROW(152), ROW(160), ROW(168), ROW(176), ROW(184),
    ROW(192), ROW(200), ROW(208), ROW(216), ROW(224), ROW(232), ROW(240), ROW(248),
#undef ROW
};

// Packs three bytes into 24 bits and writes them as four 6-bit values. "Ma" gives 0x4D6100, so 19,
// 22 and 4, and with padding "TWE=". When encoding in pieces, each piece but the last must be a
// multiple of three bytes long, or padding lands in the middle of the text.
unsigned int EncodeBase64(const void* input, unsigned int length, char* output,
                          unsigned int capacity)
{
    const unsigned char* in = static_cast<const unsigned char*>(input);
    unsigned int n = 0;
    for (unsigned int i = 0; i < length && n + 4 <= capacity; i += 3) {
        unsigned int rest = length - i;
        unsigned int bits = unsigned(in[i]) << 16;
        if (rest > 1) bits |= unsigned(in[i + 1]) << 8;
        if (rest > 2) bits |= in[i + 2];
        output[n++] = Base64EncodeTable[(bits >> 18) & 63];
        output[n++] = Base64EncodeTable[(bits >> 12) & 63];
        output[n++] = rest > 1 ? Base64EncodeTable[(bits >> 6) & 63] : '=';
        output[n++] = rest > 2 ? Base64EncodeTable[bits & 63] : '=';
    }
    return n;
}

// group is the place of the current character in its group of four, and previous holds the
// character before it, whose low bits are still to be used. "TWE=" goes 19, 22, 4: 19 << 2 is
// 0x4C, 22 >> 4 makes it 0x4D, and the low bits of 22 with 4 >> 2 give 0x61, so "Ma".
unsigned int DecodeBase64(const char* input, unsigned int length, char* output,
                          unsigned int capacity)
{
    unsigned int n = 0;
    unsigned int group = 0;
    unsigned int previous = 0;
    for (unsigned int i = 0; i < length; ++i) {
        unsigned int value = Base64DecodeTable[(unsigned char)input[i]];
        // A skipped byte leaves group and previous alone, so a line break may fall inside a group.
        if (value == Base64Skip) continue;
        if (value == Base64Stop) break;
        switch (group) {
        case 0: // the top 6 bits of a byte, counted at once
            if (n >= capacity) return n;
            output[n++] = char(value << 2);
            break;
        case 1:
            // Fills the low two bits of the byte that case 0 has already counted, so no capacity
            // check is needed here.
            output[n - 1] = char(output[n - 1] | (value >> 4));
            break;
        case 2:
            if (n >= capacity) return n;
            output[n++] = char(((previous & 15) << 4) | (value >> 2));
            break;
        case 3:
            if (n >= capacity) return n;
            output[n++] = char(((previous & 3) << 6) | value);
            break;
        }
        previous = value;
        group = (group + 1) & 3;
    }
    return n;
}

bool IsBase64Text(const char* text, unsigned int length)
{
    while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\t')) length--;
    // The lone "=" must be accepted here, since the padding rule below would refuse it.
    if (length == 1 && text[0] == '=') return true;
    unsigned int data = 0, padding = 0;
    for (unsigned int i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '=') {
            padding++;
            continue;
        }
        // Once padding has begun no data may follow.
        if (padding > 0 || Base64DecodeTable[c] >= Base64Stop) return false;
        data++;
    }
    // "TQ==" passes, as does "TQ" without padding, but "TQ=" has three characters and fails.
    if (padding > 2 || (padding > 0 && (data + padding) % 4 != 0)) return false;
    // One character over a whole group carries only 6 bits, less than a byte. An empty text
    // passes.
    return data % 4 != 1;
}

unsigned int DecodeQuotedPrintable(const char* input, unsigned int length, char* output,
                                   unsigned int capacity)
{
    return decodeQP(input, length, output, capacity, false);
}

// For "TWFu", a line break and "TW" the result is 4: the break and the two letters wait for the
// next piece. The result is 0 while no group is complete, and the caller then needs more input
// before it can go on.
unsigned int Base64WholeGroups(const char* input, unsigned int length, bool& ended)
{
    ended = false;
    unsigned int whole = 0, group = 0;
    for (unsigned int i = 0; i < length; ++i) {
        unsigned int value = Base64DecodeTable[(unsigned char)input[i]];
        if (value == Base64Skip) continue;
        if (value == Base64Stop) {
            ended = true;
            // Counts the "=" itself as used. What follows it is not part of the encoded text,
            // since DecodeBase64 stops there too.
            return i + 1;
        }
        group = (group + 1) & 3;
        if (group == 0) whole = i + 1;
    }
    return whole;
}

// Returns length when nothing is cut. "ab=4" gives 2, leaving "=4" to be joined with the bytes
// that come next.
unsigned int QuotedPrintableWholeEscapes(const char* input, unsigned int length)
{
    // Steps as decodeQP does: "=" LF is two bytes, "=" CR LF and "=XX" three.
    for (unsigned int i = 0; i < length;) {
        if (input[i] != '=') {
            ++i;
        } else if (i + 1 < length && input[i + 1] == '\n') {
            i += 2;
        } else if (i + 2 < length) {
            i += 3;
        } else {
            return i;
        }
    }
    return length;
}

unsigned int DecodeQuotedPrintableHeader(const char* input, unsigned int length, char* output,
                                         unsigned int capacity)
{
    return decodeQP(input, length, output, capacity, true);
}

// Can be called again for the rest: the next input starts at the old length minus the new
// *remaining. An escape is written whole or not at all, so "a==" into 4 bytes gives "a=3D" and
// leaves 1.
unsigned int EncodeQuotedPrintable(const void* input, unsigned int* remaining, char* output,
                                   unsigned int capacity)
{
    const unsigned char* in = static_cast<const unsigned char*>(input);
    const unsigned int length = *remaining;
    unsigned int n = 0;
    unsigned int i = 0;
    for (; i < length; ++i) {
        unsigned char c = in[i];
        bool plain = c == ' ' || c == '\t' || (c >= 32 && c < 128 && c != '=');
        if (plain) {
            if (n + 1 > capacity) break;
            output[n++] = char(c);
        } else {
            if (n + 3 > capacity) break;
            output[n++] = '=';
            output[n++] = ZTHexDigitsUpperCase[c >> 4];
            output[n++] = ZTHexDigitsUpperCase[c & 15];
        }
    }
    *remaining = length - i;
    return n;
}

// Each source line is encoded with its own column count. A soft break goes in before a character
// that would pass the room, so an escape is never split: after 74 columns an "=" needs 3 more, and
// the line is broken first.
std::string QuotedPrintableLines(std::string_view text)
{
    constexpr size_t room = 75;  // a soft break's "=" makes 76
    std::string out;
    ZTForEachLine(text, [&out](std::string_view line, std::string_view eol) {
        size_t column = 0;
        for (size_t at = 0; at < line.size(); at++) {
            const unsigned char b = static_cast<unsigned char>(line[at]);
            // A blank that ends the line would be dropped by a reader.
            const bool literal = (b >= 33 && b <= 126 && b != '=') || ((b == ' ' || b == '\t') && at + 1 < line.size());
            const size_t width = literal ? 1 : 3;
            if (column + width > room) {
                out += "=\n";
                column = 0;
            }
            if (literal) {
                out += char(b);
            } else {
                out += '=';
                out += ZTHexDigitsUpperCase[b >> 4];
                out += ZTHexDigitsUpperCase[b & 15];
            }
            column += width;
        }
        // A last line without a line end stays without one.
        if (!eol.empty()) out += '\n';
    });
    return out;
}

// The challenge must be hashed before the password; the other order gives a different digest that
// the server refuses.
bool MakeAPOPPassword(const char* password, const char* challenge, char* output)
{
    if (password == nullptr || challenge == nullptr) return false;
    MD5_CTX context;
    MD5Init(&context);
    MD5Update(&context, reinterpret_cast<const unsigned char*>(challenge),
              unsigned(std::strlen(challenge)));
    MD5Update(&context, reinterpret_cast<const unsigned char*>(password),
              unsigned(std::strlen(password)));
    unsigned char digest[16];
    MD5Final(digest, &context);
    hexDigest(digest, output);
    return true;
}

bool MakeCRAMPassword(const char* secret, const char* challenge, char* output)
{
    if (secret == nullptr || challenge == nullptr) return false;
    unsigned char key[64] = {};
    size_t secretLength = std::strlen(secret);
    // HMAC works on a 64-byte block: a longer secret is replaced by its MD5, a shorter one is
    // filled up with the zeros key starts with.
    if (secretLength > 64) MD5String(secret, unsigned(secretLength), key);
    else std::memcpy(key, secret, secretLength);

    unsigned char pad[64];
    unsigned char inner[16];
    MD5_CTX context;
    // The inner hash covers the key XOR 0x36 and the challenge; the outer one below covers the key
    // XOR 0x5C and the inner digest.
    for (int i = 0; i < 64; ++i) pad[i] = key[i] ^ 0x36;
    MD5Init(&context);
    MD5Update(&context, pad, 64);
    MD5Update(&context, reinterpret_cast<const unsigned char*>(challenge),
              unsigned(std::strlen(challenge)));
    MD5Final(inner, &context);

    unsigned char digest[16];
    for (int i = 0; i < 64; ++i) pad[i] = key[i] ^ 0x5C;
    MD5Init(&context);
    MD5Update(&context, pad, 64);
    MD5Update(&context, inner, 16);
    MD5Final(digest, &context);
    hexDigest(digest, output);
    // The key is a password.
    volatile unsigned char* wipe = key;
    // key is not read again, so ordinary stores could be optimized away; writing through a
    // volatile pointer keeps them.
    for (int i = 0; i < 64; ++i) wipe[i] = 0;
    return true;
}

namespace {

// Bytes of the character at text[i] that may not be split between two encoded words.
unsigned int CharacterLength(std::string_view text, size_t i, const char* charset)
{
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) return 1;
    // In utf-8 the loop adds continuation bytes (10xxxxxx), up to four bytes in all. In a charset
    // not recognized here every byte counts as a character.
    unsigned int n = 1;
    if (charset != nullptr && std::strcmp(charset, "utf-8") == 0) {
        while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80 && n < 4) n++;
    } else if (charset != nullptr && IsTwoByteCharset(charset) && i + 1 < text.size()) {
        n = 2;
    }
    return n;
}

}  // namespace

std::vector<std::string> CodedPieces(std::string_view text, const char* charset, size_t firstBudget, size_t budget,
                                     const std::function<std::string(std::string_view)>& code)
{
    std::vector<std::string> pieces;
    std::string piece;
    // The first budget holds until a piece has been stored, so a flush changes the limit for what
    // comes next.
    auto room = [&] { return pieces.empty() ? firstBudget : budget; };
    auto flush = [&] {
        if (piece.empty()) return;
        pieces.push_back(std::move(piece));
        piece.clear();
    };
    if (charset != nullptr && strcasecmp(charset, "ISO-2022-JP") == 0) {
        // Each piece is read on its own and must end in ASCII (RFC 1468): one cut while a set
        // is shifted in closes it, and the next designates that set again.
        const std::string close = code("\x1B(B");
        std::string shift;  // the designation in force, coded; empty in ASCII
        size_t width = 1;
        for (size_t i = 0; i < text.size();) {
            const bool escape = text[i] == '\x1B';
            // ESC $ ( sequences are four bytes long, the others are taken as three, and text goes
            // by the width of the set in force. The minimum keeps a truncated end within the text.
            const size_t n = std::min(escape ? (text.compare(i, 3, "\x1B$(") == 0 ? 4 : 3) : width, text.size() - i);
            const std::string_view unit = text.substr(i, n);
            const std::string coded = code(unit);
            const bool ascii = escape && (unit == "\x1B(B" || unit == "\x1B(J");
            // While a set stays shifted in, room for the closing escape is counted with every
            // unit, so the close always has its place when the piece is cut. A return to ASCII
            // needs none, being the close itself.
            const size_t need = coded.size() + (ascii || (!escape && shift.empty()) ? 0 : close.size());
            // A unit larger than the budget still goes into an empty piece, so the loop always
            // moves on.
            if (!piece.empty() && piece.size() + need > room()) {
                if (!shift.empty()) piece += close;
                flush();
                // An escape designates its own set, so only text needs the old designation
                // repeated.
                if (!escape) piece = shift;
            }
            // A new piece already starts in ASCII, so a return to ASCII at its beginning is left
            // out.
            if (!(ascii && piece.empty())) piece += coded;
            if (escape) {
                shift = ascii ? std::string() : coded;
                width = ascii || unit == "\x1B(I" ? 1 : 2;
            }
            i += n;
        }
        if (!shift.empty()) piece += close;
    } else {
        for (size_t i = 0; i < text.size();) {
            const size_t n = std::min<size_t>(CharacterLength(text, i, charset), text.size() - i);
            const std::string coded = code(text.substr(i, n));
            if (!piece.empty() && piece.size() + coded.size() > room()) flush();
            piece += coded;
            i += n;
        }
    }
    flush();
    return pieces;
}

// Text as RFC 2047 Q words of at most 75 bytes, each a piece of its own (the blanks between
// adjacent words are dropped by readers). phrase: the stricter set allowed in addresses.
void AppendEncodedWords(std::vector<std::string>& pieces, std::string_view text, const char* charset, bool phrase,
                        size_t firstWord, size_t reserve)
{
    static const char hex[] = "0123456789ABCDEF";
    const std::string open = std::string("=?") + charset + "?Q?";
    // A charset name too long for the reserve keeps room for a character or two, never wraps.
    const size_t budget = open.size() + 2 + reserve + 12 <= 75 ? 75 - reserve - open.size() - 2 : 12;
    // A first word too short for a character or two takes the whole budget.
    const size_t first = firstWord < 75 && firstWord >= reserve + open.size() + 2 + 12
                             ? firstWord - reserve - open.size() - 2
                             : budget;
    auto code = [phrase](std::string_view bytes) {
        std::string coded;
        for (const char b : bytes) {
            const unsigned char c = static_cast<unsigned char>(b);
            // strchr also finds the terminating NUL, so a zero byte looks plain here and is turned
            // away by the test below. "_" is in neither set, as it would be read back as a space.
            const bool plain = phrase ? (std::isalnum(c) && c < 0x80) || std::strchr("!*+-/", c) != nullptr
                                      : c > 32 && c < 127 && c != '=' && c != '?' && c != '_';
            if (c == ' ') {
                coded += '_';
            } else if (plain && c != 0) {
                coded += char(c);
            } else {
                coded += '=';
                coded += hex[c >> 4];
                coded += hex[c & 15];
            }
        }
        return coded;
    };
    for (const std::string& word : CodedPieces(text, charset, first, budget, code)) pieces.push_back(open + word + "?=");
}

// The 2 is for the colon and the blank: "Subject" leaves 67.
size_t FirstWordRoom(const char* name) { return encodedWordLineLength - std::strlen(name) - 2; }

void AppendFoldedField(std::string& out, const char* name, const std::vector<std::string>& pieces)
{
    out += name;
    out += ':';
    // out may already hold other fields, so the line length is measured from the start of this
    // name.
    size_t lineStart = out.size() - std::strlen(name) - 1;
    bool first = true;
    bool lineHasWord = false;
    for (const std::string& piece : pieces) {
        // Any piece containing "=?" counts as an encoded word and brings the stricter limit to its
        // whole line.
        const bool word = piece.find("=?") != std::string::npos;
        if (first) {
            out += ' ';
            out += piece;
            first = false;
            lineHasWord = word;
            continue;
        }
        const size_t limit = word || lineHasWord ? encodedWordLineLength : headerFoldLength;
        // The first piece never gets here, so the name is not left alone on its line. The piece
        // brings its own leading blank, which marks the new line as a continuation.
        if (out.size() - lineStart + piece.size() > limit && out.size() > lineStart) {
            out += '\n';
            lineStart = out.size();
            lineHasWord = false;
        }
        out += piece;
        lineHasWord = lineHasWord || word;
    }
    // Without pieces the field is still written, as the name, a colon and a blank.
    if (first) out += ' ';
    out += '\n';
}

// RFC 822 address parser. The host list is built in the caller's domain buffer as "%host" items:
// route hosts are inserted "route tail" bytes before its end and bang hosts "bang tail" bytes
// before it, so that the relays end up in reverse order of visiting and the host visited first
// (the last "final length" bytes) becomes the domain.

// system
#include <cstring>
#include <string>

// this folder
#include "mailformats/RFC822Parser.h"

constinit const ZTConstantString IncorrectEMailAddressError{"Incorrect Email Address"};

namespace {

// Token classes; specials and the double quote are their own byte value.
constexpr int tokEnd = -1;
constexpr int tokError = -2;
constexpr int tokAtom = -3;
constexpr int tokBlank = -4;

int classify(char byte)
{
    unsigned char c = (unsigned char)byte;
    switch (c) {
    case 0: case '\r': case '\n':
        return tokEnd;
    case ' ': case '\t': case '(':
        return tokBlank;
    case '"': case '!': case '%': case ',': case '.': case ':': case ';': case '<': case '>':
    case '@': case '[': case '\\':
        return c;
    case ')': case ']': case 127:
        return tokError;
    default:
        return c < 32 ? tokError : tokAtom;
    }
}

inline bool isLineEnd(char c) { return c == 0 || c == '\r' || c == '\n'; }

// The end of a group label ("phrase:") starting at p, or null when p starts no label. The
// phrase goes to label (when given): quoted words without their quotes, comments dropped,
// words one blank apart, cut at the buffer's bound.
const char* GroupLabelEnd(const char* p, AddressBuffer* label)
{
    bool sawWord = false, blank = false;
    unsigned n = 0;
    auto put = [&](const char* from, const char* to) {
        if (label == nullptr) return;
        if (blank && n > 0 && n < AddressBufferChars) (*label)[n++] = ' ';
        for (; from < to && n < AddressBufferChars; ++from) (*label)[n++] = *from;
        blank = false;
    };
    for (;;) {
        char c = *p;
        if (c == ' ' || c == '\t') {
            blank = true;
            ++p;
        } else if (c == '.') {
            put(p, p + 1);
            ++p;
        } else if (c == '(') {
            int depth = 0;
            for (++p;; ++p) {
                if (*p == '\\' && !isLineEnd(p[1])) ++p;
                else if (isLineEnd(*p)) return nullptr;
                else if (*p == '(') ++depth;
                else if (*p == ')' && depth-- == 0) break;
            }
            ++p;
            blank = true;
        } else if (c == '"') {
            std::string plain;
            for (++p; *p != '"'; ++p) {
                if (*p == '\\') ++p;
                if (isLineEnd(*p)) return nullptr;
                plain += *p;
            }
            put(plain.data(), plain.data() + plain.size());
            ++p;
            sawWord = true;
        } else if (classify(c) == tokAtom) {
            const char* start = p;
            while (classify(*p) == tokAtom) ++p;
            put(start, p);
            sawWord = true;
        } else if (c == ':') {
            if (!sawWord) return nullptr;
            if (label != nullptr) (*label)[n] = 0;
            return p + 1;
        } else {
            return nullptr;
        }
    }
}

class AddressParser {
public:
    AddressParser(const char* text, char* local, char* hosts, char* comment)
        : pos(text), local(local), hosts(hosts), comment(comment)
    {
    }

    const char* parse(bool listMode);
    const char* errorAt = nullptr;

private:
    bool fail(const char* at)
    {
        errorAt = at;
        return false;
    }
    bool next();
    bool readComment();
    bool readWord(bool cutAllowed);
    bool readPhrase(char stop, bool stopAtSemicolon);
    bool readDomain(unsigned offset);
    bool readLocalPart();
    bool insertHost(const char* item, unsigned length, unsigned offset);
    bool appendLocal(const char* bytes, unsigned length);
    void addComment(char c)
    {
        if (comment != nullptr && commentLength < AddressBufferChars) comment[commentLength++] = c;
    }
    // A token of the address itself was taken. Comments between its tokens are no name: what
    // came before its first token (a phrase, a leading comment) stays, and what follows its
    // last one is the trailing comment.
    void tokenTaken()
    {
        if (commentMark < 0) commentMark = int(commentLength);
        else commentLength = unsigned(commentMark);
    }

    const char* pos;
    char* local;
    unsigned localLength = 0;
    char* hosts;
    unsigned hostLength = 0;
    char* comment;
    unsigned commentLength = 0;
    int commentMark = -1;
    char word[256];
    unsigned wordLength = 0;
    const char* wordStart = nullptr;
    int last = tokEnd;
    unsigned routeTail = 0;
    unsigned bangTail = 0;
    unsigned finalLength = 0;
    unsigned domainLength = 0;
};

// Skips blanks and comments and classifies the byte at the position without consuming it.
bool AddressParser::next()
{
    for (;;) {
        while (*pos == ' ' || *pos == '\t') ++pos;
        if (*pos != '(') break;
        if (!readComment()) return false;
    }
    last = classify(*pos);
    return true;
}

bool AddressParser::readComment()
{
    ++pos;
    int depth = 0;
    for (;;) {
        char c = *pos;
        if (c == '\\') {
            c = *++pos;
            if (isLineEnd(c)) return fail(pos);
        } else if (isLineEnd(c)) {
            return fail(pos);
        } else if (c == ')') {
            ++pos;
            if (depth == 0) return true;
            --depth;
            addComment(c);
            continue;
        } else if (c == '(') {
            ++depth;
        }
        addComment(c);
        ++pos;
    }
}

// An atom, a quoted string or a domain literal, delimiters and escapes kept. A word of the
// address itself that does not fit is an error; a phrase word may be cut.
bool AddressParser::readWord(bool cutAllowed)
{
    wordLength = 0;
    wordStart = pos;
    auto put = [&](char c) {
        if (wordLength < AddressBufferChars) {
            word[wordLength++] = c;
            return true;
        }
        return cutAllowed;
    };
    char open = *pos;
    if (open == '"' || open == '[') {
        const char close = open == '"' ? '"' : ']';
        if (!put(*pos++)) return fail(pos - 1);
        for (;;) {
            char c = *pos;
            // Line ends inside a quoted word would break the one-line forms the address is
            // written into (envelope lines, commands).
            if (isLineEnd(c)) return fail(pos);
            if (c == '\\') {
                if (!put(c)) return fail(pos);
                c = *++pos;
                if (isLineEnd(c)) return fail(pos);
                if (!put(c)) return fail(pos);
                ++pos;
                continue;
            }
            if (!put(c)) return fail(pos);
            ++pos;
            if (c == close) break;
        }
    } else {
        while (classify(*pos) == tokAtom) {
            if (!put(*pos)) return fail(pos);
            ++pos;
        }
        if (classify(*pos) == tokError) return fail(pos);
    }
    word[wordLength] = 0;
    return true;
}

bool AddressParser::readPhrase(char stop, bool stopAtSemicolon)
{
    bool spacePending = false;
    for (;;) {
        char c = *pos;
        if (isLineEnd(c) || c == ',' || c == stop || (stopAtSemicolon && c == ';')) return true;
        if (c == '(') {
            if (!readComment()) return false;
        } else if (c == '"') {
            if (!readWord(true)) return false;
            RemoveQuotes(word);
            for (const char* w = word; *w != 0; ++w) addComment(*w);
            spacePending = false;
        } else if (c == ' ' || c == '\t') {
            spacePending = true;
            ++pos;
        } else {
            if (comment != nullptr && commentLength < AddressBufferChars - 1) {
                if (spacePending && commentLength > 0 && comment[commentLength - 1] != ' ')
                    comment[commentLength++] = ' ';
                comment[commentLength++] = c;
            }
            spacePending = false;
            ++pos;
        }
    }
}

bool AddressParser::insertHost(const char* item, unsigned length, unsigned offset)
{
    if (length > AddressBufferChars || hostLength + length > AddressBufferChars)
        return fail(wordStart);
    unsigned at = hostLength - offset;
    std::memmove(hosts + at + length, hosts + at, hostLength - at);
    std::memcpy(hosts + at, item, length);
    hostLength += length;
    hosts[hostLength] = 0;
    return true;
}

bool AddressParser::appendLocal(const char* bytes, unsigned length)
{
    if (localLength + length > AddressBufferChars) return fail(wordStart);
    std::memcpy(local + localLength, bytes, length);
    localLength += length;
    local[localLength] = 0;
    return true;
}

bool AddressParser::readDomain(unsigned offset)
{
    if (!next()) return false;
    if (last != tokAtom && last != '[') return fail(pos);
    char item[258];
    unsigned total = 0;
    char separator = '%';
    for (;;) {
        if (!readWord(false)) return false;
        tokenTaken();
        item[0] = separator;
        std::memcpy(item + 1, word, wordLength);
        // Each later word goes right behind the one before, i.e. again offset bytes before the end.
        if (!insertHost(item, wordLength + 1, offset)) return false;
        total += wordLength + 1;
        if (!next()) return false;
        if (last != '.') break;
        ++pos;
        tokenTaken();
        if (!next()) return false;
        if (last != tokAtom && last != '[') break; // "host." ends at the dot
        separator = '.';
    }
    if (offset == 0) finalLength = total;
    domainLength = total;
    return true;
}

bool AddressParser::readLocalPart()
{
    for (;;) {
        // Domain literals in front of a bang path.
        for (;;) {
            if (!next()) return false;
            if (last != '[') break;
            if (!readDomain(bangTail)) return false;
            bangTail += domainLength;
            if (last != '!') return fail(pos);
            ++pos;
            tokenTaken();
        }
        if (last != tokAtom && last != '"') return fail(pos);
        localLength = 0;
        local[0] = 0;
        for (;;) {
            if (!readWord(false) || !appendLocal(word, wordLength)) return false;
            tokenTaken();
            if (!next()) return false;
            while (last == '.') {
                ++pos;
                tokenTaken();
                if (!appendLocal(".", 1) || !next()) return false;
            }
            if (last != tokAtom && last != '"') break;
        }
        if (last != '!') return true;
        // What was read is a host of a bang path.
        ++pos;
        tokenTaken();
        if (bangTail == 0) finalLength = localLength + 1;
        char item[256];
        item[0] = '%';
        std::memcpy(item + 1, local, localLength);
        if (!insertHost(item, localLength + 1, bangTail)) return false;
        bangTail += localLength + 1;
    }
}

const char* AddressParser::parse(bool listMode)
{
    local[0] = 0;
    hosts[0] = 0;
    const char* tokenStart;
    for (;;) {
        tokenStart = pos;
        if (!next()) return nullptr;
        if (last == ',') {
            ++pos;
            continue;
        }
        // A group's label and an empty group's ";" are passed over in lists.
        const char* labelEnd = listMode ? GroupLabelEnd(pos, nullptr) : nullptr;
        if (labelEnd != nullptr) {
            pos = labelEnd;
            continue;
        }
        if (listMode && last == ';') {
            ++pos;
            continue;
        }
        break;
    }

    commentLength = 0;
    pos = tokenStart;
    if (!readPhrase('<', false) || !next()) return nullptr;
    const bool angle = last == '<';
    if (angle) {
        ++pos;
        tokenTaken();
    } else {
        // The phrase was the address itself; its comments are read again below.
        commentLength = 0;
        pos = tokenStart;
    }

    if (angle) {
        if (!next()) return nullptr;
        if (last == '@') {
            while (last == '@') {
                ++pos;
                tokenTaken();
                if (!readDomain(routeTail)) return nullptr;
                routeTail += domainLength;
                if (last == ',') {
                    ++pos;
                    tokenTaken();
                    if (!next()) return nullptr;
                }
            }
            if (last != ':') return fail(pos), nullptr;
            ++pos;
            tokenTaken();
            // An obsolete source route is read and dropped (RFC 5322 4.4): the address is
            // what follows the ":".
            hostLength = finalLength = routeTail = bangTail = 0;
            hosts[0] = 0;
        }
    }

    if (!readLocalPart()) return nullptr;
    while (last == '%') {
        ++pos;
        tokenTaken();
        if (!readDomain(bangTail)) return nullptr;
    }
    for (;;) {
        if (!next()) return nullptr;
        if (last != '@' && last != '%') break;
        ++pos;
        tokenTaken();
        if (!readDomain(routeTail)) return nullptr;
    }

    if (angle) {
        if (!next()) return nullptr;
        if (last != '>') return fail(pos), nullptr;
        ++pos;
        tokenTaken();
        if (listMode && !readPhrase(',', true)) return nullptr;
    }
    if (listMode) {
        if (!next()) return nullptr;
        if (last == ';') { // end of a group
            ++pos;
            if (!next()) return nullptr;
        }
        if (last != ',' && last != tokEnd) return fail(pos), nullptr;
    }

    // Relays go to the local part, the host visited first becomes the domain.
    wordStart = tokenStart;
    const unsigned relayLength = hostLength - finalLength;
    if (!appendLocal(hosts, relayLength)) return nullptr;
    const unsigned domainChars = finalLength > 0 ? finalLength - 1 : 0;
    std::memmove(hosts, hosts + relayLength + (finalLength > 0 ? 1 : 0), domainChars);
    hosts[domainChars] = 0;
    hostLength = domainChars;

    // Comments right after the address belong to it.
    if (!next()) return nullptr;
    while (commentLength > 0 && comment[commentLength - 1] == ' ') --commentLength;
    if (comment != nullptr) comment[commentLength] = 0;
    return pos;
}

} // namespace

const char* ParseEmailAddress(const char* text, AddressBuffer* localPart, AddressBuffer* domain,
                              AddressBuffer* comment, const char** errorPosition, bool listMode)
{
    if (errorPosition != nullptr) *errorPosition = nullptr;
    char privateHosts[256];
    char* hosts = domain != nullptr ? *domain : privateHosts;
    AddressParser parser(text, *localPart, hosts, comment != nullptr ? *comment : nullptr);
    const char* result = parser.parse(listMode);
    if (result == nullptr) {
        if (errorPosition != nullptr) *errorPosition = parser.errorAt;
        return nullptr;
    }
    if (domain == nullptr && hosts[0] != 0 && !AddDomainToAddress(localPart, hosts)) {
        if (errorPosition != nullptr) *errorPosition = text;
        return nullptr;
    }
    return result;
}

bool ComposeParsedAddress(AddressBuffer* out, bool angleBrackets, const char* domain,
                          const char* localPart)
{
    const size_t localLength = std::strlen(localPart);
    const size_t domainLength = domain != nullptr ? std::strlen(domain) : 0;
    const size_t total =
        localLength + (domainLength > 0 ? domainLength + 1 : 0) + (angleBrackets ? 2 : 0);
    if (total > AddressBufferChars) {
        (*out)[0] = 0;
        return false;
    }
    // The local part may live in the output buffer itself.
    char composed[256];
    size_t n = 0;
    if (angleBrackets) composed[n++] = '<';
    std::memcpy(composed + n, localPart, localLength);
    n += localLength;
    if (domainLength > 0) {
        composed[n++] = '@';
        std::memcpy(composed + n, domain, domainLength);
        n += domainLength;
    }
    if (angleBrackets) composed[n++] = '>';
    std::memcpy(*out, composed, n);
    (*out)[n] = 0;
    return true;
}

bool AddDomainToAddress(AddressBuffer* address, const char* domain)
{
    if (domain == nullptr || *domain == 0) return true;
    const size_t length = std::strlen(*address);
    const size_t domainLength = std::strlen(domain);
    if (length + 1 + domainLength > AddressBufferChars) {
        (*address)[0] = 0;
        return false;
    }
    (*address)[length] = '@';
    std::memmove(*address + length + 1, domain, domainLength + 1);
    return true;
}

bool AddStringToString(const char* text, AddressBuffer* buffer)
{
    const size_t length = std::strlen(*buffer);
    const size_t textLength = std::strlen(text);
    if (length + textLength > AddressBufferChars) {
        (*buffer)[0] = 0;
        return false;
    }
    std::memmove(*buffer + length, text, textLength + 1);
    return true;
}

bool RemoveQuotes(char* text)
{
    bool hadQuote = false;
    bool inQuotes = false;
    char* out = text;
    for (const char* in = text; *in != 0; ++in) {
        if (*in == '"') {
            hadQuote = true;
            inQuotes = !inQuotes;
            continue;
        }
        if (inQuotes && *in == '\\' && in[1] != 0) ++in;
        *out++ = *in;
    }
    *out = 0;
    return hadQuote;
}

std::string QuotedString(const char* text)
{
    std::string out = "\"";
    for (const char* p = text; *p != 0; p++) {
        if (*p == '"' || *p == '\\') out += '\\';
        out += *p;
    }
    return out + '"';
}

bool ReadAddressString(const char*& cursor, const char* end, AddressBuffer& out, const char* stops,
                       bool allowEmpty)
{
    unsigned int n = 0;
    bool inQuotes = false;
    out[0] = 0;
    while (cursor < end) {
        char c = *cursor;
        if ((unsigned char)c < 32) break;
        if (!inQuotes && c != '"' && stops != nullptr && std::strchr(stops, c) != nullptr) break;
        // Only a byte that is taken counts against the limit: a field of the whole length
        // followed by a stop (an envelope address and its original) reads back.
        if (n >= AddressBufferChars - 1) {
            out[0] = 0;
            return false;
        }
        if (!inQuotes) {
            if (c == '"') inQuotes = true;
        } else if (c == '"') {
            inQuotes = false;
        } else if (c == '\\' && cursor + 1 < end && (unsigned char)cursor[1] >= 32) {
            // An escaped control byte still ends the text: a CR or NUL taken in would reach a
            // caller that refuses it in a field it writes, or cut the address short.
            out[n++] = c;
            c = *++cursor;
        }
        out[n++] = c;
        ++cursor;
    }
    if (n == 0 && !allowEmpty) return false;
    out[n] = 0;
    return true;
}

const char* ReadAddressGroupLabel(const char* text, AddressBuffer* label)
{
    return GroupLabelEnd(text, label);
}

const char* FindAddressGroupEnd(const char* text)
{
    const char* p = text;
    int comments = 0;
    bool quoted = false, literal = false, angle = false;
    for (; !isLineEnd(*p); ++p) {
        const char c = *p;
        if (c == '\\' && !isLineEnd(p[1])) {
            ++p;
        } else if (quoted) {
            quoted = c != '"';
        } else if (literal) {
            literal = c != ']';
        } else if (comments > 0) {
            comments += c == '(' ? 1 : c == ')' ? -1 : 0;
        } else if (c == '(') {
            comments = 1;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '[') {
            literal = true;
        } else if (c == '<' || c == '>') {
            angle = c == '<';
        } else if (c == ';' && !angle) {
            break;
        }
    }
    return p;
}

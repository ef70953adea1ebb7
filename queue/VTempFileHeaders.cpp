// Header writers of queue files: the Received trace field, plain and parameterised fields,
// Content-Type, Date, automatic Message-IDs, MIME boundaries and RFC 2047 "Q" words.

// system
#include <cstdio>
#include <cstring>
#include <string>

// foundation
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/MailDates.h"
#include "mailformats/RFC822Headers.h"
#include "mailformats/UTF8Converter.h"
#include "mailformats/VMIME.h"

// kernel
#include "kernel/Server.h"

// this folder
#include "queue/VTempFile.h"

namespace {

bool isDelimiter(unsigned char c)
{
    return c == '\t' || c == ' ' || c == '(' || c == ')' || c == ',' || c == '<' || c == '>';
}

// Offset just past the end of a quoted string starting at text[i] (a double quote).
unsigned int skipQuoted(const char* text, unsigned int i, unsigned int length)
{
    for (i++; i < length; i++) {
        if (text[i] == '\\' && i + 1 < length) i++;
        else if (text[i] == '"') return i + 1;
    }
    return length;
}

// Length of the plain prefix of text[from, length): all of it when no 8-bit byte follows
// (quoted strings skipped), else up to just after the last delimiter or quoted string before
// the first 8-bit byte.
unsigned int plainPrefix(const char* text, unsigned int from, unsigned int length)
{
    unsigned int lastBreak = from;
    for (unsigned int i = from; i < length;) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 128) return lastBreak - from;
        if (c == '"') {
            i = skipQuoted(text, i, length);
            lastBreak = i;
            continue;
        }
        i++;
        if (isDelimiter(c)) lastBreak = i;
    }
    return length - from;
}

// A name that the scan takes back as the whole field name: one past a line's capacity would
// cut off its colon and end the header there, a blank or line end would join or split lines.
bool readableFieldName(const char* name)
{
    size_t length = name != nullptr ? std::strlen(name) : 0;
    return length + 2 <= VTempFile::headerLineCapacity && IsRFCFieldName(name, length);
}

// Text for a comment of the trace field: a peer's HELO word or a remote user may hold
// parentheses or a backslash, which would end the comment early or never; they go as
// quoted pairs, and bytes a header cannot hold as "?".
std::string CommentText(const char* text)
{
    std::string out;
    for (const char* c = text; c != nullptr && *c != 0; c++) {
        unsigned char b = static_cast<unsigned char>(*c);
        if (*c == '(' || *c == ')' || *c == '\\') out += '\\';
        out += b < 32 || b >= 127 ? '?' : *c;
    }
    return out;
}

}  // namespace

ZTError VTempFile::writeReceivedBy(const char* fromHost, const char* fromName,
                                   const char* fromAddress, const char* module,
                                   const char* protocol, const char* recipient)
{
    char server[255];
    GetClusterZoneInfo(&server);
    (void)writeString("\nReceived:");
    if (fromHost != nullptr) {
        (void)writeString(" from ");
        (void)writeString(fromHost);
        if (fromName != nullptr || fromAddress != nullptr) {
            (void)writeString(" (");
            if (fromName != nullptr) {
                (void)writeString(CommentText(fromName).c_str());
                (void)writeString(" ");
            }
            (void)writeString(CommentText(fromAddress).c_str());
            (void)writeString(")");
        }
        (void)writeString("\n ");
    }
    (void)writeString(" by ");
    (void)writeString(server);
    (void)writeString(" (Pelandorium Vym ");
    (void)writeString(module);
    (void)writeString(" ");
    (void)writeString(ServerVersion);
    (void)writeString(")\n ");
    (void)writeString(" with ");
    (void)writeString(protocol != nullptr ? protocol : module);
    (void)writeString(" id ");
    (void)writeNumber(id.numericValue());
    if (recipient != nullptr) {
        (void)writeString(" for ");
        (void)writeString(recipient);
    }
    (void)writeString("; ");
    char date[64];
    const unsigned int now = ZTGMTNonExactTime();
    char* end = PutRFCDateInBuffer(now, ZTLocalTimeDeltaAt(now), date, date + sizeof date - 1);
    (void)writeBuffer(date, unsigned(end - date));
    return writeEOL();
}

ZTError VTempFile::checkFieldName(const char* name) const
{
    if (readableFieldName(name)) return nullptr;
    log(0, "failed to form a header field");
    return &HeaderFieldError;
}

ZTError VTempFile::writeRFCField(const char* name, const char* value, const char* comment)
{
    ZT_TRY(checkFieldName(name));
    ZT_TRY(writeString(name));
    ZT_TRY(writeString(": "));
    if (value == nullptr) return nullptr;
    ZT_TRY(writeString(value));
    if (comment != nullptr && comment[0] != 0) {
        ZT_TRY(writeString(" ("));
        ZT_TRY(writeString(comment));
        ZT_TRY(writeString(")"));
    }
    return writeEOL();
}

ZTError VTempFile::writeRFCFieldWithParameters(const char* name, const char* value)
{
    ZT_TRY(checkFieldName(name));
    ZT_TRY(writeString(name));
    ZT_TRY(writeString(": "));
    ZT_TRY(writeString(value));
    return writeString("; ");
}

ZTError VTempFile::writeRFCContentType(const char* type, const char* subtype, bool moreFollows)
{
    ZT_TRY(writeString("Content-Type: "));
    ZT_TRY(writeString(type));
    if (subtype != nullptr) {
        ZT_TRY(writeString("/"));
        ZT_TRY(writeString(subtype));
    }
    return moreFollows ? writeString("; ") : writeEOL();
}

ZTError VTempFile::writeRFCFieldParameter(const char* name, const char* value, bool last)
{
    ZT_TRY(writeString(name));
    ZT_TRY(writeString("=\""));
    ZT_TRY(writeString(value));
    return writeString(last ? "\"\n" : "\"; ");
}

ZTError VTempFile::writeDateHeader(uint32_t time)
{
    char date[64];
    char* end = PutRFCDateInBuffer(time, ZTLocalTimeDeltaAt(time), date, date + sizeof date - 1);
    ZT_TRY(writeString("Date: "));
    ZT_TRY(writeBuffer(date, unsigned(end - date)));
    return writeEOL();
}

ZTError VTempFile::writeAutoMessageID(const char* prefix)
{
    char server[255];
    GetClusterZoneInfo(&server);
    ZT_TRY(writeString("Message-ID: <"));
    ZT_TRY(writeString(prefix != nullptr ? prefix : "auto-"));
    ZT_TRY(writeNumber(id.numericValue()));
    ZT_TRY(writeString("@"));
    ZT_TRY(writeString(server));
    ZT_TRY(writeString(">"));
    return writeEOL();
}

ZTError VTempFile::writeMIMEBoundary(MIMEBoundaryWriteOp op, const char* boundary)
{
    char generated[300];
    if (boundary == nullptr) {
        char server[255];
        GetClusterZoneInfo(&server);
        // A boundary holds at most 70 characters (RFC 2046): a long server name is cut to fit.
        int fixed = std::snprintf(nullptr, 0, "_===%u=======_", id.numericValue());
        int room = fixed < 70 ? 70 - fixed : 0;
        std::snprintf(generated, sizeof generated, "_===%u====%.*s===_", id.numericValue(), room, server);
        boundary = generated;
    }
    switch (op) {
    case boundaryParameter:
        ZT_TRY(writeString("boundary=\""));
        ZT_TRY(writeString(boundary));
        return writeString("\"");
    case boundaryOpen:
        ZT_TRY(writeString("\n--"));
        ZT_TRY(writeString(boundary));
        return writeString("\n");
    case boundaryClose:
        ZT_TRY(writeString("\n--"));
        ZT_TRY(writeString(boundary));
        return writeString("--\n");
    }
    return nullptr;
}

ZTError VTempFile::writeMIMEAtom(const char* text, unsigned int length, const char* charset)
{
    static const char hex[] = "0123456789ABCDEF";
    // A word is at most 75 characters (RFC 2047): longer text goes in several words on folded
    // lines, each with whole characters, since a word is decoded on its own.
    const char* known = FindKnownCharset(charset, unsigned(std::strlen(charset)));
    const bool utf8 = known != nullptr && known == FindKnownCharset("utf-8", 5);
    const bool twoByte = IsTwoByteCharset(known);
    const std::size_t overhead = std::strlen(charset) + 7;
    const std::size_t room = overhead + 12 <= 75 ? 75 - overhead : 12;
    ZT_TRY(writeString("=?"));
    ZT_TRY(writeString(charset));
    ZT_TRY(writeString("?Q?"));
    std::size_t used = 0;
    std::string piece;
    for (unsigned int i = 0; i < length;) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        unsigned int n = 1;
        if (utf8 && lead >= 0xC0) n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        else if (twoByte && lead >= 0x81) n = 2;
        if (n > length - i) n = length - i;
        piece.clear();
        for (unsigned int k = i; k < i + n; k++) {
            unsigned char c = static_cast<unsigned char>(text[k]);
            bool plain = c > 32 && c < 128 && c != '=' && c != '?' && c != '_';
            if (plain) piece += char(c);
            else if (c == ' ') piece += '_';
            else piece += {'=', hex[c >> 4], hex[c & 15]};
        }
        if (used > 0 && used + piece.size() > room) {
            ZT_TRY(writeString("?=\n =?"));
            ZT_TRY(writeString(charset));
            ZT_TRY(writeString("?Q?"));
            used = 0;
        }
        ZT_TRY(writeBuffer(piece.data(), unsigned(piece.size())));
        used += piece.size();
        i += n;
    }
    return writeString("?=");
}

ZTError VTempFile::writeMIMEEncoded(const char* text, unsigned int length, const char* charset)
{
    unsigned int first = 0;
    while (first < length && static_cast<unsigned char>(text[first]) < 128) first++;
    if (first == length || charset == nullptr) return writeBuffer(text, length);
    unsigned int plain = first;
    while (plain > 0 && text[plain - 1] != ' ' && text[plain - 1] != '\t') plain--;
    ZT_TRY(writeBuffer(text, plain));
    return writeMIMEAtom(text + plain, length - plain, charset);
}

ZTError VTempFile::writeMIMEEncoded(const char* text, const char* charset)
{
    return text != nullptr ? writeMIMEEncoded(text, unsigned(std::strlen(text)), charset) : nullptr;
}

ZTError VTempFile::writeStructuredMIMEEncoded(const char* text, unsigned int length,
                                              const char* charset)
{
    if (charset == nullptr) return writeBuffer(text, length);
    unsigned int i = 0;
    while (i < length) {
        unsigned int plain = plainPrefix(text, i, length);
        ZT_TRY(writeBuffer(text + i, plain));
        i += plain;
        if (i >= length) break;
        unsigned int start = i;
        unsigned int end;
        for (;;) {
            while (i < length && !isDelimiter(static_cast<unsigned char>(text[i])) && text[i] != '"')
                i++;
            if (i >= length) {
                end = length;
                break;
            }
            unsigned int next = plainPrefix(text, i, length);
            if (next > 4 || (text[i] != ' ' && text[i] != '\t') || i + next >= length) {
                end = i;
                break;
            }
            // A short plain run between two encoded words joins the stretch.
            i += next;
        }
        ZT_TRY(writeMIMEAtom(text + start, end - start, charset));
        i = end;
    }
    return nullptr;
}

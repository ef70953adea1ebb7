// The page buffer's marker rules (substitution with widths, portions, the result marker), its
// header-line and Base64 writers, and the page object. The escapers are in VHTMLEscapes.cpp.

// system
#include <cstring>
#include <utility>

// foundation
#include "foundation/ZTFileManager.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/FileSuffixes.h"
#include "mailformats/MailDates.h"
#include "mailformats/MailUtils.h"

// queue
#include "queue/VRFCWriters.h"

// this folder
#include "web/VMutableData.h"

constinit const ZTConstantString UpdatedResultCode{"Updated"};
constinit const ZTConstantString CreatedResultCode{"Created"};
constinit const ZTConstantString DeletedResultCode{"Deleted"};
constinit const ZTConstantString VMutableData::ID{"VMutableData"};

namespace {

// Right alignment pads only up to this width; wider fields are only cut.
constexpr unsigned int maxPaddedWidth = 199;

bool isCaretMarker(const char* bytes, unsigned int at, unsigned int length, char c)
{
    return at + 1 < length && bytes[at] == '^' && bytes[at + 1] == c;
}

}  // namespace

// Substitution -------------------------------------------------------------------------------

void VBMutableData::substitute(char c, const char* bytes, unsigned int length, Escape escape)
{
    const bool widths = (c & widthMarker) != 0;
    c = char(c & 0x7F);
    if (bytes == nullptr) length = 0;
    // The escaped whole value, made once for the markers without a width.
    VBMutableData whole, piece;
    bool wholeMade = false;
    // The result is built in a second buffer: inserting in place moves the rest of the page
    // at every marker, which grows with the square of a page of many rows.
    VBMutableData out;
    unsigned int p = 0, copied = 0;
    bool found = false;
    while (p + 1 < dataLength) {
        // A caret in the last byte is never a marker.
        const void* caret = std::memchr(storage + p, '^', dataLength - 1 - p);
        if (caret == nullptr) break;
        unsigned int at = unsigned(static_cast<const char*>(caret) - storage);
        if (storage[at + 1] != c) {
            p = at + 1;
            continue;
        }
        unsigned int cover = 2, take = length, blanks = 0;
        bool cut = false;
        if (widths && at + 2 < dataLength && ZTIsDigit(storage[at + 2])) {
            unsigned int q = at + 2, width = 0;
            bool right = storage[q] == '0';
            for (; q < dataLength && ZTIsDigit(storage[q]); q++)
                if (width < 100000) width = width * 10 + unsigned(storage[q] - '0');
            cover = q - at;
            cut = true;
            if (take > width) take = width;
            if (right && width <= maxPaddedWidth && take < width) blanks = width - take;
        }
        const VBMutableData* value = &whole;
        if (cut) {
            piece.setLength(blanks);
            if (blanks > 0) std::memset(piece.mutableBytes(), ' ', blanks);
            if (escape == Escape::html) piece.appendStringWithHTMLEscapes(bytes, take);
            else if (escape == Escape::url) piece.appendStringWithURLEscapes(bytes, take);
            else if (escape == Escape::path) piece.appendStringWithPathEscapes(bytes, take);
            else piece.ZBMutableData::appendBytes(bytes, take);
            value = &piece;
        } else if (!wholeMade) {
            if (escape == Escape::html) whole.appendStringWithHTMLEscapes(bytes, length);
            else if (escape == Escape::url) whole.appendStringWithURLEscapes(bytes, length);
            else if (escape == Escape::path) whole.appendStringWithPathEscapes(bytes, length);
            else whole.ZBMutableData::appendBytes(bytes, length);
            wholeMade = true;
        }
        if (!found) out.reserveFor(std::size_t(dataLength) + value->length());
        found = true;
        out.ZBMutableData::appendBytes(storage + copied, at - copied);
        out.ZBMutableData::appendBytes(value->bytes(), value->length());
        p = copied = at + cover;
    }
    if (!found) return;
    out.ZBMutableData::appendBytes(storage + copied, dataLength - copied);
    std::swap(storage, out.storage);
    std::swap(dataLength, out.dataLength);
    std::swap(dataCapacity, out.dataCapacity);
}

VPageRows::VPageRows(char c) : marker(c), rows(256)
{
    rows.appendMarker(c);
}

void VPageRows::add(const VBMutableData& row)
{
    // A row with one marker puts what comes before it at the end of the rows and what comes
    // after it behind the marker, ahead of the earlier rows' tails; a row with another shape,
    // or whose pieces could join with their neighbours into a marker, is substituted as given,
    // and so are the rows after it.
    const char* bytes = static_cast<const char*>(row.bytes());
    unsigned int length = row.length();
    int at = -1;
    bool single = trailing;
    for (unsigned int i = 0; single && i + 1 < length; i++) {
        if (!isCaretMarker(bytes, i, length, marker)) continue;
        if (at >= 0) single = false;
        at = int(i);
    }
    auto joins = [&](unsigned int from, unsigned int to) {
        return from < to && (bytes[from] == marker || bytes[to - 1] == '^');
    };
    if (single && (at < 0 || joins(0, unsigned(at)) || joins(unsigned(at) + 2, length))) single = false;
    if (!single) {
        settle();
        rows.substituteData(row, marker);
        trailing = false;
        return;
    }
    rows.ZBMutableData::insertBytes(bytes, unsigned(at), rows.length() - 2, 0);
    if (unsigned(at) + 2 < length) tails.emplace_back(bytes + at + 2, length - unsigned(at) - 2);
}

void VPageRows::settle()
{
    for (auto tail = tails.rbegin(); tail != tails.rend(); ++tail)
        rows.ZBMutableData::appendBytes(tail->data(), unsigned(tail->size()));
    tails.clear();
}

void VPageRows::put(VBMutableData& page)
{
    settle();
    page.substituteData(rows, marker);
    rows.setLength(0);
    rows.appendMarker(marker);
    trailing = true;
}

void VBMutableData::substituteString(VHTMLLiteral html, char c)
{
    substitute(c, html.cString(), html.length(), Escape::none);
}

void VBMutableData::substituteData(const VBMutableData& fragment, char c)
{
    if (&fragment == this) {
        VBMutableData copy(fragment);
        substitute(c, copy.bytes(), copy.length(), Escape::none);
        return;
    }
    substitute(c, fragment.bytes(), fragment.length(), Escape::none);
}

void VBMutableData::substituteStringWithHTMLEscapes(const char* text, char c)
{
    substitute(c, text, text != nullptr ? unsigned(std::strlen(text)) : 0, Escape::html);
}

void VBMutableData::substituteStringWithHTMLEscapes(const char* bytes, unsigned int length, char c)
{
    substitute(c, bytes, length, Escape::html);
}

void VBMutableData::substituteStringWithHTMLEscapes(const ZTString* text, char c)
{
    substituteStringWithHTMLEscapes(text != nullptr ? text->cString() : nullptr, c);
}

void VBMutableData::substituteStringWithURLEscapes(const char* text, char c)
{
    substitute(c, text, text != nullptr ? unsigned(std::strlen(text)) : 0, Escape::url);
}

void VBMutableData::substituteStringWithPathEscapes(const char* text, char c)
{
    substitute(c, text, text != nullptr ? unsigned(std::strlen(text)) : 0, Escape::path);
}

void VBMutableData::substituteNumber(int value, char c)
{
    char buffer[16];
    ZTNumToString(value, buffer);
    substitute(c, buffer, unsigned(std::strlen(buffer)), Escape::none);
}

void VBMutableData::substituteShortDate(unsigned int time, char c, VHTMLLiteral substitute)
{
    if (time == 0) {
        substituteString(substitute, c);
        return;
    }
    char buffer[32];
    char* end = PutShortDateTimeInBuffer(time, ZTLocalTimeDeltaAt(time), buffer, buffer + sizeof buffer);
    this->substitute(c, buffer, end != nullptr ? unsigned(end - buffer) : 0, Escape::none);
}

void VBMutableData::substituteShortTimeInterval(int seconds, char c)
{
    char buffer[32];
    char* end = PutShortTimeIntervalInBuffer(seconds, buffer, buffer + sizeof buffer);
    substitute(c, buffer, end != nullptr ? unsigned(end - buffer) : 0, Escape::none);
}

void VBMutableData::substituteRoundSize(int64_t size, char c)
{
    char buffer[24];
    if (size < 0) std::strcpy(buffer, "unlimited");
    else SizeToStringRounded(uint64_t(size), &buffer);
    substitute(c, buffer, unsigned(std::strlen(buffer)), Escape::none);
}

void VBMutableData::substituteHTMLResultCode(const ZTString* code, bool success)
{
    if (code == nullptr) {
        substituteString(nullptr, 'M');
        return;
    }
    bool good = success || code == &UpdatedResultCode || code == &CreatedResultCode ||
                code == &DeletedResultCode;
    substituteString(good ? VHTMLLiteral("<Font color=#00BB00>^M</FONT>")
                          : VHTMLLiteral("<Font color=#CC0000>^M</FONT>"),
                     'M');
    // Error texts carry names and addresses: escaped like any other value.
    substituteStringWithHTMLEscapes(code->cString(), 'M');
}

void VBMutableData::substituteHTMLRefusal(const ZTString* code, const char* field)
{
    if (code == nullptr || field == nullptr) {
        substituteHTMLResultCode(code);
        return;
    }
    VBMutableData shown(128);
    shown.appendHTML(VHTMLLiteral("<Font color=#CC0000>"));
    shown.appendStringWithHTMLEscapes(code->cString());
    shown.appendHTML(VHTMLLiteral("</FONT> in the field "));
    shown.appendStringWithHTMLEscapes(field);
    substituteData(shown, 'M');
}

void VBMutableData::deleteHTMLportion(char c, bool remove)
{
    // The next "^c" at or after p; after every caret the scan moves on by two bytes.
    auto next = [&](unsigned int p) -> long {
        while (p + 1 < dataLength) {
            const void* found = std::memchr(storage + p, '^', dataLength - p);
            if (found == nullptr) return -1;
            unsigned int at = unsigned(static_cast<const char*>(found) - storage);
            if (isCaretMarker(storage, at, dataLength, c)) return at;
            p = at + 2;
        }
        return -1;
    };
    unsigned int p = 0;
    for (;;) {
        long open = next(p);
        if (open < 0) return;
        long close = next(unsigned(open) + 2);
        if (close < 0) return;
        if (remove) {
            removeBytes(unsigned(open), unsigned(close - open) + 2);
            p = unsigned(open);
        } else {
            removeBytes(unsigned(close), 2);
            removeBytes(unsigned(open), 2);
            p = unsigned(close) - 2;
        }
    }
}

// Appending ----------------------------------------------------------------------------------

void VBMutableData::appendHTML(VHTMLLiteral html)
{
    ZBMutableData::appendBytes(html.cString(), html.length());
}

void VBMutableData::appendFragment(const VBMutableData& fragment)
{
    ZBMutableData::appendData(fragment);
}

void VBMutableData::appendStringWithHTMLEscapes(const char* text)
{
    if (text != nullptr) appendStringWithHTMLEscapes(text, unsigned(std::strlen(text)));
}

void VBMutableData::appendStringWithURLEscapes(const char* text)
{
    if (text != nullptr) appendStringWithURLEscapes(text, unsigned(std::strlen(text)));
}

void VBMutableData::appendStringWithPathEscapes(const char* text)
{
    if (text != nullptr) appendStringWithPathEscapes(text, unsigned(std::strlen(text)));
}

void VBMutableData::appendQuotedStringWithHTMLEscapes(const char* text)
{
    ZBMutableData::appendSymbol('"');
    appendStringWithHTMLEscapes(text);
    ZBMutableData::appendSymbol('"');
}

void VBMutableData::appendQuotedNumber(int value)
{
    ZBMutableData::appendSymbol('"');
    appendNumber(value);
    ZBMutableData::appendSymbol('"');
}

void VBMutableData::appendMarker(char c)
{
    if (!ZTIsAlphaDigit(c) && std::strchr("#$*@=?_", c) == nullptr) return;
    char marker[2] = {'^', c};
    ZBMutableData::appendBytes(marker, 2);
}

void VBMutableData::appendRFCField(const char* name, const char* value, const char* suffix)
{
    AppendRFCField(*this, name, value, suffix);
}

void VBMutableData::appendRFCDateField(const char* name, unsigned int time, const char* suffix)
{
    char date[64];
    char* end = PutRFCDateInBuffer(time, 0, date, date + sizeof date - 1);
    *(end != nullptr ? end : date) = 0;
    AppendRFCField(*this, name, date, suffix);
}

void VBMutableData::appendRFCAddressWithBrackets(const char* name, const char* address)
{
    AppendRFCAddressWithBrackets(*this, name, address);
}

void VBMutableData::appendBase64Encoded(const void* bytes, unsigned int length, const char* lineEnd)
{
    const unsigned char* in = static_cast<const unsigned char*>(bytes);
    char line[Base64EncodedLength(54)];
    auto put = [&](unsigned int n) {
        ZBMutableData::appendBytes(line, EncodeBase64(in, n, line, sizeof line));
        if (lineEnd != nullptr) ZBMutableData::appendCString(lineEnd);
        in += n;
        length -= n;
    };
    if (lineEnd == nullptr) {
        unsigned int start = dataLength;
        setLength(std::size_t(dataLength) + Base64EncodedLength(length));
        setLength(start + EncodeBase64(in, length, storage + start, dataLength - start));
        return;
    }
    while (length > 54) put(54);
    if (length > 0) put(length);
}

// Page object --------------------------------------------------------------------------------

VMutableData* VMutableData::readContentsOfFile(const char* path, ZTError& error,
                                               autoreleaseMode mode)
{
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(new VMutableData(0u, plainObject));
    error = ZTFileManager::readContentsOfFile(page->unescaped(), path);
    if (error != nullptr) return nullptr;
    return mode == autoreleasedObject ? page.autorelease() : page.pass();
}

ZTError VMutableData::writeToFile(const char* path, atomicWriteMode mode) const
{
    return ZTFileManager::rewrite(path, bytes(), length(), mode);
}

const ZTString* VMutableData::classID() const { return &ID; }

ZTMutableData* VMutableData::passToData()
{
    unsigned int n = length();
    char* block = passBuffer();
    if (block == nullptr) return new ZTMutableData(0u, plainObject);
    return new ZTMutableData(block, n, plainObject, adoptBytes);
}

// VBMutableData: the page buffer. A page template (or a fragment: a form field, a table row) is
// filled by replacing caret markers ("^" and a marker byte) with values; markup comes only from
// VHTMLLiteral texts and other page buffers, run-time text only through the escaping forms, so
// user text can never add markup or a marker ("^" is escaped as "&#94;"). VMutableData is its
// reference-counted form, the page object a handler returns; VDataPtr holds one.
// One thread builds a page; nothing locks. No error objects except readContentsOfFile's.
#pragma once

// system
#include <cstddef>
#include <string>
#include <vector>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTData.h"
#include "foundation/ZTObject.h"

// this folder
#include "web/VHTMLLiteral.h"

class ZTString;
class ZTConstantString;

// Outcome texts of a form submission, shown at "^M". The three success codes are told by
// identity; every other text (an error object of any kind) is shown as an error.
extern const ZTConstantString UpdatedResultCode;   // "Updated"
extern const ZTConstantString CreatedResultCode;   // "Created"
extern const ZTConstantString DeletedResultCode;   // "Deleted"
// "Illegal Parameter Value": made by the domain layer, whose settings readers report it too.
extern const ZTConstantString ParameterErrorCode;

// The row every table page shows when it has no rows.
inline constexpr VHTMLLiteral tEmptyHTMLRow{"<TR><TD colspan=0>&nbsp;</TD></TR>\r\n"};

// Width markers: a marker byte passed with bit 7 set (marker | widthMarker) lets "^Xnn" cut the
// value to nn bytes, and "^X0nn" (nn at most 199) also right-aligns it with leading blanks.
inline constexpr char widthMarker = char(0x80);

class VBMutableData : public ZBMutableData {
public:
    explicit VBMutableData(unsigned int capacity = 0) : ZBMutableData(capacity) {}
    // A template read elsewhere (a file, a cache): its bytes are copied and taken as markup.
    explicit VBMutableData(const ZBData& markup) : ZBMutableData(markup) {}
    VBMutableData(const VBMutableData& other) = default;

    // Substitution: every "^c" of the buffer, left to right; an inserted value is not scanned
    // again by the same call, but carets in it stay markers for later calls with other bytes.
    // Literal markup, or the null literal (nullptr), which deletes the markers.
    void substituteString(VHTMLLiteral html, char c);
    // Another page buffer: a row, a fragment, a form field.
    void substituteData(const VBMutableData& fragment, char c);
    // Run-time text, HTML-escaped (a width cuts the text before it is escaped); null deletes.
    void substituteStringWithHTMLEscapes(const char* text, char c);
    void substituteStringWithHTMLEscapes(const char* bytes, unsigned int length, char c);
    void substituteStringWithHTMLEscapes(const ZTString* text, char c);
    // Run-time text in a URL position (a query value, a path component), URL-escaped.
    void substituteStringWithURLEscapes(const char* text, char c);
    // The same for a path component a client decodes as a path: a blank as "%20", not "+".
    void substituteStringWithPathEscapes(const char* text, char c);
    void substituteNumber(int value, char c);
    // HH:MM:SS within a day of now, else DD-Mon-YY, in local time; 0 gives the substitute.
    void substituteShortDate(unsigned int time, char c, VHTMLLiteral substitute);
    // "-" when negative, 0, then Nsec, Nmin, Nhours or Ndays.
    void substituteShortTimeInterval(int seconds, char c);
    // Rounded to whole megabytes from 2 MB + 1, else kilobytes above 2048; "unlimited" for a
    // value negative as a signed number.
    void substituteRoundSize(int64_t size, char c);
    // "^M": green for a success code or with success set, else red; the code's text escaped.
    // Null deletes every "^M".
    void substituteHTMLResultCode(const ZTString* code, bool success = false);
    // The same for a refusal, followed by " in the field " and the field's name when one is
    // given, so that a long form tells which of its fields to correct.
    void substituteHTMLRefusal(const ZTString* code, const char* field);
    // The text between pairs of "^c": removed with the markers, or only the markers removed.
    void deleteHTMLportion(char c, bool remove);

    // Escaping in place: the buffer holds plain text (read from a message, a file) and becomes
    // HTML. charset: a KnownCharsets name or null; a Big5 pair's second byte is never taken
    // for a line end, and markup characters are escaped inside every run.
    void addHTMLEscapes(const char* charset = nullptr);
    // Plain message text to HTML: "<BR>" line ends, quotation levels as BLOCKQUOTE (odd levels
    // in italics), format=flowed joins, and links. http and https links point at
    // "/Redirect/" or "/SRedirect/" with a signature made with redirectKey (VRedirectSignature);
    // mailto links go to composeURL ("?To=") when one is given.
    void addHTMLEscapesForMessageText(const char* composeURL, const char* charset, bool flowed,
                                      const ZBData& redirectKey);
    // The whole buffer URL-escaped.
    void addURLEscapes();

    // Appending.
    void appendHTML(VHTMLLiteral html);
    void appendFragment(const VBMutableData& fragment);
    void appendStringWithHTMLEscapes(const char* text);
    void appendStringWithHTMLEscapes(const char* bytes, unsigned int length,
                                     const char* charset = nullptr);
    // UTF-8 text HTML-escaped for a page in charset: each character the charset lacks (every
    // one beyond ASCII for a charset without a table) as a numeric character reference, so
    // that a Latin-1 page still shows it.
    void appendUTF8WithHTMLEscapes(const char* bytes, unsigned int length, const char* charset);
    void appendStringWithURLEscapes(const char* text);
    void appendStringWithURLEscapes(const char* bytes, unsigned int length);
    void appendStringWithPathEscapes(const char* text);
    void appendStringWithPathEscapes(const char* bytes, unsigned int length);
    // A double quote, the text HTML-escaped, a double quote: an attribute value.
    void appendQuotedStringWithHTMLEscapes(const char* text);
    void appendQuotedNumber(int value);
    // A caret marker "^c" (c: a letter, a digit or one of "#$*@=?_"; other bytes append nothing).
    void appendMarker(char c);

    // Mail text, not HTML (never substitute it into a page): header lines and Base64.
    // name, ": ", value, then the suffix when given.
    void appendRFCField(const char* name, const char* value, const char* suffix);
    void appendRFCDateField(const char* name, unsigned int time, const char* suffix);
    // name, ": ", the address in angle brackets unless it has them, then LF.
    void appendRFCAddressWithBrackets(const char* name, const char* address);
    // Lines of 72 characters (54 bytes) each followed by lineEnd; without one, a single run.
    void appendBase64Encoded(const void* bytes, unsigned int length, const char* lineEnd);

    // The byte buffer itself, for contents that are not HTML built here: a file body, message
    // text about to be escaped in place, a header block. Writing run-time text through it into
    // a page bypasses the escaping: don't.
    ZBMutableData& unescaped() { return *this; }

    // Raw text appenders are not part of the page buffer: use the forms above.
    void appendCString(const char*) = delete;
    void appendString(const ZTString*) = delete;
    void appendBytes(const void*, std::size_t) = delete;
    void appendSymbol(char) = delete;
    void appendQuotedString(const char*) = delete;
    void appendQuotedString(const char*, std::size_t) = delete;
    void appendData(const ZBData*) = delete;
    void appendData(const ZBData&) = delete;
    void setString(const char*) = delete;
    void setBytes(const void*, std::size_t) = delete;
    void setData(const ZBData&) = delete;
    void insertCString(const char*, unsigned int, unsigned int) = delete;
    void insertBytes(const void*, unsigned int, unsigned int, unsigned int) = delete;

private:
    enum class Escape { none, html, url, path };
    // The primitive: every "^c" (widths when c has bit 7) by the bytes, escaped as asked.
    void substitute(char c, const char* bytes, unsigned int length, Escape escape);
};

// The rows of a table put at a page's marker one by one, where each row's text ends with that
// marker again so that the next row goes after it: page.substituteData(row, c) for each row
// scans the whole page, which grows with the rows. Here the rows are gathered and the page is
// substituted once (put), with the same text as a result.
class VPageRows {
public:
    explicit VPageRows(char marker);
    // As page.substituteData(row, marker) would.
    void add(const VBMutableData& row);
    // The gathered rows at the page's markers, each followed by the marker again; the rows
    // are then empty.
    void put(VBMutableData& page);

private:
    // Writes the gathered tails behind the marker, the last row's first.
    void settle();

    char marker;
    VBMutableData rows;     // the marker alone, then each row put at its markers
    bool trailing = true;   // the rows' only marker is their last two bytes, tails aside
    std::vector<std::string> tails;  // what followed the marker in each row, in row order
};

class VMutableData : public VBMutableData, public ZTObject {
public:
    VMutableData(unsigned int capacity, autoreleaseMode mode)
        : VBMutableData(capacity), ZTObject(mode)
    {
    }
    VMutableData(const ZBData& markup, autoreleaseMode mode) : VBMutableData(markup), ZTObject(mode)
    {
    }
    VMutableData(const VMutableData&) = delete;

    // A new page object holding the whole file, or null with the file layer's error.
    static VMutableData* readContentsOfFile(const char* path, ZTError& error,
                                            autoreleaseMode mode);
    [[nodiscard]] ZTError writeToFile(const char* path, atomicWriteMode mode) const override;
    const ZTString* classID() const override;
    // The page's bytes handed to a plain ZTMutableData (for hooks of lower layers); the page
    // is left empty.
    ZTMutableData* passToData();

    static const ZTConstantString ID;
};

// The holder of one new page object (plain), released when it goes out of scope.
class VDataPtr {
public:
    explicit VDataPtr(unsigned int capacity)
        : page(ZBRef<VMutableData>::adopt(new VMutableData(capacity, ZTObject::plainObject)))
    {
    }
    VMutableData* operator->() const { return page.get(); }
    VMutableData& operator*() const { return *page; }
    VMutableData* get() const { return page.get(); }
    // Hands the page (one reference) to the caller.
    [[nodiscard]] VMutableData* pass() { return page.pass(); }

private:
    ZBRef<VMutableData> page;
};

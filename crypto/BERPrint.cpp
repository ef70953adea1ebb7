// The BER reader's debug listing: readable text for any BER data, with the error text in the
// place of a value that could not be read. Nesting is bounded like the other reads, and the
// whole listing is written into one buffer, each nested line indented as it is written, so
// that its size and time stay linear in the input (at most maxDepth levels of indentation).

// system
#include <cstring>
#include <string>

// foundation
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/MailDates.h"

// this folder
#include "crypto/BERPackedData.h"

// The text being written and the indentation that follows each of its line ends. A NUL ends
// what one write adds, as a NUL-terminated string would.
struct BERListing {
    // A reference, so a nested listing writes into the same string and differs only in its
    // indentation.
    std::string& text;
    std::size_t indent;

    void put(const char* bytes, std::size_t n)
    {
        // Line feeds inside printed data are followed by the indentation too, so a multi-line
        // value stays at its level.
        for (std::size_t i = 0; i < n && bytes[i] != 0; ++i) {
            text += bytes[i];
            if (bytes[i] == '\n') text.append(indent, ' ');
        }
    }
    void put(const char* cString) { put(cString, std::strlen(cString)); }
    void put(char symbol) { put(&symbol, 1); }
    void putNumber(int value)
    {
        // Room for the longest int, "-2147483648", which is 11 characters and a NUL.
        char buffer[12];
        put(ZTNumToString(value, buffer));
    }
    BERListing nested() const { return {text, indent + 2}; }
};

namespace {

ZTMutableString* asString(const std::string& text)
{
    // Passing c_str() loses nothing: put stops at a NUL, so the text holds none.
    return new ZTMutableString(text.c_str(), ZTObject::plainObject);
}

} // namespace

ZTMutableString* BERPackedData::print() const
{
    // Reading moves the cursor, so the listing works on a copy and this reader keeps its position.
    BERPackedData copy(*this);
    std::string text;
    BERListing out{text, 0};
    copy.printElem(out, 0);
    if (!copy.isEmpty()) out.put("... more data bytes");
    return asString(text);
}

// Unlike print, this reads from the reader itself and moves it past what was read.
ZTMutableString* BERPackedData::printElem()
{
    std::string text;
    BERListing out{text, 0};
    printElem(out, 0);
    return asString(text);
}

ZTMutableString* BERPackedData::printSeq()
{
    std::string text;
    BERListing out{text, 0};
    printSeq(out, 0);
    return asString(text);
}

// Lists elements until the data runs out. Two integers come out as an opening brace, a line "
// int(1);" and a line "  int(2)}", with the closing brace straight after the last element; empty
// content gives the two braces on separate lines.
void BERPackedData::printSeq(BERListing& out, int depth)
{
    out.put("{\n");
    // The two spaces before an element go out through the outer listing; this one indents the
    // further lines of that element to match.
    BERListing element = out.nested();
    bool first = true;
    while (!isEmpty()) {
        const unsigned char* before = cursor;
        if (!first) out.put(";\n");
        first = false;
        out.put("  ");
        printElem(element, depth);
        // A failed read may leave the cursor where it was. Without this stop the loop would print
        // the same error forever.
        if (cursor == before) {
            out.put("...stop");
            break;
        }
    }
    out.put("}");
}

void BERPackedData::printElem(BERListing& out, int depth)
{
    if (isEmpty()) {
        out.put("<EMPTY>");
        return;
    }
    // The identifier is only looked at here. The cursor stays on it, because the read calls below
    // take the element from its start.
    unsigned char identifier = *cursor;
    // The top two bits are the class and the low five the tag number: 0xA3 has class 0x80, the
    // constructed bit 0x20 and tag 3, and is listed as "CHOICE 3" with its content in braces.
    unsigned int tagClass = identifier & 0xC0, tag = identifier & 0x1F;
    bool constructed = (identifier & 0x20) != 0;
    auto nested = [&](BERPackedData& content) {
        // Stops the recursion between printElem and printSeq, so hostile or damaged nesting can
        // neither exhaust the stack nor grow the indentation further.
        if (depth >= maxDepth) {
            out.put("the elements are nested too deeply");
            return;
        }
        content.printSeq(out, depth + 1);
    };
    ZTError error = nullptr;

    if (tagClass != 0) {
        out.put(tagClass == 0x40 ? "APP" : tagClass == 0x80 ? "CHOICE " : "PRIVATE ");
        out.putNumber((int)tag);
        char code;
        BERPackedData content;
        error = readCode(code, content, constructed, (char)tagClass);
        if (error != nullptr) {
            out.put(error->cString());
        } else if (constructed) {
            nested(content);
        } else {
            // Outside the universal class the tag does not tell the type of a primitive value, so
            // only its size in bytes is shown.
            out.put('[');
            out.putNumber((int)content.length());
            out.put(']');
        }
        return;
    }
    if (constructed) {
        // Only SEQUENCE (16) and SET (17) have names here; other constructed tags are shown by
        // number.
        out.put(tag == 16 ? "SEQ" : tag == 17 ? "SET" : "CONSTRUCTED ");
        if (tag != 16 && tag != 17) out.putNumber((int)tag);
        out.put(' ');
        char code;
        BERPackedData content;
        error = readUniversalCode(code, content, constructed);
        if (error != nullptr)
            out.put(error->cString());
        else
            nested(content);
        return;
    }
    switch (tag) {
    case 1: {
        bool value = false;
        out.put("bool(");
        error = readBoolean(value);
        out.put(error != nullptr ? error->cString() : value ? "T" : "F");
        out.put(')');
        break;
    }
    case 2:
    // Integers and enumerations share one path; the flag passed to readInteger tells it which of
    // the two is being read.
    case 10: {
        int value = 0;
        out.put(tag == 2 ? "int(" : "enum(");
        error = readInteger(value, tag == 10);
        if (error != nullptr)
            out.put(error->cString());
        else
            out.putNumber(value);
        out.put(')');
        break;
    }
    case 3: {
        const unsigned char* bits = nullptr;
        unsigned int count = 0;
        out.put("bits<");
        error = readBitStringInPlace(bits, count);
        // After an error there is no bit count to print, so the case ends early with its bracket
        // closed.
        if (error != nullptr) {
            out.put(error->cString());
            out.put('>');
            break;
        }
        out.putNumber((int)count);
        out.put('>');
        // Bits are numbered from the top of the first byte: bit 10 is in byte 1, shifted down by 7
        // - 2 = 5.
        for (unsigned int i = 0; i < count; ++i) out.put((bits[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0');
        break;
    }
    case 4: {
        const char* bytes = nullptr;
        unsigned int length = 0;
        out.put("octet(");
        error = readOctetsInPlace(bytes, length);
        if (error != nullptr)
            out.put(error->cString());
        else
            out.put(bytes, length);
        out.put(')');
        break;
    }
    case 5:
        out.put("NULL");
        error = skip();
        if (error != nullptr) out.put(error->cString());
        break;
    case 6: {
        unsigned int components[20];
        // Goes in as the room in components and is read back as the number of them to print.
        unsigned int count = 20;
        out.put("OBJECTID");
        error = readObjectID(components, count);
        for (unsigned int i = 0; i < count; ++i) {
            out.put(i == 0 ? ' ' : '.');
            out.putNumber((int)components[i]);
        }
        if (error != nullptr) {
            out.put(' ');
            out.put(error->cString());
        }
        break;
    }
    case 23:
    case 24: {
        unsigned int time = 0;
        out.put("time(");
        error = readTimeStamp(time);
        if (error != nullptr) {
            out.put(error->cString());
        } else {
            char date[64];
            char* stop = PutIMAPDateInBuffer(time, 0, date, date + sizeof date - 1);
            // If the date could not be formatted, the brackets stay empty.
            if (stop != nullptr) out.put(date, (std::size_t)(stop - date));
        }
        out.put(')');
        break;
    }
    // The remaining universal types, among them the character strings, show their content as text:
    // a PrintableString appears as "UNIVERSAL 19(...)".
    default: {
        out.put("UNIVERSAL ");
        out.putNumber((int)tag);
        out.put('(');
        char code;
        BERPackedData content;
        error = readUniversalCode(code, content, constructed);
        if (error != nullptr)
            out.put(error->cString());
        else
            out.put(reinterpret_cast<const char*>(content.bytes()), content.length());
        out.put(')');
        break;
    }
    }
}

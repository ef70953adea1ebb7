// The BER reader's debug listing: readable text for any BER data, with the error text in the
// place of a value that could not be read. Nesting is bounded like the other reads.

// system
#include <cstring>

// foundation
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/MailDates.h"

// this folder
#include "crypto/BERPackedData.h"

namespace {

void appendIndented(ZTMutableString& out, const ZTMutableString& text)
{
    const char* p = text.cString();
    out.appendCString("  ");
    for (; *p != 0; ++p) {
        out.appendSymbol(*p);
        if (*p == '\n') out.appendCString("  ");
    }
}

void appendRaw(ZTMutableString& out, const BERPackedData& content)
{
    out.appendBytes(reinterpret_cast<const char*>(content.bytes()), content.length());
}

} // namespace

ZTMutableString* BERPackedData::print() const
{
    BERPackedData copy(*this);
    ZTMutableString* out = copy.printElem(0);
    if (!copy.isEmpty()) out->appendCString("... more data bytes");
    return out;
}

ZTMutableString* BERPackedData::printElem() { return printElem(0); }

ZTMutableString* BERPackedData::printSeq() { return printSeq(0); }

ZTMutableString* BERPackedData::printSeq(int depth)
{
    auto* out = new ZTMutableString(ZTObject::plainObject);
    out->appendCString("{\n");
    bool first = true;
    while (!isEmpty()) {
        const unsigned char* before = cursor;
        if (!first) out->appendCString(";\n");
        first = false;
        ZBRef<ZTMutableString> element = ZBRef<ZTMutableString>::adopt(printElem(depth));
        appendIndented(*out, *element);
        if (cursor == before) {
            out->appendCString("...stop");
            break;
        }
    }
    out->appendCString("}");
    return out;
}

ZTMutableString* BERPackedData::printElem(int depth)
{
    auto* out = new ZTMutableString(ZTObject::plainObject);
    if (isEmpty()) {
        out->appendCString("<EMPTY>");
        return out;
    }
    unsigned char identifier = *cursor;
    unsigned int tagClass = identifier & 0xC0, tag = identifier & 0x1F;
    bool constructed = (identifier & 0x20) != 0;
    auto nested = [&](BERPackedData& content) {
        if (depth >= maxDepth) {
            out->appendCString("the elements are nested too deeply");
            return;
        }
        ZBRef<ZTMutableString> listing = ZBRef<ZTMutableString>::adopt(content.printSeq(depth + 1));
        out->appendString(listing.get());
    };
    ZTError error = nullptr;

    if (tagClass != 0) {
        out->appendCString(tagClass == 0x40 ? "APP" : tagClass == 0x80 ? "CHOICE " : "PRIVATE ");
        out->appendNumber((int)tag);
        char code;
        BERPackedData content;
        error = readCode(code, content, constructed, (char)tagClass);
        if (error != nullptr) {
            out->appendCString(error->cString());
        } else if (constructed) {
            nested(content);
        } else {
            out->appendSymbol('[');
            out->appendNumber((int)content.length());
            out->appendSymbol(']');
        }
        return out;
    }
    if (constructed) {
        out->appendCString(tag == 16 ? "SEQ" : tag == 17 ? "SET" : "CONSTRUCTED ");
        if (tag != 16 && tag != 17) out->appendNumber((int)tag);
        out->appendSymbol(' ');
        char code;
        BERPackedData content;
        error = readUniversalCode(code, content, constructed);
        if (error != nullptr)
            out->appendCString(error->cString());
        else
            nested(content);
        return out;
    }
    switch (tag) {
    case 1: {
        bool value = false;
        out->appendCString("bool(");
        error = readBoolean(value);
        out->appendCString(error != nullptr ? error->cString() : value ? "T" : "F");
        out->appendSymbol(')');
        break;
    }
    case 2:
    case 10: {
        int value = 0;
        out->appendCString(tag == 2 ? "int(" : "enum(");
        error = readInteger(value, tag == 10);
        if (error != nullptr)
            out->appendCString(error->cString());
        else
            out->appendNumber(value);
        out->appendSymbol(')');
        break;
    }
    case 3: {
        const unsigned char* bits = nullptr;
        unsigned int count = 0;
        out->appendCString("bits<");
        error = readBitStringInPlace(bits, count);
        if (error != nullptr) {
            out->appendCString(error->cString());
            out->appendSymbol('>');
            break;
        }
        out->appendNumber((int)count);
        out->appendSymbol('>');
        for (unsigned int i = 0; i < count; ++i) out->appendSymbol((bits[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0');
        break;
    }
    case 4: {
        const char* bytes = nullptr;
        unsigned int length = 0;
        out->appendCString("octet(");
        error = readOctetsInPlace(bytes, length);
        if (error != nullptr)
            out->appendCString(error->cString());
        else
            out->appendBytes(bytes, length);
        out->appendSymbol(')');
        break;
    }
    case 5:
        out->appendCString("NULL");
        error = skip();
        if (error != nullptr) out->appendCString(error->cString());
        break;
    case 6: {
        unsigned int components[20];
        unsigned int count = 20;
        out->appendCString("OBJECTID");
        error = readObjectID(components, count);
        for (unsigned int i = 0; i < count; ++i) {
            out->appendSymbol(i == 0 ? ' ' : '.');
            out->appendNumber((int)components[i]);
        }
        if (error != nullptr) {
            out->appendSymbol(' ');
            out->appendCString(error->cString());
        }
        break;
    }
    case 23:
    case 24: {
        unsigned int time = 0;
        out->appendCString("time(");
        error = readTimeStamp(time);
        if (error != nullptr) {
            out->appendCString(error->cString());
        } else {
            char date[64];
            char* stop = PutIMAPDateInBuffer(time, 0, date, date + sizeof date - 1);
            if (stop != nullptr) out->appendBytes(date, (std::size_t)(stop - date));
        }
        out->appendSymbol(')');
        break;
    }
    default: {
        out->appendCString("UNIVERSAL ");
        out->appendNumber((int)tag);
        out->appendSymbol('(');
        char code;
        BERPackedData content;
        error = readUniversalCode(code, content, constructed);
        if (error != nullptr)
            out->appendCString(error->cString());
        else
            appendRaw(*out, content);
        out->appendSymbol(')');
        break;
    }
    }
    return out;
}

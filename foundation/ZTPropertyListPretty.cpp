// The pretty form (description), the form of every settings file. A container goes on one line
// when its items are short; otherwise one item per line, indented two spaces per level. The
// bytes equal building each item's description and indenting it, but everything is written
// straight into one buffer: an item's one-line length is measured with an early stop, and the
// indentation of nested levels is carried down instead of re-copying each level's text.

// system
#include <cstring>
#include <typeinfo>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

namespace {

constexpr std::size_t doesNotFit = std::size_t(-1);
// A container fits on one line while its running total stays at or below this.
constexpr std::size_t oneLineLimit = 69;
// Strings this long have each LF written as the end of a quoted part.
constexpr std::size_t longText = 1000;

enum class Kind { string, array, dictionary, other };

// Only the exact classes take the direct path; any subclass may have its own description.
Kind kindOf(const ZTObject* object)
{
    const std::type_info& type = typeid(*object);
    if (type == typeid(ZTString) || type == typeid(ZTMutableString) ||
        type == typeid(ZTConstantString))
        return Kind::string;
    if (type == typeid(ZTArray)) return Kind::array;
    if (type == typeid(ZTDictionary)) return Kind::dictionary;
    return Kind::other;
}

std::size_t escapedLength(unsigned char c)
{
    if (c == '\n' || c == '\r' || c == '\t' || c == '\\' || c == '"') return 2;
    return c < 0x20 ? 4 : 1;
}

bool isAtom(const char* text)
{
    if (text[0] == '\0' || text[0] == '-' || text[0] == ' ') return false;
    for (const char* p = text; *p != '\0'; p++)
        if (!ZTIsGoodStringSymbol(*p)) return false;
    return true;
}

// Length of the pretty form of a text when it is at most limit bytes and holds no LF, else
// doesNotFit. Looks at no more than about limit bytes.
std::size_t measureText(const char* text, std::size_t limit)
{
    std::size_t n = strnlen(text, limit + 1);
    if (n > limit) return doesNotFit;
    if (isAtom(text)) return n;
    std::size_t total = 2;
    for (std::size_t i = 0; i < n; i++) total += escapedLength(static_cast<unsigned char>(text[i]));
    return total <= limit ? total : doesNotFit;
}

std::size_t measure(const ZTObject* object, std::size_t limit);

// The running total of an array decides its layout; on one line its length is that total.
std::size_t measureArray(const ZBArray& array, std::size_t limit)
{
    std::size_t total = 0;
    for (int i = 0; i < array.count(); i++) {
        std::size_t item = measure(array.objectAtIndex(i), oneLineLimit + 1);
        if (item == doesNotFit) return doesNotFit;
        total += item + 2;
        if (total > oneLineLimit) return doesNotFit;
    }
    std::size_t length = array.count() == 0 ? 2 : total;
    return length <= limit ? length : doesNotFit;
}

// The layout of a dictionary counts the raw key lengths, its one-line length the presented
// keys; oneLine reports the layout.
std::size_t measureDictionary(const ZBDictionary& dictionary, std::size_t limit, bool& oneLine)
{
    oneLine = false;
    std::size_t total = 0;
    std::size_t length = 2;
    for (unsigned int i = 0; i < dictionary.count(); i++) {
        std::size_t value = measure(dictionary.objectAtIndex(i), oneLineLimit + 1);
        if (value == doesNotFit) return doesNotFit;
        const char* key = dictionary.keyAtIndex(i);
        std::size_t rawKey = strnlen(key, oneLineLimit + 1);
        total += 3 + value + rawKey + 2;
        if (total > oneLineLimit) return doesNotFit;
        length += measureText(key, doesNotFit - 1) + value + 5;
    }
    oneLine = true;
    return length <= limit ? length : doesNotFit;
}

std::size_t measure(const ZTObject* object, std::size_t limit)
{
    switch (kindOf(object)) {
    case Kind::string:
        return measureText(static_cast<const ZTString*>(object)->cString(), limit);
    case Kind::array:
        return measureArray(*static_cast<const ZTArray*>(object), limit);
    case Kind::dictionary: {
        bool oneLine;
        return measureDictionary(*static_cast<const ZTDictionary*>(object), limit, oneLine);
    }
    case Kind::other:
        break;
    }
    const ZTString* text = object->description();
    std::size_t n = text->length();
    if (n > limit || std::memchr(text->cString(), '\n', n) != nullptr) return doesNotFit;
    return n;
}

void appendSpaces(ZBMutableData& out, unsigned int n)
{
    static const char spaces[] = "                                ";
    while (n > 0) {
        unsigned int k = n < sizeof spaces - 1 ? n : unsigned(sizeof spaces - 1);
        out.appendBytes(spaces, k);
        n -= k;
    }
}

// Appends the bytes with indent spaces after every LF.
void appendIndented(ZBMutableData& out, const char* bytes, std::size_t n, unsigned int indent)
{
    const char* end = bytes + n;
    while (bytes < end) {
        const char* lf = static_cast<const char*>(std::memchr(bytes, '\n', std::size_t(end - bytes)));
        if (lf == nullptr) {
            out.appendBytes(bytes, std::size_t(end - bytes));
            return;
        }
        out.appendBytes(bytes, std::size_t(lf - bytes) + 1);
        appendSpaces(out, indent);
        bytes = lf + 1;
    }
}

void writeText(ZBMutableData& out, const char* text, unsigned int indent)
{
    std::size_t n = std::strlen(text);
    if (n < longText || std::memchr(text, '\n', n) == nullptr) {
        out.appendDumpedCString(text, n);
        return;
    }
    // Rare: a long multi-line value, one quoted part per line.
    ZBAutoreleasePool pool;
    const ZTString* pretty = ZTString::stringWithPresentation(text);
    appendIndented(out, pretty->cString(), pretty->length(), indent);
}

void write(ZBMutableData& out, const ZTObject* object, unsigned int indent);

void writeArray(ZBMutableData& out, const ZBArray& array, unsigned int indent)
{
    int n = array.count();
    if (measureArray(array, oneLineLimit) != doesNotFit) {
        out.appendSymbol('(');
        for (int i = 0; i < n; i++) {
            if (i > 0) out.appendBytes(", ", 2);
            write(out, array.objectAtIndex(i), indent);
        }
        out.appendSymbol(')');
        return;
    }
    out.appendSymbol('(');
    for (int i = 0; i < n; i++) {
        out.appendEOL();
        appendSpaces(out, indent + 2);
        write(out, array.objectAtIndex(i), indent + 2);
        if (i + 1 < n) out.appendSymbol(',');
    }
    out.appendEOL();
    appendSpaces(out, indent);
    out.appendSymbol(')');
}

void writeDictionary(ZBMutableData& out, const ZBDictionary& dictionary, unsigned int indent)
{
    unsigned int n = dictionary.count();
    bool oneLine;
    measureDictionary(dictionary, doesNotFit - 1, oneLine);
    out.appendSymbol('{');
    if (oneLine) {
        for (unsigned int i = 0; i < n; i++) {
            out.appendSymbol(' ');
            writeText(out, dictionary.keyAtIndex(i), indent);
            out.appendBytes(" = ", 3);
            write(out, dictionary.objectAtIndex(i), indent);
            out.appendSymbol(';');
        }
        out.appendSymbol('}');
        return;
    }
    for (unsigned int i = 0; i < n; i++) {
        out.appendEOL();
        appendSpaces(out, indent + 2);
        // The key is not part of the indented value, so its own line breaks get only ours.
        writeText(out, dictionary.keyAtIndex(i), indent);
        out.appendBytes(" =  ", 4);
        write(out, dictionary.objectAtIndex(i), indent + 2);
        out.appendSymbol(';');
    }
    out.appendEOL();
    appendSpaces(out, indent);
    out.appendSymbol('}');
}

void write(ZBMutableData& out, const ZTObject* object, unsigned int indent)
{
    switch (kindOf(object)) {
    case Kind::string:
        writeText(out, static_cast<const ZTString*>(object)->cString(), indent);
        return;
    case Kind::array:
        writeArray(out, *static_cast<const ZTArray*>(object), indent);
        return;
    case Kind::dictionary:
        writeDictionary(out, *static_cast<const ZTDictionary*>(object), indent);
        return;
    case Kind::other:
        break;
    }
    const ZTString* text = object->description();
    appendIndented(out, text->cString(), text->length(), indent);
}

ZTMutableString* finish(ZBMutableData& out)
{
    out.appendSymbol('\0');
    return new ZTMutableString(out.passBuffer(), ZTObject::autoreleasedObject, adoptBytes);
}

}  // namespace

ZTMutableString* ZBArray::presentation() const
{
    ZBMutableData out(256);
    writeArray(out, *this, 0);
    return finish(out);
}

const ZTString* ZTArray::description() const
{
    return presentation();
}

const ZTString* ZTDictionary::description() const
{
    ZBMutableData out(256);
    writeDictionary(out, *this, 0);
    return finish(out);
}

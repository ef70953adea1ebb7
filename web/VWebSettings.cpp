// The request object: filling it from a query and a body file, the field index, and the
// getters over query fields and multipart parts.

// system
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

// foundation
#include "foundation/ZTAlloc.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/MIMEWords.h"
#include "mailformats/TabbedFields.h"
#include "mailformats/VMIME.h"

// kernel
#include "kernel/Server.h"

// queue
#include "queue/VTempFile.h"

// this folder
#include "web/VWebSettings.h"

// Holds one request's parameters and answers questions about them by name and occurrence number.
// setURLParams and setBody parse new input into local indexes and store it once nothing more can
// fail. The field index keeps byte offsets into the query and the URL-encoded body, the part index
// keeps pointers into the parsed MIME tree, so an index must change together with its data. The
// value getters go through locate, which applies the view filter and picks a field or a part, and
// mostly on to readValue, which decodes or reads it; the typed getters build on
// getStringParameter. clean empties the object for the next request.
const char tMultipartFormData[] = "multipart/form-data";
const char tApplWWWURLEncoded[] = "application/x-www-form-urlencoded";
constinit const ZTConstantString tRenameRemovePage{"RenameRemove"};
constinit const ZTConstantString tDefaultHTML{"default.html"};
constinit const ZTConstantString tIndexHTML{"index.html"};
constinit const ZTConstantString tUnlimited{"Unlimited"};
constinit const ZTConstantString tIPAdresses{"IP Addresses"};
constinit const ZTConstantString tAuthentication{"Authentication"};

constinit const ZTConstantString ReadableFormSource::ID{"ReadableFormSource"};
// An error is the address of one of these constants and nullptr means success.
constinit const ZTConstantString VWebSettings::BodyAlreadySetError{"the request body is already set"};
constinit const ZTConstantString VWebSettings::BodyTooLargeError{"the form body is too large"};
constinit const ZTConstantString VWebSettings::TooManyParametersError{"too many form parameters"};
constinit const ZTConstantString VWebSettings::FormParseError{"failed to parse the form body"};

namespace {

// Room for a 19-digit 64-bit number with its sign and a unit letter; getStringParameter cuts
// longer text to this length.
constexpr unsigned int maxNumberText = 31;

// Both index maps are filled and searched with keys made here, which is what makes names match
// without regard to case. The length is passed because a name inside a query has no NUL after it.
std::string lowerKey(const char* bytes, unsigned int length)
{
    std::string key(bytes, length);
    for (char& c : key) c = ZTToLower(c);
    return key;
}

// "+" a blank, "%HH" the byte; any other "%" stays as written. False when a NUL results.
bool decodeValue(const char* bytes, unsigned int length, ZBMutableData& out)
{
    for (unsigned int i = 0; i < length; i++) {
        char c = bytes[i];
        if (c == '+') c = ' ';
        else if (c == '%' && i + 2 < length && ZTHexDigit(bytes[i + 1]) >= 0 &&
                 ZTHexDigit(bytes[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, an "A". In "100%" no two digits follow, so the "%" is
            // kept.
            c = char(ZTHexDigit(bytes[i + 1]) * 16 + ZTHexDigit(bytes[i + 2]));
            i += 2;
        }
        // Callers treat values as C strings, where a NUL would hide the rest. out may hold a
        // decoded beginning by now, so it must not be used after false.
        if (c == 0) return false;
        out.appendSymbol(c);
    }
    return true;
}

// CR LF and a lone CR become LF, in place.
void decodeCRLF(ZBMutableData& data)
{
    char* bytes = data.mutableBytes();
    // The write position w never passes the read position, so no second buffer is needed: the 4
    // bytes of "a", CR, LF, "b" become 3.
    unsigned int w = 0, n = data.length();
    for (unsigned int r = 0; r < n; r++) {
        if (bytes[r] == '\r') {
            bytes[w++] = '\n';
            if (r + 1 < n && bytes[r + 1] == '\n') r++;
        } else {
            bytes[w++] = bytes[r];
        }
    }
    data.setLength(w);
}

// Blanks, an optional sign and at least one digit; false past most (or below -most - 1). The
// cursor ends after the digits.
bool readNumber(const char*& p, long long& value, long long most = INT_MAX)
{
    while (*p == ' ' || *p == '\t') p++;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') p++;
    if (!ZTIsDigit(*p)) return false;
    // A negative number may go one further from zero, so that INT_MIN and LLONG_MIN can be read.
    unsigned long long limit = (unsigned long long)most + (negative ? 1 : 0), n = 0;
    for (; ZTIsDigit(*p); p++) {
        unsigned digit = unsigned(*p - '0');
        // Tested before multiplying, so n cannot overflow. With the limit 2147483647 and n =
        // 214748364, a digit 7 gives 2147483640 / 10 = 214748364 and passes, a digit 8 gives
        // 214748363 and is refused.
        if (n > (limit - digit) / 10) return false;
        n = n * 10 + digit;
    }
    // Negated while still unsigned, because the magnitude of LLONG_MIN does not fit a signed
    // value.
    value = negative ? (long long)(0 - n) : (long long)n;
    return true;
}

// Parts are read straight from the body file with no transfer decoding, so callers use this to
// turn away encodings such as base64. A part that names no encoding passes.
bool notEncoded(const MIMEBodyElem* part)
{
    const char* e = part->encoding;
    // "binary" is no encoding either (RFC 2045): the bytes are the content.
    return e == nullptr || e == MIMEEncoding7bit || e == MIMEEncoding8bit ||
           ZTEqualStringsNoCase(e, "7bit") || ZTEqualStringsNoCase(e, "8bit") ||
           ZTEqualStringsNoCase(e, "binary");
}

// The nodes of a tree; the parser stops adding them at MIMEMaxParts.
unsigned int countNodes(const MIMEBodyElem* node)
{
    unsigned int n = 0;
    // Siblings are walked by the loop and children by recursion, so the depth of the calls follows
    // the nesting and not the number of parts.
    for (; node != nullptr; node = node->next) n += 1 + countNodes(node->subParts);
    return n;
}

// True when some container of the tree was given up at the parser's limits.
bool hasDemotedContainer(const MIMEBodyElem* node)
{
    for (; node != nullptr; node = node->next) {
        // A node typed as text that still carries a boundary is taken as such a container;
        // text/plain is exempt.
        if (node->type == MIMETypeText && node->boundary != nullptr &&
            node->subtype != MIMESubtypePlain)
            return true;
        if (hasDemotedContainer(node->subParts)) return true;
    }
    return false;
}

// The known body type for a type text, compared without case.
const char* knownBodyType(const char* type)
{
    // Returns the shared constant itself, because setBody then tells the types apart by comparing
    // pointers. Unknown types and null come back unchanged.
    if (type == tMultipartFormData || (type != nullptr && ZTEqualStringsNoCase(type, tMultipartFormData)))
        return tMultipartFormData;
    if (type == tApplWWWURLEncoded || (type != nullptr && ZTEqualStringsNoCase(type, tApplWWWURLEncoded)))
        return tApplWWWURLEncoded;
    return type;
}

// The quoted "filename" of a form part's Content-Disposition read as browsers write it: a
// backslash quotes only a double quote or a backslash, and is kept before anything else, so
// that a client path ("C:\Users\x\a.txt") keeps its separators (RFC 7578 4.2); "%22" is a
// double quote, as HTML forms escape it (their "%0D" and "%0A" stay: a name holds no line
// break). False when the field has no quoted filename (the parser's reading then stands).
bool FormFileName(const std::string& header, std::string& name)
{
    for (size_t line = 0; line < header.size();) {
        size_t end = header.find('\n', line);
        if (end == std::string::npos) end = header.size();
        static const char field[] = "content-disposition:";
        if (end - line > sizeof field - 1 && strncasecmp(header.data() + line, field, sizeof field - 1) == 0) {
            const std::string value = header.substr(line + sizeof field - 1, end - line - (sizeof field - 1));
            for (size_t at = value.find(';'); at != std::string::npos; at = value.find(';', at + 1)) {
                size_t p = value.find_first_not_of(" \t", at + 1);
                static const char key[] = "filename=\"";
                // value is NUL-terminated, so the comparison stops by itself near the end.
                // "filename*=" does not match, as the key needs "=" right after the word.
                if (p == std::string::npos || strncasecmp(value.data() + p, key, sizeof key - 1) != 0) continue;
                name.clear();
                for (p += sizeof key - 1; p < value.size() && value[p] != '"'; p++) {
                    // Steps over the backslash so that the quoted character is added below; the
                    // loop then moves past it, and an escaped double quote does not end the name.
                    if (value[p] == '\\' && p + 1 < value.size() && (value[p + 1] == '"' || value[p + 1] == '\\')) p++;
                    if (value.compare(p, 3, "%22") == 0) {
                        name += '"';
                        p += 2;
                    } else if (value[p] != '\r') {
                        name += value[p];
                    }
                }
                // False when the closing quote is missing. name then holds a partial text, which
                // the caller drops.
                return p < value.size();
            }
            // The first Content-Disposition line decides; later ones are not looked at.
            return false;
        }
        line = end + 1;
    }
    return false;
}

}  // namespace

const ZTString* ReadableFormSource::classID() const { return &ID; }

VWebSettings::~VWebSettings() { clean(); }

// Filling ------------------------------------------------------------------------------------

ZTError VWebSettings::indexFields(FieldIndex& index, const ZBData* query, const ZBData* body)
{
    index.clear();
    unsigned int count = 0;
    // The query comes first, an order that occurrence and isInQuery rely on. count runs over both
    // sources, so the limit holds for the request as a whole.
    for (const ZBData* source : {query, body}) {
        if (source == nullptr) continue;
        const char* text = source->bytes();
        const unsigned int length = source->length();
        unsigned int start = 0;
        while (start < length) {
            const void* amp = std::memchr(text + start, '&', length - start);
            unsigned int end = amp != nullptr ? unsigned(static_cast<const char*>(amp) - text) : length;
            // The field takes its "&" with it, so that deleting it removes the separator too.
            unsigned int fieldEnd = amp != nullptr ? end + 1 : end;
            // Empty fields, as in "a=1&&b=2", are neither indexed nor counted.
            if (end > start) {
                if (++count > maxParameters) return &TooManyParametersError;
                const void* eq = std::memchr(text + start, '=', end - start);
                unsigned int nameEnd = eq != nullptr ? unsigned(static_cast<const char*>(eq) - text) : end;
                // Offsets, not pointers, so they survive a move of the buffer's owner. In
                // "a=1&b=22" the second field has start 4, nameEnd 5, valueStart 6, valueLength 2
                // and fieldEnd 8.
                Field field{source == body, false, start, fieldEnd, 0, 0, nameEnd};
                if (eq != nullptr) {
                    field.valueStart = nameEnd + 1;
                    field.valueLength = end - nameEnd - 1;
                    // The name is indexed as written, without decoding; a field without "=" gets
                    // no entry here.
                    index.named[lowerKey(text + start, nameEnd - start)].push_back(field);
                }
                // Every "name.x" prefix of the name is an image button named so.
                for (unsigned int p = start; p + 2 <= nameEnd; p++) {
                    if (text[p] != '.' || text[p + 1] != 'x') continue;
                    // One entry is enough however many ".x" the name holds, because occurrence
                    // tests the wanted prefix itself. A field "a.x=5" is thus found as "a.x" with
                    // its value and as "a" with an empty one.
                    index.images.push_back({source == body, true, start, fieldEnd, 0, 0, nameEnd});
                    break;
                }
            }
            start = fieldEnd;
        }
    }
    return nullptr;
}

// The index points into the tree, which must live as long as the index. Only the parts directly
// under the root are indexed, and those without a name are passed over.
ZTError VWebSettings::indexParts(PartIndex& index, const MIMEBodyElem* root)
{
    index.clear();
    if (root == nullptr) return nullptr;
    if (root->type != MIMETypeMultipart || hasDemotedContainer(root->subParts))
        return &FormParseError;
    // A full tree may have lost parts: refused rather than read in part.
    unsigned int nodes = countNodes(root);
    if (nodes >= unsigned(MIMEMaxParts) || nodes > maxParameters) return &TooManyParametersError;
    for (const MIMEBodyElem* part = root->subParts; part != nullptr; part = part->next) {
        const char* name = part->dispositionName;
        if (name == nullptr) continue;
        unsigned int length = unsigned(std::strlen(name));
        index[lowerKey(name, length)].push_back(part);
        // As with URL fields, a part "save.x" also answers to "save".
        if (length >= 2 && std::strcmp(name + length - 2, ".x") == 0)
            index[lowerKey(name, length - 2)].push_back(part);
    }
    return nullptr;
}

// Needed after each edit of the query or body, since inserted or removed bytes shift the offsets
// behind them. Field pointers taken earlier are invalid afterwards.
void VWebSettings::reindex()
{
    // Inputs were checked when they came in; edits only shrink them or add one field.
    (void)indexFields(fields, query.get(), urlEncodedBody.get());
}

ZTError VWebSettings::setURLParams(const char* bytes, unsigned int length)
{
    ZBRef<VMutableData> next = ZBRef<VMutableData>::adopt(new VMutableData(length, ZTObject::plainObject));
    next->unescaped().appendBytes(bytes, length);
    FieldIndex index;
    // Built aside: when the new query has too many fields, the old query and its index stay as
    // they were. The fields of a body already set count towards the limit.
    ZT_TRY(indexFields(index, next.get(), urlEncodedBody.get()));
    query = std::move(next);
    fields.swap(index);
    return nullptr;
}

ZTError VWebSettings::setBody(VTempFileHolder&& held, unsigned int offset, const char* type,
                              const char* lineEnd)
{
    // Taken over before the checks, so the caller gives up the file even when the body is refused.
    VTempFileHolder file = std::move(held);
    // One body per request; clean must run before another is accepted.
    if (bodyFile) return &BodyAlreadySetError;
    if (file == nullptr) return &FormParseError;
    type = knownBodyType(type);
    const char* eol = lineEnd != nullptr ? lineEnd : "\r\n";
    std::unique_ptr<MIMEBodyElem> tree;
    PartIndex partIndex;
    ZBRef<VMutableData> encoded;
    FieldIndex fieldIndex;
    if (type == tMultipartFormData) {
        // The parser reads the file through this line end, and the tree's offsets are measured
        // that way. readValue therefore opens its source with the same one.
        ReadableTempFile source(file.get(), eol);
        tree.reset(ParseMIMEMessage(&source, nullptr));
        if (tree == nullptr) return &FormParseError;
        for (MIMEBodyElem* part = tree->subParts; part != nullptr; part = part->next) {
            if (part->fileName == nullptr || part->bodyStart <= part->partStart) continue;
            ZBMutableData header;
            // When the part's header cannot be read again, the file name found by the parser
            // stays.
            if (source.read(0, header, part->partStart, part->bodyStart - part->partStart) != nullptr) continue;
            std::string name;
            if (!FormFileName(std::string(header.bytes(), header.length()), name)) continue;
            // The tree owns the name, so the old text is freed before the new copy takes its
            // place.
            std::free(part->fileName);
            part->fileName = MIMECopyText(name.data(), unsigned(name.size()));
        }
        ZT_TRY(indexParts(partIndex, tree.get()));
    } else if (type == tApplWWWURLEncoded) {
        unsigned int size = file->getFileSize();
        // Keeps the unsigned size - offset below from wrapping round.
        if (offset > size) return &FormParseError;
        if (size - offset > maxURLEncodedBody) return &BodyTooLargeError;
        encoded = ZBRef<VMutableData>::adopt(new VMutableData(size - offset, ZTObject::plainObject));
        encoded->setLength(size - offset);
        ZT_TRY(file->readViaBuffer(offset, encoded->mutableBytes(), size - offset));
        // Indexed together with the present query, so that the new index can replace the old one
        // whole.
        ZT_TRY(indexFields(fieldIndex, query.get(), encoded.get()));
    }
    // Nothing from here on can fail: a refused body has left the object unchanged. Bodies of other
    // types are just kept as a file for getReadableBody and getBodyFile.
    bodyFile = std::move(file);
    bodyOffset = offset;
    bodyType = type;
    bodyLineEnd = eol;
    if (type == tMultipartFormData) {
        multipart = std::move(tree);
        // The index stays valid through the move, since the tree's nodes keep their addresses.
        parts.swap(partIndex);
    } else if (type == tApplWWWURLEncoded) {
        urlEncodedBody = std::move(encoded);
        fields.swap(fieldIndex);
    }
    return nullptr;
}

void VWebSettings::clean()
{
    query = nullptr;
    bodyFile = nullptr;
    urlEncodedBody = nullptr;
    bodyType = nullptr;
    multipart.reset();
    fields.clear();
    // These entries point into the tree freed above, so the two must be cleared together.
    parts.clear();
    showAllParameters();
    // A session serves many connections: a log page's reading never carries over.
    pageExpansion = false;
    remoteImages = false;
    storedFile = false;
    expansionOffset = 0;
    expansionFile = 0;
    expansionStarted = 0;
}

// With a view set, true when at least one of the view's names can be read. Without one, the mere
// presence of a query or parsed body counts, even an empty query.
bool VWebSettings::hasParams() const
{
    // A URL-encoded body carries the fields of a posted form, as a query does.
    if (viewOnly) {
        for (const char* const* n = viewNames; n != nullptr && *n != nullptr; n++) {
            if (hasParameter(*n)) return true;
        }
        return false;
    }
    return query || urlEncodedBody || multipart != nullptr;
}

// The file stays owned by this object; the pointer is good until clean. Either output may be null.
VTempFile* VWebSettings::getBodyFile(unsigned int* offset, const char** type) const
{
    if (offset != nullptr) *offset = bodyOffset;
    if (type != nullptr) *type = bodyType;
    return bodyFile.get();
}

// The new field goes to the front, so it becomes occurrence 0 of its name: "a" with "1" turns
// "b=2" into "a=1&b=2". Name and value are inserted as given, so they must already be URL-encoded:
// an "&" would split the field, and "+" is later read as a blank.
void VWebSettings::insertURLParameter(const char* value, const char* name)
{
    if (name == nullptr) return;
    if (!query) query = ZBRef<VMutableData>::adopt(new VMutableData(100, ZTObject::plainObject));
    ZBMutableData& raw = query->unescaped();
    std::string field = std::string(name) + "=" + (value != nullptr ? value : "") + "&";
    raw.insertBytes(field.data(), unsigned(field.size()), 0, 0);
    reindex();
}

bool VWebSettings::deleteURLParameter(const char* name, int n)
{
    if (name == nullptr || n < 0) return false;
    unsigned int count = 0;
    // Goes past the view filter and looks at URL-encoded fields only, so multipart parts are never
    // deleted.
    const Field* found = occurrence(name, unsigned(n), count);
    if (found == nullptr) return false;
    const Field& field = *found;
    VMutableData* source = field.inBody ? urlEncodedBody.get() : query.get();
    // Taking "b" (bytes 4 to 8) out of "a=1&b=2&c=3" leaves "a=1&c=3". Removing the last field
    // leaves a trailing "&", which indexes as nothing.
    source->removeBytes(field.fieldStart, field.fieldEnd - field.fieldStart);
    reindex();
    return true;
}

// Reading ------------------------------------------------------------------------------------

void VWebSettings::setViewParameters(const char* const* names)
{
    viewOnly = true;
    // Only the pointer is kept, so the null-terminated list must outlive the view. A null list
    // hides all names.
    viewNames = names;
}

bool VWebSettings::visible(const char* name) const
{
    if (!viewOnly) return true;
    for (const char* const* n = viewNames; n != nullptr && *n != nullptr; n++) {
        if (strcasecmp(*n, name) == 0) return true;
    }
    return false;
}

// Finds the index-th URL-encoded field of a name, counting plain fields and image buttons
// together, and sets count to their total so that locate can go on with the parts. The pointer
// returned is good until the next reindex.
const VWebSettings::Field* VWebSettings::occurrence(const char* name, unsigned int index,
                                                   unsigned int& count) const
{
    std::string key = lowerKey(name, unsigned(std::strlen(name)));
    auto f = fields.named.find(key);
    const std::vector<Field>* named = f != fields.named.end() ? &f->second : nullptr;
    std::vector<const Field*> images;
    const size_t length = key.size();
    for (const Field& image : fields.images) {
        const ZBData* source = image.inBody ? static_cast<const ZBData*>(urlEncodedBody.get())
                                            : static_cast<const ZBData*>(query.get());
        // The wanted name and ".x" must fit in the field's name: for "save" and a field "save.x"
        // from 10 to 16, 10 + 4 + 2 = 16 just fits.
        if (source == nullptr || image.fieldStart + length + 2 > image.nameEnd) continue;
        const char* text = source->bytes() + image.fieldStart;
        if (text[length] != '.' || text[length + 1] != 'x') continue;
        size_t i = 0;
        while (i < length && ZTToLower(text[i]) == key[i]) i++;
        if (i == length) images.push_back(&image);
    }
    const size_t namedCount = named != nullptr ? named->size() : 0;
    count = unsigned(namedCount + images.size());
    if (index >= count) return nullptr;
    // Without image buttons the list can be indexed directly. It cannot be null here, since index
    // is below count.
    if (images.empty()) return &(*named)[index];
    // Both lists are in the order given: the query first, then the body.
    auto earlier = [](const Field& a, const Field& b) {
        return a.inBody != b.inBody ? !a.inBody : a.fieldStart < b.fieldStart;
    };
    size_t n = 0, m = 0;
    for (;;) {
        // Merges two sorted lists, taking the earlier head each time. As index is below count, the
        // wanted entry comes up before both lists run out.
        bool takeNamed = m == images.size() || (n < namedCount && earlier((*named)[n], *images[m]));
        const Field* next = takeNamed ? &(*named)[n++] : images[m++];
        if (index-- == 0) return next;
    }
}

bool VWebSettings::locate(const char* name, int n, Found& found) const
{
    if (name == nullptr || n < 0 || !visible(name)) return false;
    std::string key = lowerKey(name, unsigned(std::strlen(name)));
    unsigned int index = unsigned(n);
    unsigned int count = 0;
    found.field = occurrence(name, index, count);
    if (found.field != nullptr) return true;
    // Cannot wrap: occurrence returned null, so index is at least count.
    index -= count;
    auto p = parts.find(key);
    if (p == parts.end() || index >= p->second.size()) return false;
    found.part = p->second[index];
    return true;
}

// Appends at most maxLength bytes from offset on and returns how many there were from there to the
// end: 10 bytes with offset 4 and maxLength 3 append 3 and return 6. -1 means the value cannot be
// read, -2 that offset lies past its end.
int VWebSettings::readValue(const Found& found, bool anyType, unsigned int offset,
                            unsigned int maxLength, ZBMutableData& out) const
{
    if (found.field != nullptr) {
        const Field& field = *found.field;
        const ZBData* source = field.inBody ? static_cast<const ZBData*>(urlEncodedBody.get())
                                            : static_cast<const ZBData*>(query.get());
        ZBMutableData value;
        // Decoded anew on each call, so offset counts decoded bytes. An image button stands for a
        // click and reads as an empty value.
        if (!field.imageButton &&
            !decodeValue(source->bytes() + field.valueStart, field.valueLength, value))
            return -1;
        if (offset > value.length()) return -2;
        unsigned int rest = value.length() - offset;
        out.appendBytes(value.bytes() + offset, rest < maxLength ? rest : maxLength);
        return int(rest);
    }
    const MIMEBodyElem* part = found.part;
    if (!notEncoded(part)) return -1;
    if (!anyType && part->type != MIMETypeText) return -1;
    unsigned int size = part->partEnd - part->bodyStart;
    // An offset equal to the size is allowed and gives 0, which tells a caller reading in steps
    // that it is done.
    if (offset > size) return -2;
    unsigned int rest = size - offset, take = rest < maxLength ? rest : maxLength;
    ReadableTempFile source(bodyFile.get(), bodyLineEnd);
    unsigned int at = out.length();
    ZTError error = source.read(at, out, part->bodyStart + offset, take);
    if (error != nullptr) {
        // Takes back what a failed read may have added, leaving earlier content of out alone.
        out.setLength(at);
        ServerLog(0, "failed to read a MIME web parameter part. %X", error);
        return -1;
    }
    return int(rest);
}

// With a null buffer returns the whole length, otherwise the number of bytes copied, which shows
// no cut. No NUL is added and line ends stay as sent.
int VWebSettings::getParameter(char* buffer, unsigned int size, const char* name, int n) const
{
    Found found;
    if (!locate(name, n, found)) return -1;
    ZBMutableData value;
    int whole = readValue(found, false, 0, buffer != nullptr ? size : 0, value);
    if (whole < 0) return -1;
    if (buffer == nullptr) return whole;
    if (value.length() > 0) std::memcpy(buffer, value.bytes(), value.length());
    return int(value.length());
}

// Asks for the length without copying. A value that cannot be read as text, such as an encoded
// part or one holding "%00", counts as absent.
bool VWebSettings::hasParameter(const char* name, int n) const
{
    return getParameter(nullptr, 0, name, n) >= 0;
}

bool VWebSettings::hasParameter(const ZTString* key, int n) const
{
    return key != nullptr && hasParameter(key->cString(), n);
}

bool VWebSettings::isInQuery(const char* name) const
{
    if (name == nullptr) return false;
    // The query's fields come first.
    unsigned int count = 0;
    const Field* first = occurrence(name, 0, count);
    // So occurrence 0 tells enough: if it lies in the body, the query has none. The view filter is
    // not applied.
    return first != nullptr && !first->inBody;
}

bool VWebSettings::readText(const char* name, int n, unsigned int maxLength, ZBMutableData& out) const
{
    Found found;
    return locate(name, n, found) && readValue(found, false, 0, maxLength, out) >= 0;
}

bool VWebSettings::getStringParameter(char* buffer, unsigned int size, const char* name, int n) const
{
    if (buffer == nullptr || size == 0) return false;
    ZBMutableData value;
    // Line-end pairs shrink to one byte: twice the room always fills the buffer.
    unsigned int room = size <= UINT_MAX / 2 ? size * 2 : UINT_MAX;
    if (!readText(name, n, room, value)) return false;
    decodeCRLF(value);
    // Cut after the line ends are converted, leaving room for the NUL: with size 4, "a", CR, LF,
    // "bcd" gives "a", LF, "b".
    unsigned int length = value.length() < size - 1 ? value.length() : size - 1;
    if (length > 0) std::memcpy(buffer, value.bytes(), length);
    buffer[length] = 0;
    return true;
}

bool VWebSettings::getStringParameter(char* buffer, unsigned int size, const ZTString* key, int n) const
{
    return key != nullptr && getStringParameter(buffer, size, key->cString(), n);
}

bool VWebSettings::getTextParameter(std::string& text, unsigned int maxLength, const char* name, bool trim) const
{
    // One more byte than maxLength, for the NUL. text is left alone when the parameter is missing.
    std::vector<char> buffer(maxLength + 1, 0);
    if (!getStringParameter(buffer.data(), maxLength + 1, name)) return false;
    // Trimmed after the cut, so surrounding blanks use up part of maxLength.
    if (trim) RemoveSurroundingSpacesAndTabs(buffer.data());
    text = buffer.data();
    return true;
}

bool VWebSettings::getTextParameter(std::string& text, unsigned int maxLength, const ZTString* key, bool trim) const
{
    return key != nullptr && getTextParameter(text, maxLength, key->cString(), trim);
}

bool VWebSettings::getWholeTextParameter(std::string& text, unsigned int maxLength, const char* name, bool trim) const
{
    // A missing parameter is no failure: text keeps its value and the answer is true. False means
    // that the value was too long.
    if (!getTextParameter(text, maxLength, name, trim)) return true;
    // This length is taken before line ends are converted and blanks trimmed, so "ab" with CR LF
    // counts as 4.
    int whole = getParameter(nullptr, 0, name);
    return whole < 0 || unsigned(whole) <= maxLength;
}

bool VWebSettings::getWholeTextParameter(std::string& text, unsigned int maxLength, const ZTString* key,
                                         bool trim) const
{
    return key == nullptr || getWholeTextParameter(text, maxLength, key->cString(), trim);
}

char* VWebSettings::getLongParameter(const char* name, int n) const
{
    ZBMutableData value;
    if (!readText(name, n, UINT_MAX, value)) return nullptr;
    decodeCRLF(value);
    // A copy, as value ends with this call. An empty parameter gives "" and a missing one null, so
    // callers can tell them apart.
    return ZTCopyCString(value.bytes() != nullptr ? value.bytes() : "", value.length());
}

char* VWebSettings::getLongParameter(const ZTString* key, int n) const
{
    return key != nullptr ? getLongParameter(key->cString(), n) : nullptr;
}

// min and max are both allowed. Text after the digits is ignored, so "12abc" reads as 12; *value
// is untouched on false.
bool VWebSettings::getNumericParameter(int* value, int min, int max, const char* name, int n) const
{
    char text[maxNumberText + 1];
    if (!getStringParameter(text, sizeof text, name, n)) return false;
    const char* p = text;
    long long number = 0;
    if (!readNumber(p, number) || number < min || number > max) return false;
    *value = int(number);
    return true;
}

bool VWebSettings::getNumericParameter(int* value, int min, int max, const ZTString* key, int n) const
{
    return key != nullptr && getNumericParameter(value, min, max, key->cString(), n);
}

bool VWebSettings::getSizeParameter(int64_t* value, int64_t min, int64_t max, const ZTString* key,
                                    int n) const
{
    char text[maxNumberText + 1];
    if (key == nullptr || !getStringParameter(text, sizeof text, key->cString(), n)) return false;
    const char* p = text;
    while (*p == ' ' || *p == '\t') p++;
    // Typed whole: "unlimted" or "10 MB" is refused, not read as no limit or 10 bytes.
    if (!ZTIsSizeText(p)) return false;
    long long number = 0;
    // "Unlimited" is stored as -1, so it passes only when min is -1 or lower. p stays on the "u",
    // which gives the factor 1 below.
    if (*p == 'u' || *p == 'U') number = -1;
    else if (!readNumber(p, number, LLONG_MAX)) return false;
    // readNumber left p on the unit letter: "10K" becomes 10 * 1024 = 10240.
    long long factor = *p == 'K' || *p == 'k' ? 1024 : *p == 'M' || *p == 'm' ? 1048576 : 1;
    // Compared by division, because the product itself could overflow.
    if (number > LLONG_MAX / factor || number < LLONG_MIN / factor) return false;
    number *= factor;
    if (number < min || number > max) return false;
    *value = number;
    return true;
}

bool VWebSettings::getSizeParameter(int* value, int min, int max, const ZTString* key, int n) const
{
    int64_t number = 0;
    // The bounds are ints, so an accepted number fits the narrower type.
    if (!getSizeParameter(&number, min, max, key, n)) return false;
    *value = int(number);
    return true;
}

// Always returns true and always sets the flag. Browsers do not send an unticked checkbox, so a
// missing value has to read as false; so does anything but the number 1.
bool VWebSettings::getBooleanParameter(bool* flag, const char* name, int n) const
{
    int number = 0;
    *flag = getNumericParameter(&number, 0, 1, name, n) && number == 1;
    return true;
}

bool VWebSettings::getBooleanParameter(bool* flag, const ZTString* key, int n) const
{
    return getBooleanParameter(flag, key != nullptr ? key->cString() : nullptr, n);
}

bool VWebSettings::getLogParameter(int* level, const char* name) const
{
    // A null name falls back to "LogLevel", and the key version below relies on this for a null
    // key.
    return getNumericParameter(level, 0, 5, name != nullptr ? name : "LogLevel", 0);
}

bool VWebSettings::getLogParameter(int* level, const ZTString* key) const
{
    return getLogParameter(level, key != nullptr ? key->cString() : nullptr);
}

bool VWebSettings::getEnumParameter(const char** value, const char* const* table, const char* name) const
{
    int count = 0;
    while (table != nullptr && table[count] != nullptr) count++;
    int index = 0;
    // The form sends the position in the null-terminated table, so a table of 3 texts accepts 0 to
    // 2. An empty or null table accepts nothing.
    if (count == 0 || !getNumericParameter(&index, 0, count - 1, name, 0)) return false;
    *value = table[index];
    return true;
}

bool VWebSettings::getEnumParameter(const char** value, const char* const* table, const ZTString* key) const
{
    return key != nullptr && getEnumParameter(value, table, key->cString());
}

// Reads a value piece by piece: the caller raises offset by each result until 0 comes back. -2, an
// offset past the end, is passed on apart from -1. *part stays null when the value came from a
// URL-encoded field.
int VWebSettings::getBinaryParameter(char* buffer, unsigned int size, unsigned int offset,
                                     const MIMEBodyElem** part, const char* name, int n) const
{
    if (part != nullptr) *part = nullptr;
    Found found;
    if (!locate(name, n, found)) return -1;
    ZBMutableData value;
    int whole = readValue(found, true, offset, buffer != nullptr ? size : 0, value);
    if (whole < 0) return whole;
    if (part != nullptr) *part = found.part;
    if (buffer == nullptr) return whole;
    if (value.length() > 0) std::memcpy(buffer, value.bytes(), value.length());
    return int(value.length());
}

bool VWebSettings::readLongBinaryParameter(ZBMutableData& data, const char* name, int n) const
{
    // Emptied first, and readValue leaves nothing behind on failure, so data is empty whenever the
    // answer is false.
    data.setLength(0);
    Found found;
    return locate(name, n, found) && readValue(found, true, 0, UINT_MAX, data) >= 0;
}

// Gives a source that reads the part in place in the body file, so it must not be used after
// clean. URL-encoded fields and transfer-encoded parts give null.
std::unique_ptr<ReadableFormSource> VWebSettings::getReadableBinaryParameter(
    const MIMEBodyElem** part, const char* name, int n) const
{
    if (part != nullptr) *part = nullptr;
    Found found;
    if (!locate(name, n, found) || found.part == nullptr || !notEncoded(found.part)) return nullptr;
    const MIMEBodyElem* elem = found.part;
    unsigned int start = elem->bodyStart, end = elem->partEnd;
    unsigned int size = end - start;
    // The size test makes sure that a whole header is there, and keeps size - 128 below from
    // wrapping round.
    if (elem->type == MIMETypeApplication && elem->subtype != nullptr &&
        ZTEqualStringsNoCase(elem->subtype, "x-macbinary") && size >= 128) {
        ReadableTempFile source(bodyFile.get(), bodyLineEnd);
        ZBMutableData header;
        if (source.read(0, header, start + 83, 4) == nullptr && header.length() == 4) {
            const unsigned char* b = header.bytesUnsigned();
            // The data fork's length, high byte first: bytes 0, 0, 4, 0 give 1024. Widened before
            // shifting, so a high first byte cannot overflow an int.
            uint64_t fork = uint64_t(b[0]) << 24 | uint64_t(b[1]) << 16 | uint64_t(b[2]) << 8 | b[3];
            // The data fork follows the 128-byte header; a length past the content is a plain file.
            if (fork <= uint64_t(size) - 128) {
                // Narrows the range to the data fork: with a fork of 1024 it covers bytes 128 to
                // 1152 of the part, leaving out the header and what follows the fork.
                start += 128;
                end = start + unsigned(fork);
            }
        }
    }
    if (part != nullptr) *part = elem;
    return std::make_unique<ReadableFormSource>(bodyFile.get(), start, end);
}

std::unique_ptr<ReadableFormSource> VWebSettings::getReadableBody(const char** type) const
{
    if (type != nullptr) *type = bodyType;
    if (!bodyFile) return nullptr;
    unsigned int size = bodyFile->getFileSize();
    // An offset past the end of the file is pulled back to it, which gives an empty source instead
    // of a reversed range.
    return std::make_unique<ReadableFormSource>(bodyFile.get(), bodyOffset < size ? bodyOffset : size, size);
}

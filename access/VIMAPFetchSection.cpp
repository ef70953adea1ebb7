// BODY[section]<partial>: finding the addressed part and producing its text.

// system
#include <cstring>
#include <memory>

// foundation
#include "foundation/ZTReadableSource.h"
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/MessageTextReader.h"
#include "mailformats/VMIME.h"

// this folder
#include "access/VIMAPFetchWriter.h"

namespace {

// Answers one BODY[section] item: the part numbers lead to a node of the MIME tree, the node gives
// a byte range of the source, and the text of that range is written out. fetchSectionText drives
// this; findSectionPart picks the node and tells whether it stands for a whole message, which
// decides if the range starts at the header or at the body. Body text is offered to
// streamLargeText first and read into memory only when that declines. Header text is read,
// filtered and then cut. A failed read sets failedRead, which fetchData checks after the item.
bool isEncapsulating(const MIMEBodyElem* node)
{
    return node->type == MIMETypeMessage && node->subtype == MIMESubtypeRFC822 && node->subParts != nullptr;
}

// Whether the header line (not NUL-terminated) is the named field: name, blanks, ":".
bool lineIsField(const char* line, size_t length, const std::string& name)
{
    if (length < name.size()) return false;
    for (size_t i = 0; i < name.size(); i++)
        if (ZTToLower(line[i]) != ZTToLower(name[i])) return false;
    size_t at = name.size();
    while (at < length && (line[at] == ' ' || line[at] == '\t')) at++;
    // The name must run up to the colon, blanks aside: "Subject-X: a" does not match "Subject",
    // while "Subject : a" does.
    return at < length && line[at] == ':';
}

}  // namespace

const MIMEBodyElem* findSectionPart(const MIMEBodyElem* node, const uint32_t* parts, size_t count,
                                    bool mimeSection, bool* wholeMessage)
{
    // The numbers walk the tree BODYSTRUCTURE shows: the parts of a message are its multipart's
    // children, or the message's single body as part 1, which for message/rfc822 holds an
    // encapsulated message whose own parts the next number counts.
    *wholeMessage = false;
    if (node == nullptr) return nullptr;
    if (count == 0) {
        *wholeMessage = true;
        return node;
    }
    const MIMEBodyElem* within = node;  // whose parts the next number counts
    bool message = true;                // within is a (top-level or encapsulated) message
    for (size_t i = 0; i < count; i++) {
        const MIMEBodyElem* part = nullptr;
        if (within->type == MIMETypeMultipart && within->subParts != nullptr) {
            part = within->subParts;
            for (uint32_t n = 1; n < parts[i] && part != nullptr; n++) part = part->next;
        } else if (message && parts[i] == 1) {
            // A message without child parts has only its own body to offer, as number 1; any other
            // number leaves part null and the section does not exist.
            part = within;
        }
        if (part == nullptr) return nullptr;
        const bool last = i + 1 == count;
        // MIME asks for the part's own header, so this returns before a message/rfc822 part is
        // replaced by the message inside it.
        if (last && mimeSection) return part;
        if (isEncapsulating(part)) {
            // A number that ends here addresses the encapsulated message as a whole.
            if (last) {
                *wholeMessage = true;
                return part->subParts;
            }
            within = part->subParts;
            message = true;
            continue;
        }
        if (last) return part;
        within = part;
        // A plain part has no parts of its own: in a single-body text message, 1 gives the root,
        // but 1.1 finds message false on the second round and returns null.
        message = false;
    }
    return nullptr;
}

void filterHeaderFields(ZBMutableData& data, bool keepListed, const std::vector<std::string>& names)
{
    ZBMutableData kept;
    const char* p = data.bytes();
    const char* end = p + data.length();
    // Continuation lines inherit the decision made for the field line before them, so a folded
    // field stays or goes as a whole. Any that precede the first field are dropped.
    bool keep = false;
    while (p < end) {
        const char* lf = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
        const char* next = lf == nullptr ? end : lf + 1;
        size_t length = size_t(next - p);
        if (length <= 2 && (length == 0 || p[0] == '\r' || p[0] == '\n')) {
            kept.appendBytes(p, size_t(end - p));  // the empty line that ends the header
            break;
        }
        if (p[0] != ' ' && p[0] != '\t') {
            bool listed = false;
            for (const std::string& name : names)
                if (lineIsField(p, length, name)) {
                    listed = true;
                    break;
                }
            // With keepListed true a listed field stays; with it false, an unlisted field has
            // listed false as well, so the two are equal and that field stays.
            keep = listed == keepListed;
        }
        if (keep) kept.appendBytes(p, length);
        p = next;
    }
    data.setData(kept);
}

void VIMAPFetchWriter::fetchSectionText(const fetchSection& section)
{
    out.appendCString("BODY");
    out.appendBytes(section.text.data(), section.text.size());
    if (section.partial) {
        out.appendSymbol('<');
        out.appendUnsigned(section.start);
        out.appendSymbol('>');
    }
    out.appendSymbol(' ');
    if (source == nullptr) {
        out.appendCString("\"\"");
        return;
    }
    const fetchTextKind kind = section.textKind;
    const bool textKinds = kind == sectionNone || kind == sectionText;
    const ZTReadableSource* range = source;
    std::unique_ptr<ZTReadablePortion> portion;
    bool skipHeader = false;
    unsigned int from = 0, to = 0;
    if (section.parts.empty()) {
        skipHeader = kind == sectionText;
    } else {
        bool wholeMessage = false;
        const MIMEBodyElem* node =
            findSectionPart(tree(), section.parts.data(), section.parts.size(), kind == sectionMIME,
                            &wholeMessage);
        if (node == nullptr) {
            out.appendCString("NIL");
            return;
        }
        // A number such as 2 that ends at an ordinary part yields its content without the MIME
        // header; one that ends at an encapsulated message yields that message from its header on.
        bool body = kind == sectionText || (kind == sectionNone && !wholeMessage);
        from = body ? node->bodyStart : node->partStart;
        to = node->partEnd < from ? from : node->partEnd;
        portion = std::make_unique<ZTReadablePortion>(source, from, to);
        range = portion.get();
    }
    ZBMutableData text;
    ZTError error = nullptr;
    if (textKinds) {
        unsigned int skip = section.start, limit = section.length;
        // This gets the offsets rather than portion, because a spill replaces the source that
        // portion was made on.
        if (streamLargeText(portion == nullptr, from, to, skipHeader, section.partial ? &skip : nullptr,
                            section.partial ? &limit : nullptr, "NIL"))
            return;
        error = ReadMessageText(text, range, skipHeader, "\r\n", section.partial ? &skip : nullptr,
                                section.partial ? &limit : nullptr);
    } else {
        error = ReadMessageHeaders(text, range, 0, rawHeaders, "\r\n");
        if (error == nullptr && (kind == sectionHeaderFields || kind == sectionHeaderFieldsNot))
            filterHeaderFields(text, kind == sectionHeaderFields, section.names);
        // The cut applies to the header after filtering: with 12 bytes left, start 10 and length 5
        // give the last 2 bytes, and start 12 gives an empty text.
        if (error == nullptr && section.partial) {
            if (section.start >= text.length()) {
                text.setLength(0);
            } else {
                text.removeBytes(0, section.start);
                if (text.length() > section.length) text.setLength(section.length);
            }
        }
    }
    if (error != nullptr) {
        failedRead = true;
        out.appendCString("NIL");
    } else
        sendNLiteral(&text);
}

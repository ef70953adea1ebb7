// The composite FETCH forms: BODY/BODYSTRUCTURE, the disposition and the envelope.

// system
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// foundation
#include "foundation/ZTReadableSource.h"

// mailformats
#include "mailformats/MessageTextReader.h"
#include "mailformats/RFC822Headers.h"
#include "mailformats/RFC822Parser.h"
#include "mailformats/VMIME.h"

// this folder
#include "access/VIMAPFetchWriter.h"
#include "access/VIMAPMessageFacts.h"

// The size with CR LF line ends is the stored bytes plus one per line end. The line count
// includes a last line without its LF (a part's last line gives its LF to the boundary that
// follows), so that line adds nothing: the size then equals the length of BODY[part].
uint64_t VIMAPFetchWriter::lineEndsOf(const MIMEBodyElem* node, int64_t bodyLines)
{
    if (bodyLines <= 0) return 0;
    if (node->partEnd <= node->bodyStart || source == nullptr) return uint64_t(bodyLines);
    ZBMutableData last;
    if (source->read(0, last, node->partEnd - 1, 1) != nullptr || last.length() != 1)
        return uint64_t(bodyLines);
    return uint64_t(bodyLines) - (last.bytes()[0] == '\n' ? 0 : 1);
}

void VIMAPFetchWriter::fetchBodyStructure(const MIMEBodyElem* node, bool extended)
{
    out.appendSymbol('(');
    if (node == nullptr) {
        out.appendCString("\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 0 0");
    } else if (node->type == MIMETypeMultipart && node->subParts != nullptr) {
        for (const MIMEBodyElem* child = node->subParts; child != nullptr; child = child->next)
            fetchBodyStructure(child, extended);
        out.appendSymbol(' ');
        sendQuoted(node->subtype);
        if (extended) {
            out.appendSymbol(' ');
            sendParameters(node->typeParameters, node->boundary != nullptr ? "boundary" : nullptr,
                           node->boundary);
            out.appendSymbol(' ');
            fetchDisposition(node);
            sendLanguageAndLocation(node);
        }
    } else {
        sendQuoted(node->type);
        out.appendSymbol(' ');
        sendQuoted(node->subtype);
        out.appendSymbol(' ');
        // A file name that only the disposition gives is the part's name too.
        sendParameters(node->typeParameters, node->fileName != nullptr ? "name" : nullptr, node->fileName);
        out.appendSymbol(' ');
        // The field's value as written: clients match a "cid:" URL against the id in brackets.
        if (node->contentID != nullptr && node->contentIDInBrackets)
            sendQuoted(("<" + std::string(node->contentID) + ">").c_str());
        else if (node->contentID != nullptr)
            sendQuoted(node->contentID);
        else
            out.appendCString("NIL");
        out.appendSymbol(' ');
        sendNString(node->description);
        out.appendSymbol(' ');
        // A part without a transfer encoding is 7bit (RFC 2045, 6.1).
        sendQuoted(node->encoding != nullptr ? node->encoding : "7BIT");
        const int64_t bodyLines = node->nLines > node->nHeaderLines ? node->nLines - node->nHeaderLines : 0;
        const uint32_t bytes = node->partEnd > node->bodyStart ? node->partEnd - node->bodyStart : 0;
        out.appendSymbol(' ');
        appendSize(out, uint64_t(bytes) + lineEndsOf(node, bodyLines));
        // A message part always carries an envelope and a body (RFC 3501's body-type-msg): one
        // whose header ends at a boundary or at the end holds none, and shows empty ones.
        if (node->type == MIMETypeMessage && node->subtype == MIMESubtypeRFC822) {
            out.appendSymbol(' ');
            if (node->subParts != nullptr)
                fetchEnvelopeStructure(node->subParts->partStart);
            else
                appendEnvelopeForm(out, nullptr);
            out.appendSymbol(' ');
            fetchBodyStructure(node->subParts, extended);
            out.appendSymbol(' ');
            appendSize(out, uint64_t(bodyLines));
        } else if (node->type == MIMETypeText) {
            out.appendSymbol(' ');
            appendSize(out, uint64_t(bodyLines));
        }
        if (extended) {
            out.appendSymbol(' ');
            sendNString(node->md5);
            out.appendSymbol(' ');
            fetchDisposition(node);
            sendLanguageAndLocation(node);
        }
    }
    out.appendSymbol(')');
}

// The parameter list, or NIL; a name the field lacks is added with the given value.
void VIMAPFetchWriter::sendParameters(const std::vector<std::pair<std::string, std::string>>& parameters,
                                      const char* addedName, const char* addedValue)
{
    bool started = false;
    bool added = addedName == nullptr;
    for (const auto& [name, value] : parameters) {
        startOptionalElement(&started);
        sendQuoted(name.c_str());
        out.appendSymbol(' ');
        sendStringOrLiteral(value.c_str());
        added = added || name == addedName;
    }
    if (!added) {
        startOptionalElement(&started);
        sendQuoted(addedName);
        out.appendSymbol(' ');
        sendStringOrLiteral(addedValue);
    }
    finishOptionalElements(started);
}

void VIMAPFetchWriter::sendNString(const char* s)
{
    if (s == nullptr) out.appendCString("NIL");
    else sendStringOrLiteral(s);
}

// " " language " " location: one tag as a string, several as a list (RFC 3501 body-fld-lang).
void VIMAPFetchWriter::sendLanguageAndLocation(const MIMEBodyElem* node)
{
    out.appendSymbol(' ');
    std::vector<std::string> tags;
    if (node->language != nullptr) {
        const std::string text(node->language);
        size_t at = 0;
        while (at <= text.size()) {
            size_t comma = text.find(',', at);
            if (comma == std::string::npos) comma = text.size();
            const size_t first = text.find_first_not_of(" \t", at);
            if (first != std::string::npos && first < comma)
                tags.push_back(text.substr(first, text.find_last_not_of(" \t", comma - 1) + 1 - first));
            at = comma + 1;
        }
    }
    if (tags.empty()) {
        out.appendCString("NIL");
    } else if (tags.size() == 1) {
        sendStringOrLiteral(tags[0].c_str());
    } else {
        bool started = false;
        for (const std::string& tag : tags) {
            startOptionalElement(&started);
            sendStringOrLiteral(tag.c_str());
        }
        finishOptionalElements(started);
    }
    out.appendSymbol(' ');
    sendNString(node->location);
}

void VIMAPFetchWriter::fetchDisposition(const MIMEBodyElem* node)
{
    if (node->disposition == nullptr) {
        out.appendCString("NIL");
        return;
    }
    out.appendSymbol('(');
    sendQuoted(node->disposition);
    out.appendSymbol(' ');
    // A name that only the content type gives is the file name too.
    sendParameters(node->dispositionParameters, node->fileName != nullptr ? "filename" : nullptr, node->fileName);
    out.appendSymbol(')');
}

// The envelope.

namespace {

struct EnvelopeField {
    const char* name;
    bool address;
};
const EnvelopeField envelopeFields[10] = {
    {"Date", false}, {"Subject", false}, {"From", true}, {"Sender", true}, {"Reply-To", true},
    {"To", true},    {"Cc", true},       {"Bcc", true},  {"In-Reply-To", false}, {"Message-Id", false},
};
enum { fieldFrom = 2, fieldSender = 3, fieldReplyTo = 4 };

void appendQuoted(std::string& field, const char* s)
{
    const unsigned int n = unsigned(std::strlen(s));
    if (needsLiteral(s, n)) {
        field += '{';
        field += std::to_string(n);
        field += "}\r\n";
        field.append(s, n);
        return;
    }
    field += '"';
    for (; *s != '\0'; s++) {
        if (*s == '"' || *s == '\\') field += '\\';
        field += *s;
    }
    field += '"';
}

// Past a quoted string or a comment (nested, with quoted pairs) that starts at p.
const char* skipQuotedOrComment(const char* p, const char* end)
{
    if (*p == '"') {
        for (p++; p < end; p++) {
            if (*p == '\\') {
                if (++p >= end) break;
            } else if (*p == '"') {
                return p + 1;
            }
        }
        return end;
    }
    int depth = 0;
    for (; p < end; p++) {
        if (*p == '\\') {
            if (++p >= end) break;
        } else if (*p == '(') {
            depth++;
        } else if (*p == ')' && --depth == 0) {
            return p + 1;
        }
    }
    return end;
}

const char* skipBlanksAndComments(const char* p, const char* end)
{
    while (p < end && (*p == ' ' || *p == '\t' || *p == '('))
        p = *p == '(' ? skipQuotedOrComment(p, end) : p + 1;
    return p;
}

// The obsolete source route of one address the parser read from [p, end), as the envelope's
// adl writes it ("@a.test,@b.test"); empty when it has none. The parser drops the route; a
// client reading the envelope sees it (RFC 3501 7.4.2).
std::string sourceRoute(const char* p, const char* end)
{
    while (p < end && *p != '<') p = *p == '"' || *p == '(' ? skipQuotedOrComment(p, end) : p + 1;
    if (p >= end) return std::string();
    p = skipBlanksAndComments(p + 1, end);
    if (p >= end || *p != '@') return std::string();
    std::string route;
    while (p < end && *p != ':') {
        p = skipBlanksAndComments(p, end);
        if (p < end && (*p == ',' || *p == '@')) {
            p++;
            continue;
        }
        const char* start = p;
        if (p < end && *p == '[') {
            while (p < end && *p != ']') p += *p == '\\' ? 2 : 1;
            if (p < end) p++;
        } else {
            while (p < end && std::strchr(" \t(),:<>@[\"", *p) == nullptr) p++;
        }
        if (p == start) break;
        if (!route.empty()) route += ',';
        route += '@';
        route.append(start, std::min(p, end));
    }
    return p < end && *p == ':' ? route : std::string();
}

// One address of an envelope field: "((" or "(", the name or NIL, the source route or NIL, the
// mailbox and the host; a group's start has only the name as its mailbox, its end nothing.
// Addresses follow each other without a blank (RFC 3501 9: "(" 1*address ")").
void appendEnvelopeAddress(std::optional<std::string>& field, const char* name, const char* local,
                           const char* domain, const std::string& route = std::string())
{
    if (!field) {
        field.emplace();
        field->reserve(200);
        *field += "((";
    } else {
        *field += '(';
    }
    if (name != nullptr && name[0] != '\0') {
        ZBMutableData text;
        appendStringOrLiteral(text, name, unsigned(std::strlen(name)));
        field->append(text.bytes(), text.length());
    } else {
        *field += "NIL";
    }
    *field += ' ';
    if (route.empty()) *field += "NIL";
    else appendQuoted(*field, route.c_str());
    *field += ' ';
    if (local != nullptr) appendQuoted(*field, local);
    else *field += "NIL";
    *field += ' ';
    if (domain != nullptr) appendQuoted(*field, domain);
    else *field += "NIL";
    *field += ')';
}

// The display name of the address written in [p, end): the phrase before its "<", comments
// dropped, quotes removed, blanks between words kept as one. Null for an address without
// "<" or without a phrase: its comment (RFC 822's "j@x (Joe)") is the name then.
std::optional<std::string> displayName(const char* p, const char* end, const char** angle = nullptr)
{
    std::string phrase;
    bool blank = false;
    auto word = [&](const char* from, const char* to) {
        if (blank && !phrase.empty()) phrase += ' ';
        blank = false;
        for (; from < to; from++) {
            if (*from == '\\' && from + 1 < to) from++;
            phrase += *from;
        }
    };
    while (p < end && *p != '<') {
        if (*p == '(') {
            p = skipQuotedOrComment(p, end);
            blank = true;
        } else if (*p == '"') {
            const char* close = skipQuotedOrComment(p, end);
            word(p + 1, close > p + 1 && close[-1] == '"' ? close - 1 : close);
            p = close;
        } else if (*p == ' ' || *p == '\t') {
            blank = true;
            p++;
        } else {
            // At least one byte, so a NUL in the range cannot hold the loop.
            const char* start = p++;
            while (p < end && std::strchr(" \t(\"<", *p) == nullptr) p++;
            word(start, p);
        }
    }
    if (angle != nullptr) *angle = p;
    if (p >= end || phrase.empty()) return std::nullopt;
    return phrase;
}

// A member that does not parse but names someone before an empty "<>" shows the name.
void appendNameOfEmptyAddress(std::optional<std::string>& field, const char* p, const char* end)
{
    const char* angle;
    const std::optional<std::string> name = displayName(p, end, &angle);
    if (!name) return;
    const char* q = skipBlanksAndComments(angle + 1, end);
    if (q < end && *q == '>' && skipBlanksAndComments(q + 1, end) == end)
        appendEnvelopeAddress(field, name->c_str(), "", "");
}

// One list member at p into the buffers, and the position after it; null when it does not
// parse. Members written without a comma between them ("a@x b@x") are read one by one.
const char* parseMember(const char* p, AddressBuffer& local, AddressBuffer& domain, AddressBuffer& comment)
{
    for (bool listMode : {true, false}) {
        local[0] = domain[0] = comment[0] = '\0';
        const char* next = ParseEmailAddress(p, &local, &domain, &comment, nullptr, listMode);
        if (next != nullptr) return next;
    }
    return nullptr;
}

void appendMember(std::optional<std::string>& field, const char* p, const char* next, const char* local,
                  const char* domain, const char* comment)
{
    const std::optional<std::string> name = displayName(p, next);
    appendEnvelopeAddress(field, name ? name->c_str() : comment, local, domain, sourceRoute(p, next));
}

// Past the list member that starts at p and does not parse: up to the comma that ends it, outside
// quotes, comments, angle brackets and domain literals. One bad member must not hide the
// recipients after it.
const char* pastUnparsedAddress(const char* p)
{
    const char* end = p + std::strlen(p);
    while (p < end && *p != ',') {
        if (*p == '"' || *p == '(') {
            p = skipQuotedOrComment(p, end);
        } else if (*p == '<' || *p == '[') {
            const char closing = *p == '<' ? '>' : ']';
            const char* close = static_cast<const char*>(std::memchr(p, closing, size_t(end - p)));
            p = close != nullptr ? close + 1 : end;
        } else {
            p++;
        }
    }
    return p;
}

// The list member at p, one that does not parse by its name alone; where the next one starts,
// null when the parser made no progress.
const char* appendNextMember(std::optional<std::string>& field, const char* p)
{
    AddressBuffer local, domain, comment;
    const char* next = parseMember(p, local, domain, comment);
    if (next == nullptr) {
        const char* after = pastUnparsedAddress(p);
        appendNameOfEmptyAddress(field, p, after);
        return after > p ? after : nullptr;
    }
    appendMember(field, p, next, local, domain, comment);
    return next > p ? next : nullptr;
}

// The addresses from p to its end; false when the parser stops making progress. Blanks alone
// are no address: "G: ;" is an empty group.
bool appendListAddresses(std::optional<std::string>& field, const char* p)
{
    for (;;) {
        while (*p == ',' || *p == ' ' || *p == '\t') p++;
        if (*p == '\0') return true;
        p = appendNextMember(field, p);
        if (p == nullptr) return false;
    }
}

}  // namespace

void appendEnvelopeAddresses(std::optional<std::string>& field, const char* value, const char* end)
{
    // The parser wants a NUL-terminated text.
    const std::string text(value, size_t(end - value));
    const char* p = text.c_str();
    for (;;) {
        while (*p == ',' || *p == ' ' || *p == '\t') p++;
        if (*p == '\0') return;
        // A group: a start marker with its name, its members, an end marker (also when empty).
        AddressBuffer label;
        if (const char* members = ReadAddressGroupLabel(p, &label)) {
            appendEnvelopeAddress(field, nullptr, label, nullptr);
            const char* close = FindAddressGroupEnd(members);
            const bool whole = appendListAddresses(field, std::string(members, size_t(close - members)).c_str());
            appendEnvelopeAddress(field, nullptr, nullptr, nullptr);
            if (!whole || *close != ';') return;
            p = close + 1;
            continue;
        }
        p = appendNextMember(field, p);
        if (p == nullptr) return;
    }
}

void appendEnvelopeText(std::optional<std::string>& field, const char* value, const char* end)
{
    if (!field) field.emplace();
    field->append(value, size_t(end - value));
}

void VIMAPFetchWriter::fetchEnvelopeStructure(unsigned int offset)
{
    if (offset == 0 && (knownFacts != nullptr || factsBox != nullptr)) {
        const VIMAPMessageFacts* known =
            knownFacts != nullptr ? knownFacts : VIMAPMessageFacts::of(factsBox, source, factsUID, factsValidity);
        if (known != nullptr) {
            out.appendBytes(known->envelope().data(), known->envelope().size());
            return;
        }
    }
    ZBMutableData header;
    if (source == nullptr || ReadMessageHeaders(header, source, offset, unfoldedHeaders, "\n") != nullptr) {
        appendEnvelopeForm(out, nullptr);
        return;
    }
    appendEnvelopeForm(out, &header);
}

void appendEnvelopeForm(ZBMutableData& out, const ZBData* header)
{
    if (header == nullptr) {
        out.appendCString("(NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL)");
        return;
    }
    std::optional<std::string> fields[10];
    const char* p = header->bytes();
    const char* end = p + header->length();
    std::string line;
    while (p < end) {
        const char* lineEnd = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
        if (lineEnd == nullptr) lineEnd = end;
        // CheckRFCKey reads a NUL-terminated name.
        line.assign(p, size_t(lineEnd - p));
        for (int i = 0; i < 10; i++) {
            const char* value = line.c_str();
            if (!CheckRFCKey(&value, envelopeFields[i].name)) continue;
            const char* valueEnd = line.c_str() + line.size();
            // A repeated address field adds its addresses; a repeated text field is ignored, as
            // two Subjects glued into one would be a text neither of them holds.
            if (envelopeFields[i].address)
                appendEnvelopeAddresses(fields[i], value, valueEnd);
            else if (!fields[i])
                appendEnvelopeText(fields[i], value, valueEnd);
            break;
        }
        p = lineEnd + 1;
    }
    for (int i : {fieldSender, fieldReplyTo})
        if (!fields[i] && fields[fieldFrom]) fields[i] = fields[fieldFrom];
    out.appendSymbol('(');
    for (int i = 0; i < 10; i++) {
        if (i > 0) out.appendSymbol(' ');
        if (!fields[i]) {
            out.appendCString("NIL");
        } else if (envelopeFields[i].address) {
            out.appendBytes(fields[i]->data(), fields[i]->size());
            out.appendSymbol(')');
        } else {
            appendStringOrLiteral(out, fields[i]->data(), unsigned(fields[i]->size()));
        }
    }
    out.appendSymbol(')');
}

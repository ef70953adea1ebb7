// The composite FETCH forms: BODY/BODYSTRUCTURE, the disposition and the envelope.

// system
#include <cstring>
#include <optional>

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
unsigned int VIMAPFetchWriter::lineEndsOf(const MIMEBodyElem* node, int32_t bodyLines)
{
    if (bodyLines <= 0) return 0;
    if (node->partEnd <= node->bodyStart || source == nullptr) return unsigned(bodyLines);
    ZBMutableData last;
    if (source->read(0, last, node->partEnd - 1, 1) != nullptr || last.length() != 1)
        return unsigned(bodyLines);
    return unsigned(bodyLines) - (last.bytes()[0] == '\n' ? 0 : 1);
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
            out.appendCString(" (\"boundary\" ");
            sendQuoted(node->boundary);
            out.appendCString(") ");
            fetchDisposition(node);
            out.appendCString(" NIL");
        }
    } else {
        sendQuoted(node->type);
        out.appendSymbol(' ');
        sendQuoted(node->subtype);
        out.appendSymbol(' ');
        bool started = false;
        if (node->charset != nullptr) {
            startOptionalElement(&started);
            out.appendCString("\"charset\" ");
            sendQuoted(node->charset);
        }
        if (node->fileName != nullptr) {
            startOptionalElement(&started);
            out.appendCString("\"name\" ");
            sendStringOrLiteral(node->fileName);
        }
        finishOptionalElements(started);
        out.appendSymbol(' ');
        if (node->contentID != nullptr)
            sendQuoted(node->contentID);
        else
            out.appendCString("NIL");
        out.appendCString(" NIL ");
        // A part without a transfer encoding is 7bit (RFC 2045, 6.1).
        sendQuoted(node->encoding != nullptr ? node->encoding : "7BIT");
        const int32_t bodyLines = node->nLines > node->nHeaderLines ? node->nLines - node->nHeaderLines : 0;
        const uint32_t bytes = node->partEnd > node->bodyStart ? node->partEnd - node->bodyStart : 0;
        out.appendSymbol(' ');
        out.appendUnsigned(bytes + lineEndsOf(node, bodyLines));
        const bool encapsulating =
            node->type == MIMETypeMessage && node->subtype == MIMESubtypeRFC822 && node->subParts != nullptr;
        if (encapsulating) {
            out.appendSymbol(' ');
            fetchEnvelopeStructure(node->subParts->partStart);
            out.appendSymbol(' ');
            fetchBodyStructure(node->subParts, extended);
            out.appendSymbol(' ');
            out.appendNumber(bodyLines);
        } else if (node->type == MIMETypeText) {
            out.appendSymbol(' ');
            out.appendNumber(bodyLines);
        }
        if (extended) {
            out.appendCString(" NIL ");
            fetchDisposition(node);
            out.appendCString(" NIL");
        }
    }
    out.appendSymbol(')');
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
    bool started = false;
    if (node->dispositionName != nullptr) {
        startOptionalElement(&started);
        out.appendCString("\"name\" ");
        sendStringOrLiteral(node->dispositionName);
    }
    if (node->fileName != nullptr) {
        startOptionalElement(&started);
        out.appendCString("\"filename\" ");
        sendStringOrLiteral(node->fileName);
    }
    finishOptionalElements(started);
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
    field += '"';
    for (; *s != '\0'; s++) {
        if (*s == '"' || *s == '\\') field += '\\';
        field += *s;
    }
    field += '"';
}

}  // namespace

void appendEnvelopeAddresses(std::optional<std::string>& field, const char* value, const char* end)
{
    // The parser wants a NUL-terminated text.
    const std::string text(value, size_t(end - value));
    const char* p = text.c_str();
    while (*p != '\0') {
        AddressBuffer local, domain, comment;
        local[0] = domain[0] = comment[0] = '\0';
        const char* next = ParseEmailAddress(p, &local, &domain, &comment, nullptr, true);
        if (next == nullptr) break;
        if (!field) {
            field.emplace();
            field->reserve(200);
            *field += "((";
        } else {
            *field += " (";
        }
        if (comment[0] != '\0') {
            ZBMutableData name;
            appendStringOrLiteral(name, comment, unsigned(std::strlen(comment)));
            field->append(name.bytes(), name.length());
        } else {
            *field += "NIL";
        }
        *field += " NIL ";
        appendQuoted(*field, local);
        *field += ' ';
        appendQuoted(*field, domain);
        *field += ')';
        if (next <= p) break;
        p = next;
        while (*p == ',' || *p == ' ' || *p == '\t') p++;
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
            if (envelopeFields[i].address)
                appendEnvelopeAddresses(fields[i], value, valueEnd);
            else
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

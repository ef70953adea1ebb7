// Header facts of one stored message, made once and kept in the mailbox's memo table.

// system
#include <cstring>
#include <memory>

// foundation
#include "foundation/ZTReadableSource.h"

// mailformats
#include "mailformats/MessageTextReader.h"
#include "mailformats/RFC822Headers.h"

// this folder
#include "access/VIMAPFetchWriter.h"
#include "access/VIMAPMessageFacts.h"

size_t VIMAPMessageFacts::footprint() const
{
    return sizeof *this + envelope.capacity() + (header ? header->capacity() : 0) +
           lines.capacity() * sizeof(Line) + 64;  // 64: the table's node
}

const VIMAPMessageFacts* VIMAPMessageFacts::of(VMailbox* box, const ZTReadableSource* source,
                                               VMailboxMessageID uid, int validity)
{
    if (box == nullptr || source == nullptr) return nullptr;
    const uint64_t size = source->size();
    VMailboxMemos& table = box->messageMemos();
    if (const VMailboxMemo* known = table.find(uid, validity, size))
        return static_cast<const VIMAPMessageFacts*>(known);
    auto facts = std::make_unique<VIMAPMessageFacts>(validity, size);
    facts->header.emplace();
    if (readHeaderBlock(*facts->header, source, 0, unfoldedHeaders, "\n") != nullptr) return nullptr;
    ZBMutableData form;
    appendEnvelopeForm(form, &*facts->header);
    facts->envelope.assign(form.bytes(), form.length());
    if (facts->header->length() > keptHeaderLimit) facts->header.reset();
    else facts->indexLines();
    std::unique_ptr<VMailboxMemo> memo = std::move(facts);
    return static_cast<const VIMAPMessageFacts*>(table.keep(uid, memo));
}

namespace {
bool isBlank(char c) { return c == ' ' || c == '\t'; }
}  // namespace

uint32_t VIMAPMessageFacts::nameHash(const char* name, size_t n)
{
    while (n > 0 && isBlank(name[n - 1])) n--;
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)name[i];
        if (c >= 'A' && c <= 'Z') c = (unsigned char)(c - 'A' + 'a');
        h = (h ^ c) * 16777619u;
    }
    return h;
}

void VIMAPMessageFacts::indexLines()
{
    // The lines FindRFCField would look at: LF-terminated, up to the empty line. A line can
    // start a field only before its first colon.
    const char* text = header->bytes();
    const char* end = text + header->length();
    for (const char* line = text; line < end;) {
        const char* eol = static_cast<const char*>(std::memchr(line, '\n', size_t(end - line)));
        if (eol == nullptr || eol == line) break;
        if (const char* colon = static_cast<const char*>(std::memchr(line, ':', size_t(eol - line))))
            lines.push_back({nameHash(line, size_t(colon - line)), uint32_t(line - text)});
        line = eol + 1;
    }
    lines.shrink_to_fit();
}

bool VIMAPMessageFacts::usesIndex(const char* name)
{
    return *name != '\0' && std::strchr(name, ':') == nullptr;
}

const char* VIMAPMessageFacts::findField(const char* name, int index, unsigned int* length) const
{
    if (length != nullptr) *length = 0;
    if (!header) return nullptr;
    const uint32_t wanted = nameHash(name, std::strlen(name));
    const char* text = header->bytes();
    const char* end = text + header->length();
    for (const Line& line : lines) {
        if (line.nameHash != wanted) continue;
        const char* value = text + line.offset;
        if (!CheckRFCKey(&value, name) || --index >= 0) continue;
        const char* eol = static_cast<const char*>(std::memchr(value, '\n', size_t(end - value)));
        if (eol == nullptr) eol = end;
        if (length != nullptr) *length = unsigned(eol - value);
        return value;
    }
    return nullptr;
}

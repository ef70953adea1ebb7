// Header facts of one stored message, made once and kept in the mailbox's memo table.

// system
#include <cstring>
#include <memory>
#include <new>
#include <vector>

// foundation
#include "foundation/ZTReadableSource.h"

// mailformats
#include "mailformats/MessageTextReader.h"
#include "mailformats/RFC822Headers.h"

// this folder
#include "access/VIMAPFetchWriter.h"
#include "access/VIMAPMessageFacts.h"

// Builds and queries the per-message header digest that FETCH and SEARCH read. A lookup is
// answered from the mailbox's memo table; on a miss the unfolded header is read once, packed with
// its envelope and a field index into a single memory block, and offered to the table. Field
// searches later compare hashes stored at build time, so building and searching must use the same
// hash function. The index lies directly behind the object, which is why its size must keep
// uint32_t alignment.
static_assert(sizeof(VIMAPMessageFacts) % alignof(uint32_t) == 0);

namespace {
bool isBlank(char c) { return c == ' ' || c == '\t'; }
}  // namespace

const VIMAPMessageFacts* VIMAPMessageFacts::of(VMailbox* box, const ZTReadableSource* source,
                                               VMailboxMessageID uid, int validity)
{
    if (box == nullptr || source == nullptr) return nullptr;
    VMailboxMemos& table = box->messageMemos();
    if (const VMailboxMemo* found = table.find(uid, validity))
        return static_cast<const VIMAPMessageFacts*>(found);
    ZBMutableData header;
    if (ReadMessageHeaders(header, source, 0, unfoldedHeaders, "\n") != nullptr) return nullptr;
    // The unique_ptr owns the new facts until the table has dealt with them; use the pointer keep
    // returns, which is null when the table's budget is spent.
    std::unique_ptr<VMailboxMemo> memo(make(header, validity, box->getMessageCRLFSize(uid)));
    return static_cast<const VIMAPMessageFacts*>(table.keep(uid, memo));
}

VIMAPMessageFacts* VIMAPMessageFacts::make(const ZBData& header, int validity, uint64_t crlfSize)
{
    ZBMutableData form;
    appendEnvelopeForm(form, &header);
    // A block of exactly the limit is still kept. Above it the loop below never runs, so the facts
    // hold an envelope, no index and no header.
    const bool keepHeader = header.length() <= keptHeaderLimit;
    // The lines FindRFCField would look at: LF-terminated, up to the empty line. A line can
    // start a field only before its first colon.
    std::vector<Line> found;
    const char* text = header.bytes();
    const char* end = text + header.length();
    for (const char* line = text; keepHeader && line < end;) {
        const char* eol = static_cast<const char*>(std::memchr(line, '\n', size_t(end - line)));
        // With "From: a\nTo: b\n\n" the index gets offsets 0 and 8, and the empty line at 14 ends
        // it.
        if (eol == nullptr || eol == line) break;
        if (const char* colon = static_cast<const char*>(std::memchr(line, ':', size_t(eol - line))))
            found.push_back({nameHash(line, size_t(colon - line)), uint32_t(line - text)});
        line = eol + 1;
    }
    const size_t headerBytes = keepHeader ? header.length() : 0;
    const size_t total = sizeof(VIMAPMessageFacts) + found.size() * sizeof(Line) + form.length() + headerBytes;
    // The object is only the front of a larger raw allocation, so it must be freed through the
    // class's own operator delete, which passes no size.
    auto* facts = new (::operator new(total)) VIMAPMessageFacts(validity);
    facts->bytes = total;
    facts->crlfBytes = crlfSize;
    // The accessors compute where the envelope and header start from these counts, so they must
    // agree with the copy order below: index, envelope, header.
    facts->lineCount = uint32_t(found.size());
    facts->envelopeLength = form.length();
    facts->headerLength = uint32_t(headerBytes);
    facts->headerKept = keepHeader;
    char* p = facts->storage();
    if (!found.empty()) std::memcpy(p, found.data(), found.size() * sizeof(Line));
    p += found.size() * sizeof(Line);
    std::memcpy(p, form.bytes(), form.length());
    if (headerBytes > 0) std::memcpy(p + form.length(), header.bytes(), headerBytes);
    return facts;
}

// Trailing blanks are dropped and ASCII capitals folded, so "Subject " and "SUBJECT" hash alike.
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

bool VIMAPMessageFacts::usesIndex(const char* name)
{
    return *name != '\0' && std::strchr(name, ':') == nullptr;
}

const char* VIMAPMessageFacts::findField(const char* name, int index, unsigned int* length) const
{
    if (length != nullptr) *length = 0;
    if (!headerKept) return nullptr;
    const uint32_t wanted = nameHash(name, std::strlen(name));
    const std::string_view text = header();
    const char* end = text.data() + text.size();
    const Line* line = lines();
    for (uint32_t i = 0; i < lineCount; i++) {
        if (line[i].nameHash != wanted) continue;
        const char* value = text.data() + line[i].offset;
        // CheckRFCKey confirms the name, since different names can share a hash, and moves value
        // past it. Only a confirmed line lowers index: with index 1 the first match brings it to 0
        // and is skipped, the second to -1 and is returned.
        if (!CheckRFCKey(&value, name) || --index >= 0) continue;
        const char* eol = static_cast<const char*>(std::memchr(value, '\n', size_t(end - value)));
        if (eol == nullptr) eol = end;
        if (length != nullptr) *length = unsigned(eol - value);
        return value;
    }
    return nullptr;
}

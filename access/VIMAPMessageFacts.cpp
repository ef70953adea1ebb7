// Header facts of one stored message, made once and kept in the mailbox's memo table.

// system
#include <memory>

// foundation
#include "foundation/ZTReadableSource.h"

// mailformats
#include "mailformats/MessageTextReader.h"

// this folder
#include "access/VIMAPFetchWriter.h"
#include "access/VIMAPMessageFacts.h"

size_t VIMAPMessageFacts::footprint() const
{
    return sizeof *this + envelope.capacity() + (header ? header->capacity() : 0) + 64;  // 64: the table's node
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
    std::unique_ptr<VMailboxMemo> memo = std::move(facts);
    return static_cast<const VIMAPMessageFacts*>(table.keep(uid, memo));
}

// VIMAPMessageFacts: what FETCH and SEARCH read from a message's header, kept in the mailbox's
// memo table: the ENVELOPE form and, when it is not too large, the unfolded header block (LF
// line ends) that the header and sent-date search keys read, with an index of its field
// names. Made from one read of the header the first time a session needs it, in one block of
// memory (listings walk thousands of them); immutable afterwards. The caller holds the
// mailbox's lock (shared or exclusive) while it uses the facts. No errors: unreadable
// messages get none.
#pragma once

// system
#include <cstdint>
#include <string_view>

// accounts
#include "accounts/VMailbox.h"

class ZBData;
class ZTReadableSource;

class VIMAPMessageFacts final : public VMailboxMemo {
public:
    // A header block larger than this is not kept (its envelope is).
    static constexpr unsigned int keptHeaderLimit = 16 * 1024;

    // The facts of the message source holds (uid of box, read under the caller's shared hold
    // of the mailbox), from the memo table or made now; null when the header cannot be read or
    // the budget is spent. The caller also holds a ReadHold of the box's memos.
    static const VIMAPMessageFacts* of(VMailbox* box, const ZTReadableSource* source,
                                       VMailboxMessageID uid, int validity);
    // Facts already kept, found without the mailbox's lock (the caller holds a ReadHold).
    static const VIMAPMessageFacts* known(VMailbox* box, VMailboxMessageID uid, int validity)
    {
        return static_cast<const VIMAPMessageFacts*>(box->messageMemos().find(uid, validity));
    }
    // Facts of an unfolded header block, kept by the caller (delete them).
    static VIMAPMessageFacts* make(const ZBData& header, int validity, uint64_t crlfSize);
    static void operator delete(void* p) { ::operator delete(p); }

    size_t footprint() const override { return bytes + 64; }  // 64: the table's slot and heap
    std::string_view envelope() const { return {storage() + indexBytes(), envelopeLength}; }
    bool hasHeader() const { return headerKept; }
    // The message's size with CR LF line ends (RFC822.SIZE).
    uint64_t crlfSize() const { return crlfBytes; }
    std::string_view header() const { return {storage() + indexBytes() + envelopeLength, headerLength}; }

    // The value of occurrence index (0 = first) of the named field in the kept header, as
    // FindRFCField gives it; null when absent. Reads only the lines whose names match.
    // Names holding a colon are not indexed: usesIndex tells which names it answers for.
    static bool usesIndex(const char* name);
    const char* findField(const char* name, int index, unsigned int* length) const;

private:
    struct Line {
        uint32_t nameHash;  // of its field name, caseless, without the blanks before the colon
        uint32_t offset;
    };
    explicit VIMAPMessageFacts(int validity) : VMailboxMemo(validity) {}
    static uint32_t nameHash(const char* name, size_t n);
    // Index lines, the envelope, then the header follow the object.
    const char* storage() const { return reinterpret_cast<const char*>(this + 1); }
    char* storage() { return reinterpret_cast<char*>(this + 1); }
    size_t indexBytes() const { return size_t(lineCount) * sizeof(Line); }
    const Line* lines() const { return reinterpret_cast<const Line*>(storage()); }

    size_t bytes = 0;
    // Past 4 GB for a stored message under it: each LF gains a CR.
    uint64_t crlfBytes = 0;
    uint32_t lineCount = 0;
    uint32_t envelopeLength = 0;
    uint32_t headerLength = 0;
    bool headerKept = false;
};

// VIMAPMessageFacts: what FETCH and SEARCH read from a message's header, kept in the mailbox's
// memo table: the ENVELOPE form and, when it is not too large, the unfolded header block (LF
// line ends) that the header and sent-date search keys read, with an index of its field names. Made from one read of the header
// the first time a session needs it; immutable afterwards. The caller holds the mailbox's lock
// (shared or exclusive) while it uses the facts. No errors: unreadable messages get none.
#pragma once

// system
#include <optional>
#include <string>
#include <vector>

// foundation
#include "foundation/ZTData.h"

// accounts
#include "accounts/VMailbox.h"

class ZTReadableSource;

class VIMAPMessageFacts : public VMailboxMemo {
public:
    // A header block larger than this is not kept (its envelope is).
    static constexpr unsigned int keptHeaderLimit = 16 * 1024;

    VIMAPMessageFacts(int validity, uint64_t size) : VMailboxMemo(validity, size) {}
    size_t footprint() const override;

    // The facts of the message source holds (uid of box, read under the caller's hold), from
    // the memo table or made now; null when the header cannot be read or the budget is spent.
    static const VIMAPMessageFacts* of(VMailbox* box, const ZTReadableSource* source,
                                       VMailboxMessageID uid, int validity);

    // The value of occurrence index (0 = first) of the named field in the kept header, as
    // FindRFCField gives it; null when absent. Reads only the lines whose names match.
    // Names holding a colon are not indexed: usesIndex tells which names it answers for.
    static bool usesIndex(const char* name);
    const char* findField(const char* name, int index, unsigned int* length) const;

    std::string envelope;
    std::optional<ZBMutableData> header;  // absent when too large

private:
    struct Line {
        uint32_t nameHash;  // of its field name, caseless, without the blanks before the colon
        uint32_t offset;
    };
    static uint32_t nameHash(const char* name, size_t n);
    void indexLines();
    std::vector<Line> lines;
};

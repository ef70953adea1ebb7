// VIMAPMessageFacts: what FETCH and SEARCH read from a message's header, kept in the mailbox's
// memo table: the ENVELOPE form and, when it is not too large, the unfolded header block (LF
// line ends) that the header and sent-date search keys read. Made from one read of the header
// the first time a session needs it; immutable afterwards. The caller holds the mailbox's lock
// (shared or exclusive) while it uses the facts. No errors: unreadable messages get none.
#pragma once

// system
#include <optional>
#include <string>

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

    std::string envelope;
    std::optional<ZBMutableData> header;  // absent when too large
};

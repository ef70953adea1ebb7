// VIMAPFetchWriter: writes the untagged FETCH response of one message into a byte buffer:
// flags, dates, sizes, the envelope, body structures and message sections. The stored message
// arrives as a readable source (null when it cannot be read); the MIME tree is parsed at most
// once per message and freed with the writer. The session fills the buffer while it holds the
// message (and the mailbox's shared lock) and writes it to the socket after releasing it.
// No lock of its own; read failures become the empty forms FETCH answers, never errors.
#pragma once

// system
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// foundation
#include "foundation/ZTData.h"

// mailformats
#include "mailformats/MessageTextReader.h"

// accounts
#include "accounts/VMailbox.h"

// this folder
#include "access/VIMAPFetchList.h"

struct MIMEBodyElem;
class VIMAPMessageFacts;
class ZTReadableSource;

class VIMAPFetchWriter {
public:
    // crlfSize tells the message's size with CR LF line ends (called only for RFC822.SIZE).
    VIMAPFetchWriter(ZBMutableData& out, ZTReadableSource* source,
                     std::function<uint64_t()> crlfSize);
    ~VIMAPFetchWriter();
    VIMAPFetchWriter(const VIMAPFetchWriter&) = delete;
    VIMAPFetchWriter& operator=(const VIMAPFetchWriter&) = delete;

    // "* n FETCH (...)" CR LF for the message at view position index; true when the caller
    // must give it the \Seen flag.
    bool fetchData(const fetchList& list, int index, const messageView& entry, bool uidCommand,
                   bool readWrite);
    // The memo table the message's header facts come from (the source is message uid of box,
    // at that UID validity); without it the envelope is read from the source each time.
    void useFacts(VMailbox* box, VMailboxMessageID uid, int validity)
    {
        factsBox = box;
        factsUID = uid;
        factsValidity = validity;
    }
    // Facts already found: the envelope and RFC822.SIZE come from them.
    void useFacts(const VIMAPMessageFacts* facts) { knownFacts = facts; }
    // Whether a MIME tree was parsed for this message.
    bool parsedMessage() const { return parsed; }
    // A literal was begun but the message went away before all of it was written: the
    // response cannot be finished and the connection must end.
    bool literalCut() const { return cut; }
    // The text of a message that is still there could not be read: the client did not get it.
    bool readFailed() const { return failedRead; }
    void noteReadFailure() { failedRead = true; }
    // Once the buffer holds more than bytes and items remain, spill() takes what was composed
    // (the buffer is empty after it) and gives the source to read on from (null: unreadable
    // now), so that the items of one message cannot pile up in memory without bound.
    void spillPast(unsigned int bytes, std::function<ZTReadableSource*()> spill)
    {
        spillBytes = bytes;
        spillOut = std::move(spill);
    }

    void fetchBodyStructure(const MIMEBodyElem* node, bool extended);
    void fetchEnvelopeStructure(unsigned int offset);
    void fetchDisposition(const MIMEBodyElem* node);
    void fetchSectionText(const fetchSection& section);
    // The converted text of the message (or of bytes from to to of it, unless whole) as a
    // literal when it is too large to gather: counted first, then written on in pieces,
    // spilled between lines. False when it is small enough to be gathered; failedForm is
    // written when the message cannot be read.
    bool streamLargeText(bool whole, unsigned int from, unsigned int to, bool skipHeader,
                         const unsigned int* skip, const unsigned int* limit, const char* failedForm);
    // Null: an empty quoted string; plain printable text in quotes; anything else a literal.
    void sendStringOrLiteral(const char* s);
    // Null: NIL; empty or failed: an empty quoted string; else a literal.
    void sendNLiteral(const ZBData* data, bool failed = false);
    void startOptionalElement(bool* started);
    void finishOptionalElements(bool started);

    // The source's MIME tree, parsed on first use; null when unreadable or not parsable.
    const MIMEBodyElem* tree();

private:
    void sendQuoted(const char* s);
    void sendLiteral(const char* bytes, unsigned int n);
    void sendNString(const char* s);
    void sendParameters(const std::vector<std::pair<std::string, std::string>>& parameters,
                        const char* addedName, const char* addedValue);
    void sendLanguageAndLocation(const MIMEBodyElem* node);
    uint64_t lineEndsOf(const MIMEBodyElem* node, int64_t bodyLines);

    ZBMutableData& out;
    ZTReadableSource* source;
    std::function<uint64_t()> crlfSize;
    VMailbox* factsBox = nullptr;
    const VIMAPMessageFacts* knownFacts = nullptr;
    VMailboxMessageID factsUID;
    int factsValidity = 0;
    MIMEBodyElem* root = nullptr;
    bool parsed = false;
    bool cut = false;
    bool failedRead = false;
    unsigned int spillBytes = 0;
    std::function<ZTReadableSource*()> spillOut;
    // Counted: what was composed before a spill can no longer be changed.
    unsigned int spills = 0;
    ZTReadableSource* spill()
    {
        spills++;
        return spillOut();
    }
};

// A size in decimal: sizes with CR LF line ends may pass 4 GB.
void appendSize(ZBMutableData& out, uint64_t n);
// The ENVELOPE form of an unfolded header block with LF line ends; null: every field NIL.
void appendEnvelopeForm(ZBMutableData& out, const ZBData* header);
// The rule of sendStringOrLiteral, appended to a buffer.
void appendStringOrLiteral(ZBMutableData& out, const char* s, unsigned int n);
// s in double quotes with a backslash before each quote and backslash; as a literal when it
// holds an 8-bit byte or a line end, which a quoted string cannot carry.
void appendQuotedOrLiteral(ZBMutableData& out, const char* s, unsigned int n);
// Whether s has a byte that a quoted string cannot carry.
bool needsLiteral(const char* s, unsigned int n);
// The addresses of one header value (to its end) in envelope form: "((" or "(" before each,
// name or NIL, NIL, local part, domain, ")"; a group as its name's start marker, its members
// and an end marker of four NIL. field is created by the first address.
void appendEnvelopeAddresses(std::optional<std::string>& field, const char* value, const char* end);
void appendEnvelopeText(std::optional<std::string>& field, const char* value, const char* end);
// Header lines (CR LF, up to and with the empty line) whose names are (keepListed) or are not
// among names; a continuation line shares its field's fate.
void filterHeaderFields(ZBMutableData& data, bool keepListed, const std::vector<std::string>& names);
// The part a section's numbers address; wholeMessage tells an encapsulated message as a whole.
const MIMEBodyElem* findSectionPart(const MIMEBodyElem* node, const uint32_t* parts, size_t count,
                                    bool mimeSection, bool* wholeMessage);

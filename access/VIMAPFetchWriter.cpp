// One message's FETCH response: the item loop and the output forms.

// system
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

// foundation
#include "foundation/ZTReadableSource.h"

// mailformats
#include "mailformats/MailDates.h"
#include "mailformats/MessageTextReader.h"
#include "mailformats/VMIME.h"

// this folder
#include "access/VIMAPFetchWriter.h"
#include "access/VIMAPMessageFacts.h"
#include "access/VIMAPSyntax.h"

// Builds one message's FETCH response in out. fetchData walks the requested items and appends the
// form for each kind, while the structure and section items share one MIME tree that is parsed on
// first use. When spilling is enabled and out grows past spillBytes, spill passes on what is
// written and returns the source to read from next, so offsets into out and pointers to the old
// source do not hold across it. failedRead gathers read errors over the whole response: it
// withholds \Seen and lets fetchData take back an item that is still in out.
VIMAPFetchWriter::VIMAPFetchWriter(ZBMutableData& out, ZTReadableSource* source,
                                   std::function<uint64_t()> crlfSize)
    : out(out), source(source), crlfSize(std::move(crlfSize))
{
}

// The writer owns the parsed tree, so nodes obtained from tree() or findSectionPart must not be
// used after it is gone.
VIMAPFetchWriter::~VIMAPFetchWriter() { delete root; }

const MIMEBodyElem* VIMAPFetchWriter::tree()
{
    if (!parsed && source != nullptr) {
        // Set before parsing, so a parse that returns null is not repeated by the next item that
        // asks for the tree.
        parsed = true;
        root = ParseMIMEMessage(source, nullptr);
    }
    return root;
}

namespace {

// A whole-message read: the text as a literal, an empty quoted string when it fails.
void sendMessageText(VIMAPFetchWriter& w, const ZTReadableSource* source, bool headerOnly,
                     bool skipHeader)
{
    // True means the text, or its failed form, is already in out, and nothing more may be appended
    // for this item. Headers are not streamed.
    if (!headerOnly && w.streamLargeText(true, 0, 0, skipHeader, nullptr, nullptr, "\"\""))
        return;
    ZBMutableData text;
    ZTError error = source == nullptr ? &FailedToParseMIMEError
                    : headerOnly      ? ReadMessageHeaders(text, source, 0, rawHeaders, "\r\n")
                                      : ReadMessageText(text, source, skipHeader, "\r\n", nullptr, nullptr);
    // A message without a source is answered with an empty string and its item stays; only a read
    // that failed on an existing source counts as a failure.
    if (error != nullptr && source != nullptr) w.noteReadFailure();
    w.sendNLiteral(&text, error != nullptr);
}

}  // namespace

bool VIMAPFetchWriter::fetchData(const fetchList& list, int index, const messageView& entry,
                                 bool uidCommand, bool readWrite)
{
    const bool removed = entry.state != 0;
    const bool seen = entry.flags.get(flagSeen);
    const bool markSeen = list.setsSeen && readWrite;
    bool flagsWritten = false, uidWritten = false;
    // Where FLAGS went, to take back a \Seen that a later failed read leaves unstored.
    unsigned int flagsAt = 0, flagsSize = 0, flagsSpills = 0;
    out.appendCString("* ");
    // The index counts from zero and sequence numbers from one: index 0 goes out as "* 1 FETCH (".
    out.appendNumber(index + 1);
    out.appendCString(" FETCH (");
    bool first = true;
    for (const fetchItem& item : list.items) {
        // Between items out holds only finished ones, so this is a good point to spill. The
        // returned source must replace the old one before the next item reads.
        if (!first && spillOut && out.length() > spillBytes) source = spill();
        // A text that cannot be read is left out of the response: NIL or an empty string in
        // its place stops some clients' parse, or stays in their cache as the message.
        const size_t itemAt = out.length();
        // itemAt is an offset into out and is valid only while no spill has happened; the count
        // taken here lets the rollback below detect one.
        const unsigned int itemSpills = spills;
        const bool wasFirst = first, failedBefore = failedRead;
        if (!first) out.appendSymbol(' ');
        first = false;
        switch (item.kind) {
        case fetchInternalDate: {
            char date[64];
            char* end = PutIMAPDateInBuffer(entry.date, 0, date, date + sizeof date - 1);
            out.appendCString("INTERNALDATE ");
            out.appendBytes(date, size_t(end - date));
            break;
        }
        case fetchEnvelope:
            out.appendCString("ENVELOPE ");
            fetchEnvelopeStructure(0);
            break;
        case fetchBody:
            out.appendCString(item.extended ? "BODYSTRUCTURE " : "BODY ");
            fetchBodyStructure(tree(), item.extended);
            break;
        case fetchFlagsItem: {
            // \Seen is shown ahead of the store, on the assumption that the remaining items can be
            // read. The position kept here lets the code after the loop correct it if one cannot.
            const std::string flags =
                VIMAPSyntax::fetchFlags(entry.flags.raw(), removed, false, markSeen && !failedRead);
            flagsAt = unsigned(out.length());
            flagsSize = unsigned(flags.size());
            flagsSpills = spills;
            out.appendCString(flags.c_str());
            flagsWritten = true;
            break;
        }
        case fetchUID:
            out.appendCString("UID ");
            out.appendUnsigned(unsigned(entry.uid.numericValue()));
            uidWritten = true;
            break;
        case fetchRFC822:
            out.appendCString("RFC822 ");
            sendMessageText(*this, source, false, false);
            break;
        case fetchRFC822Header:
            out.appendCString("RFC822.HEADER ");
            sendMessageText(*this, source, true, false);
            break;
        case fetchRFC822Size:
            out.appendCString("RFC822.SIZE ");
            appendSize(out, knownFacts != nullptr                ? knownFacts->crlfSize()
                            : source != nullptr && crlfSize ? crlfSize()
                                                            : 0);
            break;
        case fetchRFC822Text:
            out.appendCString("RFC822.TEXT ");
            sendMessageText(*this, source, false, true);
            break;
        case fetchHeaderLines:
        case fetchHeaderLinesNot: {
            out.appendCString("RFC822.HEADER ");
            ZBMutableData text;
            if (source == nullptr)
                text.setLength(0);
            else if (ReadMessageHeaders(text, source, 0, rawHeaders, "\r\n") == nullptr)
                filterHeaderFields(text, item.kind == fetchHeaderLines, item.names);
            else
                noteReadFailure();  // as BODY[HEADER.FIELDS] of it: left out, and the FETCH answers NO
            sendNLiteral(&text);
            break;
        }
        case fetchBodySection:
            fetchSectionText(item.section);
            break;
        }
        if (failedRead && !failedBefore && spills == itemSpills) {
            // itemAt was taken before the separating blank, so the blank goes too, and restoring
            // first keeps the next item from starting with a stray one.
            out.setLength(unsigned(itemAt));
            first = wasFirst;
        }
    }
    // The result tells the caller whether \Seen is to be stored: not for a message that has it
    // already, one that is removed, or one whose text could not be read.
    const bool setSeen = markSeen && !seen && !removed && !failedRead;
    // A FLAGS spilled before the failure is with the client already and stays as sent.
    if (flagsWritten && markSeen && !seen && !removed && failedRead && spills == flagsSpills) {
        const std::string stored = VIMAPSyntax::fetchFlags(entry.flags.raw(), false, false, false);
        // The stored flags replace the flagsSize bytes at flagsAt. Items that follow FLAGS just
        // shift, and their own offsets are no longer needed at this point.
        out.insertBytes(stored.data(), unsigned(stored.size()), flagsAt, flagsSize);
    }
    // The fetch changes the flags although the client did not ask for them, so the new value is
    // reported along with the items.
    if (!flagsWritten && setSeen) {
        out.appendSymbol(' ');
        out.appendCString(VIMAPSyntax::fetchFlags(entry.flags.raw(), removed, false, true).c_str());
    }
    if (uidCommand && !uidWritten) {
        // When the only item was taken back, first is true again and the response reads "(UID 7)",
        // without a blank after the parenthesis.
        out.appendCString(first ? "UID " : " UID ");
        out.appendUnsigned(unsigned(entry.uid.numericValue()));
    }
    out.appendCString(")\r\n");
    return setSeen;
}

// Output forms.

namespace {

// A literal holds no NUL (RFC 3501's CHAR8): a stored one goes out as a blank, so the literal
// keeps its length and a client that ends its strings at a NUL loses nothing after it.
void appendLiteralBytes(ZBMutableData& out, const char* bytes, unsigned int n)
{
    const size_t start = out.length();
    out.appendBytes(bytes, n);
    // Nearly every literal holds none: one quick scan decides.
    if (n > 0 && std::memchr(bytes, 0, n) != nullptr)
        std::replace(out.mutableBytes() + start, out.mutableBytes() + start + n, '\0', ' ');
}

}  // namespace

// Writes a large text as one literal without holding it whole in memory. The literal's length must
// precede its bytes, so the text is run through twice: once to count, once to write. False means
// nothing was written and the caller must produce the text itself; true means the item is
// finished, also when reading failed.
bool VIMAPFetchWriter::streamLargeText(bool whole, unsigned int from, unsigned int to, bool skipHeader,
                                       const unsigned int* skip, const unsigned int* limit,
                                       const char* failedForm)
{
    // The size compared is that of the stored range, before skip and limit are applied, so a small
    // partial of a large text also takes this path.
    if (!spillOut || source == nullptr || (whole ? source->size() : to - from) <= spillBytes) return false;
    std::unique_ptr<ZTReadablePortion> portion;
    // Made anew after each spill: the source is another object then.
    auto range = [&]() -> const ZTReadableSource& {
        if (whole) return *source;
        portion = std::make_unique<ZTReadablePortion>(source, from, to);
        return *portion;
    };
    const unsigned int skipped = skip != nullptr ? *skip : 0;
    const unsigned int limited = limit != nullptr ? *limit : MessageTextPieces::noLimit;
    MessageTextPieces counting(skipHeader, "\r\n", skipped, limited);
    // A text under 4 GB may pass it once its line ends are CR LF.
    uint64_t n = 0;
    // Nothing of the item's value has been written yet, so an error in this pass can still be
    // answered with failedForm.
    if (counting.run(range(), [&n](const char*, unsigned int k) { n += k; }, [] { return false; }) != nullptr) {
        out.appendCString(failedForm);
        failedRead = true;
        return true;
    }
    if (n == 0) {
        out.appendCString("\"\"");
        return true;
    }
    out.appendSymbol('{');
    appendSize(out, n);
    out.appendCString("}\r\n");
    uint64_t written = 0;
    // The second pass needs the same settings as the first, or its bytes would not add up to n.
    // This one object lives through the loop and keeps its place, so each run continues where the
    // last one stopped.
    MessageTextPieces pieces(skipHeader, "\r\n", skipped, limited);
    auto put = [&](const char* bytes, unsigned int k) {
        appendLiteralBytes(out, bytes, k);
        written += k;
    };
    auto full = [&] { return out.length() > spillBytes; };
    for (;;) {
        if (pieces.run(range(), put, full) != nullptr || pieces.done()) break;
        source = spill();
        if (source == nullptr) break;
    }
    // The length n has already been announced, so a shortfall cannot be turned into NIL any more:
    // with 100000 announced and 70000 written, cut records that the literal is incomplete.
    if (written != n) cut = true;
    return true;
}

void appendSize(ZBMutableData& out, uint64_t n)
{
    // The largest 64-bit value has 20 digits, so the number and its NUL fit.
    char digits[24];
    int length = std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(n));
    out.appendBytes(digits, size_t(length));
}

void appendStringOrLiteral(ZBMutableData& out, const char* s, unsigned int n)
{
    // Null becomes an empty string here, not NIL; callers that need NIL, such as sendNString, test
    // for null first.
    if (s == nullptr) {
        out.appendCString("\"\"");
        return;
    }
    bool plain = true;
    for (unsigned int i = 0; i < n && plain; i++) {
        unsigned char c = (unsigned char)s[i];
        // Quotes and backslashes count as not plain, so the quoted form needs no escaping: a"b
        // goes out as a literal of 3 bytes.
        plain = c >= 0x20 && c <= 0x7E && c != '"' && c != '\\';
    }
    if (plain) {
        out.appendSymbol('"');
        out.appendBytes(s, n);
        out.appendSymbol('"');
        return;
    }
    out.appendSymbol('{');
    out.appendUnsigned(n);
    out.appendCString("}\r\n");
    appendLiteralBytes(out, s, n);
}

bool needsLiteral(const char* s, unsigned int n)
{
    for (unsigned int i = 0; i < n; i++) {
        const unsigned char c = (unsigned char)s[i];
        // Only bytes above ASCII and line ends force a literal. Quotes and backslashes do not, so
        // whoever writes the quoted form has to escape them.
        if (c >= 0x80 || c == '\r' || c == '\n') return true;
    }
    return false;
}

void appendQuotedOrLiteral(ZBMutableData& out, const char* s, unsigned int n)
{
    if (!needsLiteral(s, n)) {
        out.appendQuotedString(s, n);
        return;
    }
    out.appendSymbol('{');
    out.appendUnsigned(n);
    out.appendCString("}\r\n");
    appendLiteralBytes(out, s, n);
}

void VIMAPFetchWriter::sendQuoted(const char* s)
{
    if (s == nullptr) s = "";
    appendQuotedOrLiteral(out, s, unsigned(std::strlen(s)));
}

void VIMAPFetchWriter::sendStringOrLiteral(const char* s)
{
    appendStringOrLiteral(out, s, s == nullptr ? 0 : unsigned(std::strlen(s)));
}

void VIMAPFetchWriter::sendLiteral(const char* bytes, unsigned int n)
{
    out.appendSymbol('{');
    out.appendUnsigned(n);
    out.appendCString("}\r\n");
    appendLiteralBytes(out, bytes, n);
}

void VIMAPFetchWriter::sendNLiteral(const ZBData* data, bool failed)
{
    if (data == nullptr)
        out.appendCString("NIL");
    else if (failed || data->length() == 0)
        out.appendCString("\"\"");
    else
        sendLiteral(data->bytes(), data->length());
}

void VIMAPFetchWriter::startOptionalElement(bool* started)
{
    // The first element opens the list and later ones are separated by a blank, so two give "(a
    // b)". With none, started stays false and finishOptionalElements writes NIL instead of "()".
    out.appendSymbol(*started ? ' ' : '(');
    *started = true;
}

void VIMAPFetchWriter::finishOptionalElements(bool started) { out.appendCString(started ? ")" : "NIL"); }

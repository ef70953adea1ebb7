// Text mailboxes: removal in place. The messages behind the first removed one move down over
// the gap; what they become is first written whole to a journal beside the file
// ("<mailbox file>.expunge") and synced, then copied into place, the file cut and synced, and
// the journal removed. A stop at any point leaves either the file as it was (no journal, or
// one not whole) or a whole journal, which the next open copies into place again: the copy
// gives the same bytes however often it is made. The cost is what follows the first removed
// message, not the mailbox. Readers go on meanwhile: the file does not change while the
// journal is written, and the moved messages are read from it while it is copied.

// system
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// foundation
#include "foundation/ZTDescriptorIO.h"
#include "foundation/ZBLock.h"
#include "foundation/ZTUnixError.h"

// this folder
#include "accounts/VMailboxBSD.h"

namespace {

const char journalMagic[8] = {'P', 'V', 'M', 'B', 'X', 'J', '1', '\n'};
const char journalEnd[8] = {'P', 'V', 'M', 'B', 'X', 'J', 'E', '\n'};
// The end of a journal that also fingerprints the file it was made for.
const char journalProvedEnd[8] = {'P', 'V', 'M', 'B', 'X', 'J', 'F', '\n'};
constexpr uint64_t byteOrder = 0x0102030405060708ull;
constexpr size_t chunk = 1 << 20;

struct JournalHeader {
    char magic[8];
    uint64_t byteOrder;
    uint64_t device, inode;
    uint64_t originalSize;  // the file's size before the removal
    uint64_t position;      // where the moved messages go
    uint64_t length;        // how many bytes they take; the file ends behind them
};

struct JournalTrailer {
    uint64_t hash;
    char magic[8];
};

// Where the file's device and inode no longer match (a copy of it, on another inode), the
// bytes the move leaves alone tell whether the journal is this file's: those just in front of
// the moved ones, and the last ones of the file, which only the final cut takes away.
constexpr uint64_t proofSpan = 65536;
struct JournalProof {
    uint64_t frontLength, frontHash;
    uint64_t tailLength, tailHash;
};

struct Hasher {
    uint64_t h = 0xcbf29ce484222325ull;
    void add(const char* p, size_t n)
    {
        for (size_t i = 0; i < n; i++) h = (h ^ (unsigned char)p[i]) * 0x100000001b3ull;
    }
};

[[nodiscard]] ZTError ReadFully(int fd, uint64_t at, char* into, size_t n)
{
    while (n > 0) {
        ssize_t got = ZTReadAt(fd, into, n, (off_t)at);
        if (got < 0) return ZTUnixError(errno);
        if (got == 0) return &VMailboxBSD::BSDMessageNotFoundError;
        into += got;
        at += (uint64_t)got;
        n -= (size_t)got;
    }
    return nullptr;
}

[[nodiscard]] ZTError HashRange(int fd, uint64_t at, uint64_t n, uint64_t& out)
{
    Hasher hash;
    std::unique_ptr<char[]> buffer(new char[(size_t)std::min<uint64_t>(chunk, std::max<uint64_t>(n, 1))]);
    for (uint64_t done = 0; done < n;) {
        size_t piece = (size_t)std::min<uint64_t>(chunk, n - done);
        ZT_TRY(ReadFully(fd, at + done, buffer.get(), piece));
        hash.add(buffer.get(), piece);
        done += piece;
    }
    out = hash.h;
    return nullptr;
}

// The fingerprint of the file fd (of size) for a move of the bytes behind position, length long.
[[nodiscard]] ZTError ProofFor(int fd, uint64_t size, uint64_t position, uint64_t length, JournalProof& p)
{
    p.frontLength = std::min(position, proofSpan);
    p.tailLength = std::min(size - position - length, proofSpan);
    ZT_TRY(HashRange(fd, position - p.frontLength, p.frontLength, p.frontHash));
    return HashRange(fd, size - p.tailLength, p.tailLength, p.tailHash);
}

// Behind the moved bytes (ending at at): the fingerprint of the file fd, then the trailer.
[[nodiscard]] ZTError WriteJournalEnd(int journal, uint64_t at, int fd, const JournalHeader& h, uint64_t hash)
{
    JournalProof proof = {};
    ZT_TRY(ProofFor(fd, h.originalSize, h.position, h.length, proof));
    ZT_TRY(VMailboxBSD::writeFully(journal, at, (const char*)&proof, sizeof proof));
    JournalTrailer t = {};
    t.hash = hash;
    memcpy(t.magic, journalProvedEnd, sizeof journalProvedEnd);
    return VMailboxBSD::writeFully(journal, at + sizeof proof, (const char*)&t, sizeof t);
}

// Whether the file fd (status st), on another inode than the journal names, is the journal's
// file: as it was or part moved, or moved and only the cut missing (the tail still there), or
// cut (its moved bytes the journal's).
bool ProvedCopy(int fd, const struct stat& st, const JournalHeader& h, const JournalTrailer& t, const JournalProof& p)
{
    const uint64_t size = (uint64_t)st.st_size;
    uint64_t front = 0, tail = 0, moved = 0;
    if (HashRange(fd, h.position - p.frontLength, p.frontLength, front) != nullptr || front != p.frontHash)
        return false;
    if (size == h.originalSize && h.originalSize > h.position + h.length)
        return p.tailLength == std::min(size - h.position - h.length, proofSpan) &&
               HashRange(fd, size - p.tailLength, p.tailLength, tail) == nullptr && tail == p.tailHash;
    return size == h.position + h.length && HashRange(fd, h.position, h.length, moved) == nullptr && moved == t.hash;
}

// The journal's header and trailer (proof: its fingerprint, where it has one): false where it
// is not whole.
bool ReadJournal(int journal, JournalHeader& h, JournalTrailer& t, JournalProof& proof, bool& proved)
{
    struct stat js;
    if (fstat(journal, &js) != 0 || (uint64_t)js.st_size < sizeof h + sizeof t ||
        ReadFully(journal, 0, (char*)&h, sizeof h) != nullptr ||
        memcmp(h.magic, journalMagic, sizeof journalMagic) != 0 || h.byteOrder != byteOrder ||
        h.length > (uint64_t)js.st_size)
        return false;
    const uint64_t size = (uint64_t)js.st_size;
    if (size < sizeof h + h.length + sizeof t ||
        ReadFully(journal, size - sizeof t, (char*)&t, sizeof t) != nullptr)
        return false;
    proved = memcmp(t.magic, journalProvedEnd, sizeof journalProvedEnd) == 0;
    if (!proved) return memcmp(t.magic, journalEnd, sizeof journalEnd) == 0 && size == sizeof h + h.length + sizeof t;
    return size == sizeof h + h.length + sizeof proof + sizeof t &&
           ReadFully(journal, sizeof h + h.length, (char*)&proof, sizeof proof) == nullptr &&
           proof.frontLength == std::min(h.position, proofSpan) && h.position <= h.originalSize &&
           h.length <= h.originalSize - h.position;
}

// Copies the journal's moved bytes into the file at their place and cuts the file behind them.
[[nodiscard]] ZTError ApplyJournal(int journal, int fd, const JournalHeader& h)
{
    std::unique_ptr<char[]> buffer(new char[chunk]);
    for (uint64_t done = 0; done < h.length;) {
        size_t n = (size_t)std::min<uint64_t>(chunk, h.length - done);
        ZT_TRY(ReadFully(journal, sizeof h + done, buffer.get(), n));
        ZT_TRY(VMailboxBSD::writeFully(fd, h.position + done, buffer.get(), n));
        done += n;
    }
    if (ftruncate(fd, (off_t)(h.position + h.length)) != 0) return ZTUnixError(errno);
    return ZTSyncDescriptorData(fd);
}

// Where the separator line of the message whose body starts at bodyStart begins: behind the
// last line feed before it, at or after from (the end of the message before it).
[[nodiscard]] ZTError SeparatorStart(int fd, uint64_t from, uint64_t bodyStart, uint64_t& start)
{
    start = from;
    if (bodyStart < from + 2) return nullptr;
    // A separator line is read whole by a parse's smallest chunk.
    const uint64_t lookFrom = std::max<uint64_t>(from, bodyStart - 1 - std::min<uint64_t>(bodyStart - 1, 65536));
    std::string line((size_t)(bodyStart - 1 - lookFrom), '\0');
    ZT_TRY(ReadFully(fd, lookFrom, line.data(), line.size()));
    const size_t lf = line.rfind('\n');
    if (lf != std::string::npos) start = lookFrom + lf + 1;
    return nullptr;
}

}  // namespace

std::string VMailboxBSD::journalPathFor(const std::string& mailboxPath) { return mailboxPath + ".expunge"; }

ZTError VMailboxBSD::completeRemoval()
{
    const std::string journalPath = journalPathFor(path);
    int journal = open(journalPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (journal < 0) return errno == ENOENT ? nullptr : ZTUnixError(errno);
    struct stat st;
    JournalHeader h = {};
    JournalTrailer t = {};
    JournalProof proof = {};
    bool proved = false;
    const bool whole = fstat(fd, &st) == 0 && ReadJournal(journal, h, t, proof, proved);
    // Only for this file, before anything else changed it: as it was, or already cut. A copy
    // of it (another inode) only where the journal's fingerprint of the file matches it.
    const bool sameFile = whole && h.device == (uint64_t)st.st_dev && h.inode == (uint64_t)st.st_ino;
    bool fits = whole && ((uint64_t)st.st_size == h.originalSize || (uint64_t)st.st_size == h.position + h.length) &&
                (sameFile || (proved && ProvedCopy(fd, st, h, t, proof)));
    if (fits) {
        uint64_t hash = 0;
        fits = HashRange(journal, sizeof h, h.length, hash) == nullptr && hash == t.hash;
    }
    ZTError error = nullptr;
    if (fits) {
        error = ApplyJournal(journal, fd, h);
        if (error != nullptr) {
            log(0, "failed to complete an interrupted removal. %X", error);
            ::close(journal);
            return error;  // the journal stays for the next open
        }
        log(1, "completed an interrupted removal: %d bytes moved to %d", h.length, h.position);
    } else if (whole) {
        log(1, "ignored a removal journal of another state of the file");
    }
    ::close(journal);
    // A journal not whole was written before the file was touched: the file is as it was.
    if (unlink(journalPath.c_str()) != 0) return ZTUnixError(errno);
    return syncFolderOf(journalPath);
}

ZTError VMailboxBSD::keptSpans(size_t first, uint64_t oldSize, std::vector<KeptSpan>& spans)
{
    // Another program may have cut or rewritten the file since it was read: nothing is moved
    // by records that no longer say where the messages removed, changed or last are.
    for (size_t i = first; i < records.size(); i++)
        if ((records[i].mark != 0 || i + 1 == records.size()) && !separatorAt(records[i])) {
            log(1, "cannot remove messages: the separator of {%d} is no longer where it was read",
                records[i].uid.numericValue());
            return ZTUnixError(ESTALE);
        }
    auto segmentEnd = [this, oldSize](size_t i) { return std::min(records[i].end + 1, oldSize); };
    // Besides the kept messages' parts, what another program wrote while the mailbox was open,
    // which the records do not know of: behind the last message, or in front of the separator
    // of one we appended after it.
    for (size_t i = first; i < records.size(); i++) {
        if (records[i].mark != 2) {
            spans.push_back({segmentStart(i), segmentEnd(i), i});
            continue;
        }
        uint64_t separator = 0;
        ZT_TRY(SeparatorStart(fd, segmentStart(i), records[i].bodyStart, separator));
        if (separator > segmentStart(i)) spans.push_back({segmentStart(i), separator, SIZE_MAX});
    }
    if (!records.empty() && segmentEnd(records.size() - 1) < oldSize)
        spans.push_back({segmentEnd(records.size() - 1), oldSize, SIZE_MAX});
    // What no record holds stays unknown to the records, and so out of the index.
    for (const KeptSpan& span : spans)
        if (span.record == SIZE_MAX) indexable = false;
    return nullptr;
}

ZTError VMailboxBSD::removeInPlace()
{
    size_t first = 0;
    while (first < records.size() && records[first].mark != 2) first++;
    if (first == records.size()) return nullptr;
    // A separator we cannot read the flags of is written fresh by the whole rewrite.
    for (size_t i = first; i < records.size(); i++)
        if (records[i].kind == 0) return rewriteFile();
    const uint64_t oldSize = fileSize();
    const uint64_t position = segmentStart(first);
    std::vector<KeptSpan> spans;
    ZT_TRY(keptSpans(first, oldSize, spans));
    uint64_t length = 0;
    for (const KeptSpan& span : spans) length += span.to - span.from;

    const std::string journalPath = journalPathFor(path);
    int journal = -1;
    ZTError error = nullptr;
    if (length > 0) {
        journal = open(journalPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (journal < 0) return ZTUnixError(errno);
        struct stat st;
        JournalHeader h = {};
        memcpy(h.magic, journalMagic, sizeof journalMagic);
        h.byteOrder = byteOrder;
        if (fstat(fd, &st) == 0) {
            h.device = (uint64_t)st.st_dev;
            h.inode = (uint64_t)st.st_ino;
        }
        h.originalSize = oldSize;
        h.position = position;
        h.length = length;
        // Readers go on while the journal is written (the file and the records stay as they
        // are) and while it is copied into place (they read the moved messages from it).
        {
            ZBReadersAdmitted readers(mailboxLock());
            error = VMailboxBSD::writeFully(journal, 0, (const char*)&h, sizeof h);
            // The kept messages one after another, flags still waiting in memory written into
            // their separators on the way.
            Hasher hash;
            std::unique_ptr<char[]> buffer(new char[chunk]);
            uint64_t at = sizeof h;
            for (size_t s = 0; error == nullptr && s < spans.size(); s++) {
                const KeptSpan& span = spans[s];
                const messageElement* r = span.record != SIZE_MAX ? &records[span.record] : nullptr;
                const uint64_t field = r != nullptr ? r->bodyStart - (r->kind == 2 ? 48 : 22) : 0;
                for (uint64_t from = span.from, end = span.to; error == nullptr && from < end;) {
                    size_t n = (size_t)std::min<uint64_t>(chunk, end - from);
                    error = ReadFully(fd, from, buffer.get(), n);
                    if (error != nullptr) break;
                    if (r != nullptr && r->mark == 1 && field + 8 > from && field < from + n) {
                        char flags[8];
                        putFlagField(r->flags, flags);
                        for (int k = 0; k < 8; k++)
                            if (field + k >= from && field + k < from + n) buffer[field + k - from] = flags[k];
                    }
                    hash.add(buffer.get(), n);
                    error = VMailboxBSD::writeFully(journal, at, buffer.get(), n);
                    at += n;
                    from += n;
                }
            }
            if (error == nullptr) error = WriteJournalEnd(journal, at, fd, h, hash.h);
            if (error == nullptr) error = ZTSyncDescriptor(journal);
            if (error == nullptr) error = syncFolderOf(journalPath);
        }
        bool synced = error == nullptr;
        MoveInProgress move;
        move.journal = journal;
        move.first = first;
        if (synced) move.journalAt.assign(records.size() - first, UINT64_MAX);
        uint64_t inJournal = sizeof h;
        for (const KeptSpan& span : spans) {
            if (synced && span.record != SIZE_MAX) move.journalAt[span.record - first] = inJournal;
            inJournal += span.to - span.from;
        }
        if (synced) {
            // Past undoing (a stop now is completed from the journal): the sessions learn the
            // removed messages are gone before their bytes are overwritten.
            for (size_t i = first; i < records.size(); i++)
                if (records[i].mark == 2) showRemovedInViews(records[i].uid);
            moving = &move;
            {
                ZBReadersAdmitted readers(mailboxLock());
                error = ApplyJournal(journal, fd, h);
            }
            moving = nullptr;
        }
        ::close(journal);
        if (error != nullptr) {
            log(0, "failed to remove messages in place. %X", error);
            if (!synced) {
                (void)unlink(journalPath.c_str());  // never acted on: the file is as it was
                return error;
            }
            // The file may be half moved: the journal finishes it (now, or at the next parse),
            // and what was learnt of the file is read again, now: the open views read their
            // messages by the records.
            if (ZTError again = completeRemoval()) {
                log(0, "failed to complete the removal. %X", again);
                journalLeft = true;
            }
            parsed = false;
            records.clear();
            quotes.clear();
            dirty = false;
            (void)parse();
            return error;
        }
        if (unlink(journalPath.c_str()) != 0 || syncFolderOf(journalPath) != nullptr)
            log(0, "failed to remove the removal journal. %X", ZTUnixError(errno));
    } else {
        // Only messages at the end go: cutting the file is the whole change.
        if (ftruncate(fd, (off_t)position) != 0) return ZTUnixError(errno);
        ZT_TRY(ZTSyncDescriptorData(fd));
    }

    // The records follow their bytes.
    std::vector<messageElement> kept(records.begin(), records.begin() + (std::ptrdiff_t)first);
    for (size_t i = first; i < records.size(); i++)
        if (records[i].mark == 2) {
            log(4, "overwriting message {%d}", records[i].uid.numericValue());
            quotes.erase(records[i].uid.numericValue());
        }
    uint64_t to = position;
    for (const KeptSpan& span : spans) {
        if (span.record != SIZE_MAX) {
            messageElement r = records[span.record];
            const uint64_t shift = span.from - to;
            r.bodyStart -= shift;
            r.end -= shift;
            r.mark = 0;
            kept.push_back(r);
        }
        to += span.to - span.from;
    }
    const uint64_t newSize = position + length;
    const int oldCount = (int)records.size();
    records = std::move(kept);
    commitSize(newSize);
    sizeModified((int)records.size() - oldCount, oldSize - newSize);
    // One line a removal, as the whole rewrite logged it; the move's size below it.
    log(2, "rewritten: %d messages (%d bytes) removed, %d left", oldCount - (int)records.size(),
        oldSize - newSize, records.size());
    log(4, "%d bytes moved to %d in place", length, position);
    return nullptr;
}

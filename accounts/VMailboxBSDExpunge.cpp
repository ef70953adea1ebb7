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
    struct stat js, st;
    JournalHeader h = {};
    JournalTrailer t = {};
    bool whole = fstat(journal, &js) == 0 && fstat(fd, &st) == 0 && (uint64_t)js.st_size >= sizeof h + sizeof t &&
                 ReadFully(journal, 0, (char*)&h, sizeof h) == nullptr &&
                 memcmp(h.magic, journalMagic, sizeof journalMagic) == 0 && h.byteOrder == byteOrder &&
                 (uint64_t)js.st_size == sizeof h + h.length + sizeof t &&
                 ReadFully(journal, sizeof h + h.length, (char*)&t, sizeof t) == nullptr &&
                 memcmp(t.magic, journalEnd, sizeof journalEnd) == 0;
    // Only for this file, before anything else changed it: as it was, or already cut.
    bool fits = whole && h.device == (uint64_t)st.st_dev && h.inode == (uint64_t)st.st_ino &&
                ((uint64_t)st.st_size == h.originalSize || (uint64_t)st.st_size == h.position + h.length);
    if (fits) {
        Hasher hash;
        std::unique_ptr<char[]> buffer(new char[chunk]);
        for (uint64_t done = 0; fits && done < h.length;) {
            size_t n = (size_t)std::min<uint64_t>(chunk, h.length - done);
            fits = ReadFully(journal, sizeof h + done, buffer.get(), n) == nullptr;
            hash.add(buffer.get(), n);
            done += n;
        }
        fits = fits && hash.h == t.hash;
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
            JournalTrailer t = {};
            t.hash = hash.h;
            memcpy(t.magic, journalEnd, sizeof journalEnd);
            if (error == nullptr) error = VMailboxBSD::writeFully(journal, at, (const char*)&t, sizeof t);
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

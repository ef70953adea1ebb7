// Text mailboxes: reading the file into records, cutting a torn tail, keeping UIDs rising.

// system
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// foundation
#include "foundation/ZTDescriptorIO.h"
#include "foundation/ZBLock.h"
#include "foundation/ZTFileHandle.h"
#include "foundation/ZTUnixError.h"

// this folder
#include "accounts/VMailboxBSD.h"
#include "accounts/VMailboxBSDIndex.h"

namespace {
constexpr size_t smallChunk = 65536;
constexpr size_t bigChunk = 3276800;
constexpr uint64_t bigFile = 655359;

// An append of ours past the committed size was never acknowledged: a crash tore it or left
// it unrecorded. It starts with our separator (behind the line feeds that end the message
// before it, where another program left them out), or with a separator line the crash cut
// short; mail another program appended starts with its own and is kept. The size of the file
// after the cut.
uint64_t CutUnfinishedAppend(const VMailbox& box, int fd, uint64_t size, int64_t committed)
{
    std::string head((size_t)std::min<uint64_t>(size - (uint64_t)committed, smallChunk), '\0');
    ssize_t got = ZTReadAt(fd, head.data(), head.size(), (off_t)committed);
    head.resize(got > 0 ? (size_t)got : 0);
    size_t from = 0;
    while (from < 2 && from < head.size() && head[from] == '\n') from++;
    bool boundary = head.compare(from, 5, "From ") == 0;
    if (boundary) {
        const size_t lf = head.find('\n', from);
        messageElement record;
        if (lf != std::string::npos) VMailboxBSD::readSeparator(head.data() + from, lf - from, record);
        const bool torn = lf == std::string::npos && (uint64_t)committed + head.size() == size;
        boundary = torn || record.kind == 2;
    }
    if (boundary && ftruncate(fd, (off_t)committed) == 0) {
        box.log(1, "cut off %d bytes of an unfinished append at %d", size - committed, committed);
        fdatasync(fd);
        size = committed;
    }
    return size;
}

// The walk over the file's lines: a separator starts a record, the lines after it count
// toward it; UIDs are kept rising.
class SeparatorWalk {
public:
    SeparatorWalk(const VMailbox& box, int64_t recordedNext, VMailboxBSDIndex::Loaded& loaded, uint64_t start)
        : box(box), found(std::move(loaded.records)), foundQuotes(std::move(loaded.quotes)),
          recordedNext(recordedNext), counter(recordedNext)
    {
        if (found.empty()) return;
        // Go on as the parse would have behind the last indexed message and its empty line.
        lastUID = found.back().uid.numericValue();
        behind = lastUID >= recordedNext;
        first = false;
        prevEmpty = true;
        prevLineStart = start - 1;
    }

    void line(const char* ls, size_t length, uint64_t lineStart)
    {
        bool separator = VMailboxBSD::startsMessage(ls, length, first, prevEmpty);
        if (separator) {
            if (active) {
                current.end = prevLineStart;
                current.lines--;
                keepCurrent();
            }
            startRecord(ls, length, lineStart);
        } else if (active) {
            current.lines++;
            noteQuote(ls, length, lineStart);
        }
        prevEmpty = length == 0 && !separator;
        prevLineStart = lineStart;
    }

    // A last line without its line feed that could not be given one: the end of the current
    // message, never a separator, and not counted, so sizes with CR LF stay exact. Before any
    // separator it belongs to no message.
    void tornLine(const char* ls, size_t length, uint64_t lineStart)
    {
        if (!active) return;
        noteQuote(ls, length, lineStart);
        prevEmpty = false;
        prevLineStart = lineStart;
    }

    // The last record, which ends at the end of the file.
    void finish(uint64_t size)
    {
        if (!active) return;
        if (prevEmpty) {
            current.end = prevLineStart;
            current.lines--;
        } else {
            current.end = size;
        }
        keepCurrent();
    }

    const VMailbox& box;
    std::vector<messageElement> found;
    std::unordered_map<int32_t, std::vector<uint32_t>> foundQuotes;
    const int64_t recordedNext;
    int64_t counter;
    bool behind = false, torn = false;
    bool active = false, first = true, prevEmpty = false, renumbered = false, foreign = false;
    uint64_t prevLineStart = 0;
    int32_t lastUID = 0;

private:
    // A line we quoted when storing: its place, so that reading takes the mark off again.
    void noteQuote(const char* ls, size_t length, uint64_t lineStart)
    {
        if (length >= 6 && ls[0] == '>' && VMailboxBSD::needsQuote(ls + 1, length - 1)) {
            currentQuotes.push_back((uint32_t)(lineStart - current.bodyStart));
            current.quoted = true;
        }
    }

    void keepCurrent()
    {
        found.push_back(current);
        if (!currentQuotes.empty()) foundQuotes[current.uid.numericValue()] = std::move(currentQuotes);
    }

    void startRecord(const char* ls, size_t length, uint64_t lineStart)
    {
        current = messageElement();
        currentQuotes.clear();
        VMailboxBSD::readSeparator(ls, length, current);
        if (current.kind == 0) {
            foreign = true;
            int32_t uid = (int32_t)std::max<int64_t>(lastUID + 1, counter);
            current.uid = VMailboxMessageID(uid);
            counter = uid + 1;
        } else if (current.uid.numericValue() >= recordedNext && current.uid.numericValue() > lastUID) {
            behind = true;
        } else if (current.uid.numericValue() <= lastUID) {
            box.log(1, "wrong UID sequence: message #%d UID=%d, lastUID=%d", found.size(), current.uid.numericValue(),
                    lastUID);
            current.uid = VMailboxMessageID(lastUID + 1);
            renumbered = true;
        }
        lastUID = current.uid.numericValue();
        current.bodyStart = lineStart + length + 1;
        active = true;
        first = false;
    }

    std::vector<uint32_t> currentQuotes;
    messageElement current;
};

// A last line without its line feed (a copy taken while a message was appended, a writer cut
// short) gets one, so that the message it ends reads the same before and after the next append
// (which would add it) and in every later parse: the size grows by one.
void CompleteLastLine(const VMailbox& box, int fd, const char* line, size_t length, uint64_t lineStart,
                      uint64_t& size, SeparatorWalk& walk)
{
    ZTError error = VMailboxBSD::writeFully(fd, size, "\n", 1);
    if (error == nullptr) error = ZTSyncDescriptorData(fd);
    if (error != nullptr) {
        if (ftruncate(fd, (off_t)size) != 0) box.log(0, "failed to cut a failed line feed. %X", ZTUnixError(errno));
        box.log(0, "the last line (%d bytes) has no line feed, and adding one failed. %X", length, error);
        // Kept out of the index, so that the next open tries again.
        walk.torn = true;
        walk.tornLine(line, length, lineStart);
        return;
    }
    box.log(1, "the last line (%d bytes) had no line feed: one added", length);
    size++;
    walk.line(line, length, lineStart);
}

// Reads the file from start to size in pieces of chunk bytes, each whole line to the walk.
ZTError ReadLines(const VMailbox& box, int fd, uint64_t start, uint64_t& size, size_t chunk, SeparatorWalk& walk)
{
    std::unique_ptr<char[]> buffer(new char[chunk]);
    uint64_t base = start;  // file offset of buffer[0]
    size_t filled = 0;
    while (true) {
        if (base + filled < size) {
            size_t want = (size_t)std::min<uint64_t>(chunk - filled, size - base - filled);
            box.log(5, "reading %d bytes from %d for parsing", want, base + filled);
            ssize_t got = ZTReadAt(fd, buffer.get() + filled, want, (off_t)(base + filled));
            if (got <= 0) return got < 0 ? ZTUnixError(errno) : &VMailboxBSD::LastLineWithoutEOLError;
            filled += (size_t)got;
        }
        size_t used = 0;
        while (used < filled) {
            const char* ls = buffer.get() + used;
            const char* lf = (const char*)memchr(ls, '\n', filled - used);
            if (lf == nullptr) break;
            size_t length = (size_t)(lf - ls);
            walk.line(ls, length, base + used);
            used += length + 1;
        }
        if (base + filled >= size) {
            if (used < filled) CompleteLastLine(box, fd, buffer.get() + used, filled - used, base + used, size, walk);
            return nullptr;
        }
        if (used == 0) return &VMailboxBSD::VeryLongLineError;
        memmove(buffer.get(), buffer.get() + used, filled - used);
        base += used;
        filled -= used;
    }
}

}  // namespace

bool VMailboxBSD::parse()
{
    if (parsed) return true;
    if (fd < 0) return false;
    log(5, "parsing");
    // A removal this object could not finish is finished before the file is read.
    if (journalLeft) {
        if (ZTError error = completeRemoval()) {
            log(0, "parse-reading failed. %X", error);
            return false;
        }
        journalLeft = false;
    }
    uint64_t size = fileSize();
    if (size >= VMailboxFilePosition::maximumFileSize) {
        log(0, "parse-reading failed: the file has %d bytes, more than a text mailbox holds", size);
        return false;
    }
    int64_t committed = -1;
    bool hasCommitted = getIntInfo(&committed, keyCommittedSize);
    if (externalLock == nullptr && hasCommitted && committed >= 0 && (uint64_t)committed < size)
        size = CutUnfinishedAppend(*this, fd, size, committed);
    // What an index beside the file already holds is not read again: all of it when the file
    // is as indexed, all but what was appended when it only grew.
    VMailboxBSDIndex::Loaded loaded;
    struct stat st;
    bool fromIndex = externalLock == nullptr && fstat(fd, &st) == 0 &&
                     VMailboxBSDIndex::read(VMailboxBSDIndex::pathFor(path), fd, st, loaded);
    const uint64_t start = fromIndex ? loaded.size : 0;
    if (fromIndex) log(5, "index covers %d of %d bytes, %d messages", start, size, loaded.records.size());
    bool big = size - start > bigFile && VMailboxBSDClass::bigBufferLock != nullptr;
    size_t chunk = big ? bigChunk : smallChunk;
    std::optional<ZBLockHolder> bigBuffer;
    if (big) {
        bigBuffer.emplace(*VMailboxBSDClass::bigBufferLock);
        log(5, "mailbox size = %d, using a big buffer", size);
    }
    int64_t recordedNext = 0;
    const bool hasNext = getIntInfo(&recordedNext, keyNextUID);
    SeparatorWalk walk(*this, recordedNext, loaded, start);
    ZTError error = ReadLines(*this, fd, start, size, chunk, walk);
    bigBuffer.reset();
    if (error != nullptr) {
        log(0, "parse-reading failed. %X", error);
        return false;
    }
    walk.finish(size);
    records = std::move(walk.found);
    quotes = std::move(walk.foundQuotes);
    const bool rewrites = walk.foreign || walk.renumbered;
    // What the open changes goes to disk in one write: before the file is written anew where
    // the info records the mailbox (clients may know its UIDs); where it records nothing, with
    // the new file's committed size (a stop between the two leaves no counter, so the next
    // open gives the file a new UID validity).
    const bool writtenWithRewrite = rewrites && !hasNext && !hasCommitted;
    bool write = walk.foreign && !walk.behind && walk.counter > recordedNext;
    if (write) updateIntInfo(walk.counter, keyNextUID, false);
    // An index of a later state of the file (an older copy put back with its info) has given
    // UIDs the counter would give again, which clients may hold for other messages.
    if (!fromIndex && externalLock == nullptr && hasNext &&
        counterPastIndex(loaded.headRead ? loaded.lastIndexedUID
                                         : VMailboxBSDIndex::lastIndexedUID(VMailboxBSDIndex::pathFor(path)),
                         walk.lastUID, false))
        write = true;
    if (correctInfo(walk.lastUID, size, (int)records.size(), walk.renumbered, externalLock != nullptr ? 3 : 1, false))
        write = true;
    // Stored only when it moved: each open of an unchanged file would write the whole info.
    // One never recorded waits for the next info write (a sweep over many mailboxes first
    // opened writes the info once); until then a stop leaves it unrecorded, so nothing is cut.
    if (!hasCommitted) {
        updateIntInfo((int64_t)size, keyCommittedSize, false);
        committedUnsaved = true;
    } else if (committed != (int64_t)size) {
        updateIntInfo((int64_t)size, keyCommittedSize, false);
        write = true;
    }
    if (write && !writtenWithRewrite) writeCounterNow();
    parsed = true;
    indexable = !walk.foreign && !walk.renumbered && !walk.torn;
    // An index without a summary is written again at the close.
    if (fromIndex && start == size && loaded.summarized) {
        indexedSize = size;
        indexedSeconds = st.st_mtim.tv_sec;
        indexedNanoseconds = st.st_mtim.tv_nsec;
        indexedRecentFrom = loaded.recentFrom;
    }
    // Separators we did not write, or UIDs given anew, are written out now, so the next parse
    // finds the same UIDs.
    if (rewrites) {
        ZTError rewrite = rewriteFile();
        if (rewrite == nullptr) {
            indexable = true;
        } else {
            log(0, "failed to rewrite the separators. %X", rewrite);
            // The UIDs given are handed out from the file as it stands: their counter too.
            if (writtenWithRewrite) writeCounterNow();
        }
    }
    log(4, "parsed %d messages, lastUID=%d", records.size(), walk.lastUID);
    return true;
}

void VMailboxBSD::writeCounterNow()
{
    int64_t next = 0;
    getIntInfo(&next, keyNextUID);
    // The record with everything changed beside it, committed size included.
    updateIntInfo(next, keyNextUID, true);
    committedUnsaved = false;
}

messageElement* VMailboxBSD::findRecord(VMailboxMessageID uid) { return FindMailboxRecord(records, uid); }

messageElement* VMailboxBSD::findReadableRecord(VMailboxMessageID uid)
{
    messageElement* r = parsed ? findRecord(uid) : nullptr;
    // While a removal copies over their bytes, the messages it removes are gone already.
    if (const MoveInProgress* move = moving; r != nullptr && move != nullptr) {
        const size_t i = (size_t)(r - records.data());
        if (i >= move->first && move->journalAt[i - move->first] == UINT64_MAX) return nullptr;
    }
    return r;
}

mailboxView* VMailboxBSD::createPhysicalView() { return ViewOfMailboxRecords(records); }

bool VMailboxBSD::summarize(const VMailboxMessageID* recentFrom, VMailboxSummary& out)
{
    if (parsed) {
        out.messages = records.size();
        out.firstUnseen = (size_t)(std::find_if(records.begin(), records.end(),
                                                [](const messageElement& r) { return !r.flags.get(flagSeen); }) -
                                   records.begin());
        out.recent = 0;
        if (recentFrom != nullptr)
            out.recent = (size_t)(records.end() - std::lower_bound(records.begin(), records.end(), *recentFrom,
                                                                   [](const messageElement& r, VMailboxMessageID u) {
                                                                       return r.uid.numericValue() < u.numericValue();
                                                                   }));
        return true;
    }
    // Nothing a parse would do first: a removal to finish, an uncommitted append to cut, an
    // outside program's changes to read.
    if (fd < 0 || externalLock != nullptr || journalLeft) return false;
    struct stat st;
    int64_t committed = -1, next = 0, messages = -1, size = -1;
    if (fstat(fd, &st) != 0 || !getIntInfo(&committed, keyCommittedSize) || committed != (int64_t)st.st_size)
        return false;
    IndexedCounts c;
    if (!countIndexed(path, fd, st, recentFrom != nullptr ? recentFrom->numericValue() : -1, c)) return false;
    // Nor counts or a UID counter that a parse would correct.
    if (!getIntInfo(&next, keyNextUID) || next <= c.lastUID || !getIntInfo(&messages, keyMessages) ||
        messages != (int64_t)c.messages || !getIntInfo(&size, keySize) || size != (int64_t)st.st_size)
        return false;
    out.messages = c.messages;
    out.firstUnseen = c.firstUnseen;
    out.recent = c.recent;
    log(5, "opened from the index's summary: %d messages, %d appended since", c.messages, c.appended);
    return true;
}

bool VMailboxBSD::countIndexed(const std::string& path, int fd, const struct stat& st, int64_t recentFrom,
                               IndexedCounts& out)
{
    VMailboxBSDIndex::Summary s;
    uint64_t covered = 0;
    std::string grown;
    if (!VMailboxBSDIndex::readSummary(VMailboxBSDIndex::pathFor(path), fd, st, s, covered, &grown)) return false;
    // Messages appended since the index was written (deliveries to a closed mailbox) are
    // counted from their separators alone.
    std::vector<messageElement> appended;
    if (covered < (uint64_t)st.st_size && !readAppended(grown, (int32_t)s.lastUID, appended)) return false;
    size_t recent = 0;
    if (recentFrom >= 0) {
        // Only a first Recent UID that every indexed record is on one side of, or the one the
        // index counted for: any other would take reading the records.
        recent = (size_t)std::count_if(appended.begin(), appended.end(),
                                       [&](const messageElement& r) { return r.uid.numericValue() >= recentFrom; });
        if (s.messages > 0 && recentFrom <= s.lastUID) {
            if (recentFrom <= s.firstUID) recent += s.messages;
            else if (recentFrom == s.recentFrom) recent += s.messages - s.recentAt;
            else return false;
        }
    }
    auto unseen = [](const messageElement& r) { return !r.flags.get(flagSeen); };
    const size_t appendedUnseen = (size_t)(std::find_if(appended.begin(), appended.end(), unseen) - appended.begin());
    out.messages = s.messages + appended.size();
    out.unseen = s.unseen + (size_t)std::count_if(appended.begin(), appended.end(), unseen);
    out.firstUnseen = s.firstUnseen < s.messages ? s.firstUnseen : s.messages + appendedUnseen;
    out.recent = recent;
    out.appended = appended.size();
    out.lastUID = appended.empty() ? s.lastUID : appended.back().uid.numericValue();
    return true;
}

bool VMailboxBSD::readAppended(const std::string& bytes, int32_t lastUID, std::vector<messageElement>& out)
{
    // A parse reads lines within its smallest chunk.
    constexpr size_t longestLine = smallChunk - 1;
    if (bytes.empty() || bytes.back() != '\n') return false;
    // Behind the index's last message and its empty line.
    bool afterEmptyLine = true;
    for (size_t at = 0; at < bytes.size();) {
        const char* line = bytes.data() + at;
        const size_t length = (size_t)((const char*)memchr(line, '\n', bytes.size() - at) - line);
        if (length > longestLine) return false;
        const bool separator = startsMessage(line, length, false, afterEmptyLine);
        if (separator) {
            messageElement r;
            readSeparator(line, length, r);
            if (r.kind == 0 || r.uid.numericValue() <= lastUID) return false;
            lastUID = r.uid.numericValue();
            out.push_back(r);
        }
        afterEmptyLine = length == 0 && !separator;
        at += length + 1;
    }
    return true;
}

bool VMailboxBSD::quickCheckMailboxInfo(int, uint64_t size, int)
{
    if (fd < 0) return false;
    uint64_t real = fileSize();
    if (real == size) return true;
    log(externalLock != nullptr ? 4 : 1, "BSD mailbox size info (%d) is incorrect. Real size is %d.",
        size, real);
    return false;
}

bool VMailboxBSD::getPhysicalMessageView(VMailboxMessageID uid, messageView* out)
{
    messageElement* r = findReadableRecord(uid);
    if (r == nullptr) return false;
    *out = MessageViewOfRecord(*r);
    return true;
}

uint32_t VMailboxBSD::quotedIn(const messageElement& r) const
{
    if (!r.quoted) return 0;
    auto it = quotes.find(r.uid.numericValue());
    return it != quotes.end() ? (uint32_t)it->second.size() : 0;
}

uint64_t VMailboxBSD::getPhysicalMessageSize(VMailboxMessageID uid, bool crlf)
{
    messageElement* r = findReadableRecord(uid);
    if (r == nullptr) return 0;
    return r->end - r->bodyStart - quotedIn(*r) + (crlf ? r->lines : 0);
}

ZTError VMailboxBSD::readPhysicalMessage(unsigned bufferPosition, ZBMutableData& buffer,
                                         VMailboxMessageID uid, uint64_t offset, unsigned length)
{
    messageElement* r = findReadableRecord(uid);
    if (r == nullptr) return &BSDMessageNotFoundError;
    // The stored span of the bytes wanted holds the quote marks in it: the k-th mark, at
    // stored offset q[k], sits before the text byte q[k] - k.
    const std::vector<uint32_t>* q = nullptr;
    if (r->quoted) {
        auto it = quotes.find(r->uid.numericValue());
        if (it != quotes.end()) q = &it->second;
    }
    uint64_t size = r->end - r->bodyStart - (q != nullptr ? q->size() : 0);
    if (offset > size) return &ZTFileHandle::EOFReadError;
    unsigned n = (unsigned)std::min<uint64_t>(length, size - offset);
    size_t first = 0, last = 0;
    if (q != nullptr && n > 0) {
        auto before = [q](uint64_t textOffset) {  // marks in front of this text byte
            size_t lo = 0, hi = q->size();
            while (lo < hi) {
                size_t mid = (lo + hi) / 2;
                if ((uint64_t)(*q)[mid] - mid <= textOffset) lo = mid + 1;
                else hi = mid;
            }
            return lo;
        };
        first = before(offset);
        last = before(offset + n - 1);
    }
    unsigned stored = n + (unsigned)(last - first);
    buffer.setLength(bufferPosition + stored);
    char* to = buffer.mutableBytes() + bufferPosition;
    uint64_t from = r->bodyStart + offset + first;
    int source = fd;
    if (const MoveInProgress* move = moving) {
        // A removal is copying this message's bytes down: they stand whole in its journal.
        const size_t i = (size_t)(r - records.data());
        if (i >= move->first) {
            from = move->journalAt[i - move->first] + (from - segmentStart(i));
            source = move->journal;
        }
    }
    for (unsigned done = 0; done < stored;) {
        ssize_t got = ZTReadAt(source, to + done, stored - done, (off_t)(from + done));
        if (got <= 0) {
            buffer.setLength(bufferPosition);
            return got < 0 ? ZTUnixError(errno) : &ZTEndOfFileError;
        }
        done += (unsigned)got;
    }
    if (last > first) {
        uint64_t spanStart = offset + first;  // stored offset of to[0] from the body start
        unsigned write = 0, read = 0;
        for (size_t k = first; k < last; k++) {
            unsigned mark = (unsigned)((*q)[k] - spanStart);
            memmove(to + write, to + read, mark - read);
            write += mark - read;
            read = mark + 1;
        }
        memmove(to + write, to + read, stored - read);
        buffer.setLength(bufferPosition + n);
    }
    return nullptr;
}

int VMailboxBSD::storeMessageFlags(VMailboxMessageID uid, messageFlags* flags, flagsOperation op)
{
    messageElement* r = parsed ? findRecord(uid) : nullptr;
    if (r == nullptr) return -1;
    if (r->kind == 0) return -2;  // no flag field to write into
    messageFlags result = StoredFlags(r->flags, *flags, op);
    *flags = result;
    if (result == r->flags) return 0;
    r->flags = result;
    if (r->mark == 0) r->mark = 1;
    dirty = true;
    return 1;
}

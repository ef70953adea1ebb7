// Text mailboxes: appending with ">*From " quoting, flag writes in place, and removal by writing
// a new file that replaces the old one.

// system
#include <fcntl.h>
#include <sys/file.h>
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
#include "foundation/ZTFileHandle.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTUnixError.h"

// mailformats
#include "mailformats/VRFCReader.h"

// this folder
#include "accounts/VMailboxBSD.h"
#include "accounts/VMailboxBSDIndex.h"

namespace {
constexpr unsigned textChunk = 204800;
// The longest line the message reader lets in, so a message acknowledged whole is never
// refused here for its lines.
constexpr unsigned longestLine = RFCReader::maxLineLength;

}  // namespace

ZTError VMailboxBSD::writeFully(int fd, uint64_t at, const char* bytes, size_t n)
{
    while (n > 0) {
        ssize_t put = ZTWriteAt(fd, bytes, n, (off_t)at);
        if (put < 0) return ZTUnixError(errno);
        bytes += put;
        at += (uint64_t)put;
        n -= (size_t)put;
    }
    return nullptr;
}

ZTError VMailboxBSD::syncFolderOf(const std::string& path)
{
    return ZTFileManager::syncParentFolder(path.c_str());
}

ZTError VMailboxBSD::writeAll(uint64_t at, const char* bytes, size_t n)
{
    return writeFully(fd, at, bytes, n);
}

void VMailboxBSD::commitSize(uint64_t size)
{
    committedUnsaved = false;
    updateIntInfo((int64_t)size, keyCommittedSize, true);
}

ZTError VMailboxBSD::syncAndCommitSize(uint64_t size)
{
    ZTError error = commitIntInfoAfter((int64_t)size, keyCommittedSize,
                                       [this]() -> ZTError { return ZTSyncDescriptorData(fd); });
    if (error == nullptr) committedUnsaved = false;
    return error;
}

void VMailboxBSD::takeEmptyFile()
{
    // What a parse of an empty file leaves where the info already agrees with it, taken
    // without a parse, which would store the committed size: nothing is written here.
    int64_t messages = -1, size = -1, next = 0, committed = 0;
    if (journalLeft || externalLock != nullptr || !getIntInfo(&messages, keyMessages) || messages != 0 ||
        !getIntInfo(&size, keySize) || size != 0 || !getIntInfo(&next, keyNextUID) || next <= 0 ||
        (getIntInfo(&committed, keyCommittedSize) && committed != 0))
        return;
    records.clear();
    quotes.clear();
    parsed = true;
    indexable = true;
}

ZTError VMailboxBSD::appendLocalMessage(const ZTReadableSource* text, const char* returnPath,
                                        const ZBData* headers, messageView* entry)
{
    if (fd < 0) return &BSDMessageNotFoundError;
    // A removal this object left half done is finished first: grown by an append, the file
    // would no longer fit its journal, which would then be dropped with the moved messages torn.
    if (journalLeft) {
        ZT_TRY(completeRemoval());
        journalLeft = false;
        // The size on disk is still the one before the removal: a stop during this append
        // must be cut back to the file the removal left.
        committedUnsaved = true;
    }
    // Another program may have put a new file in the mailbox's place (or removed it) while we
    // hold it open: what went into the old one would be lost with it.
    struct stat held, named;
    if (fstat(fd, &held) != 0 || stat(path.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino) {
        log(1, "cannot append: the text mailbox file was replaced or removed since it was opened");
        return ZTUnixError(ESTALE);
    }
    uint64_t oldSize = (uint64_t)held.st_size;
    if (!parsed && oldSize == 0) takeEmptyFile();
    // Another program appended since the parse: the records no longer cover the file.
    if (parsed && (records.empty() ? oldSize != 0 : oldSize != records.back().end && oldSize != records.back().end + 1))
        indexable = false;
    std::string separator = separatorLine(returnPath, entry->uid, entry->flags, entry->date);
    unsigned headerLength = headers != nullptr ? headers->length() : 0;
    unsigned textSize = text->size();
    // Quoting at most doubles the text.
    if (oldSize + 2 * (separator.size() + (uint64_t)headerLength + textSize + 2) >= VMailboxFilePosition::maximumFileSize)
        return ZTUnixError(EFBIG);
    if (ZTError quota = canAddMessage(separator.size() + headerLength + textSize + 2)) {
        log(1, "cannot append a message (%d+%d bytes): quota exceeded, %d in box", textSize,
            separator.size() + headerLength, oldSize);
        return quota;
    }
    // A separator starts a message only after an empty line: another program may have left
    // the last message without it, or its last line without a line feed.
    std::string out;
    if (oldSize > 0) {
        char tail[2] = {};
        const size_t n = oldSize >= 2 ? 2 : 1;
        const ssize_t got = ZTReadAt(fd, tail + 2 - n, n, (off_t)(oldSize - n));
        if (got != (ssize_t)n) return got < 0 ? ZTUnixError(errno) : &ZTEndOfFileError;
        if (tail[1] != '\n') out = "\n\n";
        else if (tail[0] != '\n') out = "\n";
    }
    // What a stop during this append leaves is cut from here at the next open. A mailbox made
    // empty, or last written by a server that kept no committed size, has none on disk yet.
    int64_t committed = 0;
    if (committedUnsaved || (externalLock == nullptr && !getIntInfo(&committed, keyCommittedSize)))
        commitSize(oldSize);
    out += separator;
    // Every line matching ">*From " gets one more ">": every reader splits messages alike, and
    // ours removes exactly the added one when reading.
    uint32_t lines = 0, quoted = 0;
    std::vector<uint32_t> marks;
    uint64_t bodyStart = oldSize + out.size();
    auto addBody = [&](const char* p, size_t n) {
        for (size_t i = 0; i < n; i++)
            if (p[i] == '\n') lines++;
        out.append(p, n);
    };
    if (headerLength > 0) addBody(headers->bytes(), headerLength);
    if (headerLength > 0 && headers->bytes()[headerLength - 1] != '\n') addBody("\n", 1);
    uint64_t at = oldSize;
    ZTError error = nullptr;
    ZBMutableData chunk;
    unsigned position = 0;
    while (error == nullptr && position < textSize) {
        unsigned want = std::min(textSize - position, textChunk) + 1024;
        error = text->read(0, chunk, position, want);
        if (error != nullptr) break;
        const char* p = chunk.bytes();
        unsigned n = chunk.length();
        if (n == 0) break;
        unsigned start = 0;
        bool last = position + n >= textSize;
        while (start < n) {
            const char* lf = (const char*)memchr(p + start, '\n', n - start);
            unsigned lineEnd = lf != nullptr ? (unsigned)(lf - p) + 1 : n;
            if (lf == nullptr && !last) break;
            if (lineEnd - start > longestLine) {
                error = &LongTextLineError;
                break;
            }
            if (needsQuote(p + start, lineEnd - start)) {
                marks.push_back((uint32_t)(at + out.size() - bodyStart));
                out += '>';
                quoted++;
            }
            addBody(p + start, lineEnd - start);
            // A last line without its line feed is stored whole, with the line feed added.
            if (lf == nullptr) addBody("\n", 1);
            start = lineEnd;
        }
        if (error != nullptr) break;
        if (start == 0) {
            error = &LongTextLineError;
            break;
        }
        position += start;
        if (out.size() >= textChunk) {
            error = writeAll(at, out.data(), out.size());
            at += out.size();
            out.clear();
        }
    }
    if (error == nullptr) {
        out += '\n';  // the empty line that ends every message
        error = writeAll(at, out.data(), out.size());
        at += out.size();
    }
    // The message counts only once it is on disk and the committed size covers it. The
    // commit is the one info write on disk: it carries the counts and the UID counter too, so
    // they count before it (and are taken back when the sync fails). A deferred append is
    // committed, or taken back, at the end of the batch.
    if (error == nullptr) sizeModified(1, at - oldSize);
    if (error == nullptr && !deferred.active) {
        error = syncAndCommitSize(at);
        if (error != nullptr) sizeModified(-1, at - oldSize);
    }
    if (error != nullptr) {
        if (ftruncate(fd, (off_t)oldSize) != 0) log(0, "failed to cut a failed append. %X", ZTUnixError(errno));
        return error;
    }
    if (deferred.active) {
        deferred.end = at;
        deferred.messages++;
        deferred.bytes += at - oldSize;
    }
    if (quoted > 0) log(3, "{%d}: %d lines modified when storing in text mailbox", entry->uid.numericValue(), quoted);
    log(2, "{%d} appended: %d+%d+%d bytes", entry->uid.numericValue(), separator.size(), headerLength,
        at - bodyStart);
    if (parsed) {
        messageElement r;
        r.uid = entry->uid;
        r.lines = lines;
        r.quoted = quoted > 0;
        r.flags = entry->flags;
        r.kind = 2;
        r.date = entry->date;
        r.bodyStart = bodyStart;
        r.end = at - 1;
        records.push_back(r);
        if (!marks.empty()) quotes[r.uid.numericValue()] = std::move(marks);
    }
    return nullptr;
}

bool VMailboxBSD::beginDeferredAppends()
{
    if (fd < 0) return false;
    // The batch is taken back to the size it starts at: that of the file after the removal.
    if (journalLeft) {
        if (completeRemoval() != nullptr) return false;  // each append tries on its own
        journalLeft = false;
        committedUnsaved = true;  // the batch's first append commits the size the removal left
    }
    deferred = {};
    deferred.active = true;
    deferred.start = deferred.end = fileSize();
    deferred.records = records.size();
    deferred.parsed = parsed;
    return true;
}

ZTError VMailboxBSD::endDeferredAppends()
{
    deferred.active = false;
    if (deferred.messages == 0) return nullptr;
    ZTError error = syncAndCommitSize(deferred.end);
    if (error == nullptr) return nullptr;
    // None of them is durable: cut them all off and take back what they counted.
    log(1, "failed to sync %d appended messages. %X", deferred.messages, error);
    if (ftruncate(fd, (off_t)deferred.start) != 0) log(0, "failed to cut a failed append. %X", ZTUnixError(errno));
    sizeModified(-deferred.messages, deferred.bytes);
    if (parsed && !deferred.parsed) {
        // Parsed during the batch: its records cover the cut messages; read again when asked.
        parsed = false;
        records.clear();
        quotes.clear();
    } else if (parsed && records.size() > deferred.records) {
        for (size_t i = deferred.records; i < records.size(); i++) quotes.erase(records[i].uid.numericValue());
        records.resize(deferred.records);
    }
    return error;
}

void VMailboxBSD::update()
{
    if (dirty) {
        ZTError error = clean();
        if (error != nullptr) log(0, "failed to update text message flags. %X", error);
    }
    writeIndex();
}

void VMailboxBSD::writeIndex()
{
    // Only records that say exactly what a parse of the file would find, over all of it.
    if (!parsed || dirty || deferred.active || externalLock != nullptr || fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) != 0) return;
    const uint64_t size = (uint64_t)st.st_size;
    // Records that no longer cover the file (another program wrote to it while it was open)
    // leave no index; the one there is emptied, as what we wrote in place since is not in it
    // and an open of a file that only grew would take its flags.
    if (!indexable || (records.empty() ? size != 0 : records.back().end != size && records.back().end + 1 != size)) {
        if (!indexEmptied &&
            !writeBeside([&] { return VMailboxBSDIndex::writeFile(VMailboxBSDIndex::pathFor(path), std::string()); }))
            log(3, "failed to empty the mailbox index");
        indexEmptied = true;
        return;
    }
    // Also where the summary would not answer the next open for the first Recent UID now kept
    // (one no longer kept needs no answer).
    int64_t firstRecent = -1;
    getIntInfo(&firstRecent, keyFirstRecent);
    if (size == indexedSize && st.st_mtim.tv_sec == indexedSeconds && st.st_mtim.tv_nsec == indexedNanoseconds &&
        (firstRecent < 0 || firstRecent == indexedRecentFrom))
        return;
    if (!writeBeside([&] {
            return VMailboxBSDIndex::write(VMailboxBSDIndex::pathFor(path), fd, st, records, quotes, firstRecent);
        })) {
        log(3, "failed to write the mailbox index");
        return;
    }
    indexedSize = size;
    indexedSeconds = st.st_mtim.tv_sec;
    indexedNanoseconds = st.st_mtim.tv_nsec;
    indexedRecentFrom = firstRecent;
}

bool VMailboxBSD::separatorAt(const messageElement& r) const
{
    // The separator's trailer and its line feed, read as a separator line of their own.
    char line[5 + 48 + 1] = {'F', 'r', 'o', 'm', ' '};
    if (r.bodyStart < 48 + 1 || ZTReadAt(fd, line + 5, 48 + 1, (off_t)(r.bodyStart - 48 - 1)) != 48 + 1 ||
        line[5 + 48] != '\n')
        return false;
    messageElement read;
    readSeparator(line, 5 + 48, read);
    return read.kind == r.kind && read.uid == r.uid;
}

ZTError VMailboxBSD::physicallyRemoveMarkedMessages(mailboxView* view)
{
    for (const messageView& e : view->entries)
        if (e.flags.get(flagMarked))
            if (messageElement* r = findRecord(e.uid)) r->mark = 2;
    ZTError error = clean();
    if (error == nullptr) return nullptr;
    // Not removed now, so not later behind the caller's back either.
    // Their flags may still wait to be written, so they keep that mark.
    for (messageElement& r : records)
        if (r.mark == 2) {
            r.mark = 1;
            dirty = true;
        }
    return error;
}

ZTError VMailboxBSD::clean()
{
    bool removing = std::any_of(records.begin(), records.end(),
                                [](const messageElement& r) { return r.mark == 2; });
    if (removing) ZT_TRY(removeInPlace());
    else log(4, "nothing to delete");
    ZTError error = nullptr;
    for (messageElement& r : records) {
        if (r.mark != 1) continue;
        char field[8];
        putFlagField(r.flags, field);
        uint64_t at = r.bodyStart - (r.kind == 2 ? 48 : 22);
        // Another program may have cut or rewritten the file since it was read: the field is
        // written only into the separator it was read from.
        if (r.kind != 0 && !separatorAt(r)) {
            log(1, "{%d} flags not stored: its separator is no longer where it was read", r.uid.numericValue());
            r.mark = 0;
            continue;
        }
        ZTError e = r.kind == 0 ? &FlagsNotStoredError : writeAll(at, field, 8);
        if (e != nullptr) {
            log(0, "failed to update text message flags. %X", e);
            error = e;
            continue;  // stays marked: written at the next update
        }
        log(5, "{%d} flags modified to: %p", r.uid.numericValue(), std::string(field, 8).c_str());
        r.mark = 0;
    }
    ZTError synced = ZTSyncDescriptorData(fd);
    if (error == nullptr) error = synced;
    dirty = error != nullptr;
    return error;
}

// Writes the kept messages with fresh separators into a new file, syncs it, renames it over
// the old one and relocks it: a crash leaves either file whole.
std::string VMailboxBSD::rewritePathFor(const std::string& mailboxPath) { return mailboxPath + ".new"; }

ZTError VMailboxBSD::rewriteFile()
{
    std::string temporary = rewritePathFor(path);
    int out = open(temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return ZTUnixError(errno);
    std::vector<messageElement> kept;
    uint64_t at = 0, removedBytes = 0;
    ZTError error = nullptr;
    std::unique_ptr<char[]> buffer(new char[65536]);
    for (const messageElement& r : records) {
        if (r.mark == 2) {
            log(4, "overwriting message {%d}", r.uid.numericValue());
            continue;
        }
        // The old return path: the separator's text between "From " and its trailer.
        std::string returnPath = "<>";
        {
            char line[1100];
            uint64_t from = r.bodyStart > sizeof line ? r.bodyStart - sizeof line : 0;
            ssize_t got = ZTReadAt(fd, line, (size_t)(r.bodyStart - from), (off_t)from);
            if (got == (ssize_t)(r.bodyStart - from) && got > 0) {
                ssize_t s = got - 1;
                while (s > 0 && line[s - 1] != '\n') s--;
                if (from == 0 || s > 0) {
                    std::string sep(line + s, got - 1 - s);
                    size_t cut = r.kind != 0 && sep.size() >= 53 ? sep.size() - 48 : sep.find(' ', 5);
                    if (sep.size() > 5 && cut != std::string::npos && cut > 5)
                        returnPath = sep.substr(5, std::min<size_t>(cut - 5, 254));
                    else if (sep.size() > 5 && r.kind == 0)
                        returnPath = sep.substr(5, std::min<size_t>(sep.size() - 5, 254));
                }
            }
        }
        std::string separator = separatorLine(returnPath.c_str(), r.uid, r.flags, r.date);
        messageElement moved = r;
        moved.kind = 2;
        moved.mark = 0;
        error = writeFully(out, at, separator.data(), separator.size());
        at += separator.size();
        moved.bodyStart = at;
        for (uint64_t from = r.bodyStart; error == nullptr && from < r.end;) {
            size_t n = (size_t)std::min<uint64_t>(65536, r.end - from);
            ssize_t got = ZTReadAt(fd, buffer.get(), n, (off_t)from);
            if (got <= 0) {
                error = got < 0 ? ZTUnixError(errno) : &BSDMessageNotFoundError;
                break;
            }
            error = writeFully(out, at, buffer.get(), (size_t)got);
            at += (uint64_t)got;
            from += (uint64_t)got;
        }
        moved.end = at;
        if (error == nullptr) error = writeFully(out, at, "\n", 1);
        at += 1;
        if (error != nullptr) break;
        kept.push_back(moved);
    }
    if (error == nullptr) error = ZTSyncDescriptorData(out);
    if (error == nullptr && rename(temporary.c_str(), path.c_str()) != 0) error = ZTUnixError(errno);
    if (error != nullptr) {
        log(0, "failed to copy to temp file: %s", error);
        ::close(out);
        unlink(temporary.c_str());
        return error;
    }
    // The new file is in place either way, and the state follows it; only the caller is told
    // the rename may not outlast a crash (the removed messages would then come back).
    ZTError folderSynced = syncFolderOf(path);
    if (folderSynced != nullptr) log(0, "failed to synchronize the folder of the rewritten file. %X", folderSynced);
    uint64_t oldSize = fileSize();
    int oldCount = (int)records.size();
    ::close(fd);
    fd = out;
    if (ZTError lockError = lockFile()) log(0, "Failed to lock. %X", lockError);
    removedBytes = oldSize > at ? oldSize - at : 0;
    for (const messageElement& r : records)
        if (r.mark == 2) quotes.erase(r.uid.numericValue());
    records = std::move(kept);
    if (oldSize >= at) sizeModified((int)records.size() - oldCount, removedBytes);
    else {
        sizeModified(1, at - oldSize);
        sizeModified((int)records.size() - oldCount - 1, 0);
    }
    // After the counts, so its write carries them too.
    commitSize(at);
    dirty = false;
    // One line a rewrite: what it removed and what it kept.
    log(2, "rewritten: %d messages (%d bytes) removed, %d left", oldCount - (int)records.size(), removedBytes,
        records.size());
    return folderSynced;
}

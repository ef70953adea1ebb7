// Directory mailboxes: the class, its remembered files, and appending a message file.

// system
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>

// foundation
#include "foundation/ZTDescriptorIO.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTUnixError.h"

// this folder
#include "accounts/VMailboxDir.h"
#include "accounts/VMailboxDirIndex.h"

ZTLock* VMailboxDirClass::rememberedFilesLock = nullptr;

namespace {
constexpr unsigned textChunk = 102400;
constexpr size_t rememberedLimit = 20;
std::deque<VMailboxDirClass::remembered> rememberedFiles;  // oldest first

[[nodiscard]] ZTError writeFully(int fd, const char* bytes, size_t n)
{
    while (n > 0) {
        ssize_t put = ZTUninterrupted([&] { return write(fd, bytes, n); });
        if (put < 0) return ZTUnixError(errno);
        bytes += put;
        n -= (size_t)put;
    }
    return nullptr;
}

[[nodiscard]] ZTError syncFolder(const std::string& path)
{
    int dir = ZTOpenCloseOnExec(path.c_str(), O_RDONLY | O_DIRECTORY, 0);
    if (dir < 0) return ZTUnixError(errno);
    ZTError error = ZTSyncDescriptor(dir);
    ::close(dir);
    return error;
}

// Temporary files are ".TempFile.<process>.<n>", skipped by parse as every name with a
// leading dot is. The process part pairs the pid with the time the process first made one,
// so a restarted server that got the pid of a killed one still tells its files from those
// the killed one left.
constexpr char temporaryPrefix[] = ".TempFile.";
std::atomic<uint64_t> temporaryCount{0};

std::string processTag()
{
    static const long long started = [] {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        return (long long)now.tv_sec * 1000000 + now.tv_nsec / 1000;
    }();
    return std::to_string(getpid()) + "-" + std::to_string(started) + ".";
}

std::string newTemporaryPath(const std::string& folder)
{
    return folder + "/" + temporaryPrefix + processTag() + std::to_string(++temporaryCount);
}

// A queued message whose only prefix is its Return-Path line can share one file.
bool linkableAppend(uint64_t key, const ZBData* headers)
{
    unsigned n = headers != nullptr ? headers->length() : 0;
    return key != 0 && n > 0 && memchr(headers->bytes(), '\n', n) == headers->bytes() + n - 1;
}
}  // namespace

VMailboxDirClass::VMailboxDirClass() : VMailboxLocalClass("MailDirMailbox", "mdir")
{
    rememberedFilesLock = new ZTLock("Dir Box remembered Files");
}

VMailboxDirClass::~VMailboxDirClass()
{
    rememberedFiles.clear();
    if (rememberedFilesLock != nullptr) rememberedFilesLock->release();
    rememberedFilesLock = nullptr;
}

const ZTString* VMailboxDirClass::classID() const { return &ID; }

uint64_t VMailboxDirClass::calculateMailboxFileSize(const char* path)
{
    return ZTFileManager::calculateContentsSize(path, nullptr);
}

ZTError VMailboxDirClass::createMailboxFile(const char* path)
{
    return ZTFileManager::createDirectoryAtPath(path);
}

ZTError VMailboxDirClass::removeMailboxFile(const char* path, uint64_t* removedSize)
{
    uint64_t before = removedSize != nullptr ? calculateMailboxFileSize(path) : 0;
    forgetUnder(path);
    ZTError error = ZTFileManager::removeDirectoryAtPath(path, true);
    // A removal that stopped part way took only some of the message files with it.
    if (removedSize != nullptr)
        *removedSize += error == nullptr ? before : before - std::min(before, calculateMailboxFileSize(path));
    ZT_TRY(error);
    (void)unlink(VMailboxDirIndex::pathFor(path).c_str());
    return nullptr;
}

ZTError VMailboxDirClass::renameMailboxFile(const char* from, const char* to)
{
    ZT_TRY(VMailboxLocalClass::renameMailboxFile(from, to));
    // A left-behind index would only be ignored; it goes along so that nothing is left over.
    (void)rename(VMailboxDirIndex::pathFor(from).c_str(), VMailboxDirIndex::pathFor(to).c_str());
    return nullptr;
}

VMailboxLocal* VMailboxDirClass::openMailbox(VMailboxOwner* account, const char* name,
                                             const char* path, ZTError& error, const char*)
{
    ZBRef<VMailboxDir> box = ZBRef<VMailboxDir>::adopt(new VMailboxDir(account, name, path, error));
    return error == nullptr ? box.pass() : nullptr;
}

bool VMailboxDirClass::findRemembered(uint64_t queueNumber, remembered& out)
{
    if (rememberedFilesLock == nullptr) return false;
    ZBLockHolder hold(*rememberedFilesLock);
    for (auto it = rememberedFiles.rbegin(); it != rememberedFiles.rend(); ++it)
        if (it->queueNumber == queueNumber) {
            out = *it;
            return true;
        }
    return false;
}

void VMailboxDirClass::remember(const remembered& entry)
{
    if (rememberedFilesLock == nullptr) return;
    ZBLockHolder hold(*rememberedFilesLock);
    if (rememberedFiles.size() >= rememberedLimit) rememberedFiles.pop_front();
    rememberedFiles.push_back(entry);
}

void VMailboxDirClass::forget(const std::string& path)
{
    if (rememberedFilesLock == nullptr) return;
    ZBLockHolder hold(*rememberedFilesLock);
    std::erase_if(rememberedFiles, [&](const remembered& r) { return r.path == path; });
}

void VMailboxDirClass::forgetUnder(const std::string& folder)
{
    if (rememberedFilesLock == nullptr) return;
    ZBLockHolder hold(*rememberedFilesLock);
    std::string prefix = folder + "/";
    std::erase_if(rememberedFiles, [&](const remembered& r) { return r.path.starts_with(prefix); });
}

void VMailboxDirClass::renamed(const std::string& from, const std::string& to)
{
    if (rememberedFilesLock == nullptr) return;
    ZBLockHolder hold(*rememberedFilesLock);
    for (remembered& r : rememberedFiles)
        if (r.path == from) r.path = to;
}

// Its text is durable once prepared, the UID counter once placed, its folder entry once finished.
class VMailboxDir::PreparedAppend : public VMailboxPreparedAppend {
public:
    explicit PreparedAppend(VMailboxDir* box) : box(box) {}
    ~PreparedAppend() override
    {
        if (!temporary.empty()) unlink(temporary.c_str());
    }
    ZTError finish(bool stored) override
    {
        // The info (UID counter, counts, Recent) went to disk under the lock, before the
        // rename: a machine that stops before this sync may lose the unacknowledged file,
        // never reuse its UID.
        if (!stored || !folderChanged) return nullptr;
        ZTError error = syncFolder(box->path);
        if (error != nullptr) box->log(1, "failed to sync the mailbox folder. %X", error);
        return error;
    }

    VMailboxDir* box;
    std::string temporary;  // empty: none, or renamed into place
    uint64_t size = 0;
    uint32_t lines = 0;
    bool folderChanged = false;
};

bool VMailboxDir::isTemporary(const char* name)
{
    return strncmp(name, temporaryPrefix, sizeof temporaryPrefix - 1) == 0;
}

bool VMailboxDir::isLeftOverTemporary(const char* name)
{
    size_t n = sizeof temporaryPrefix - 1;
    if (!isTemporary(name)) return false;
    std::string own = processTag();
    return strncmp(name + n, own.c_str(), own.size()) != 0;
}

ZTError VMailboxDir::writeTemporary(const ZTReadableSource* text, const ZBData* headers,
                                    std::string& temporary, uint64_t& size, uint32_t& lines)
{
    temporary = newTemporaryPath(path);
    int fd = open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        ZTError error = ZTUnixError(errno);
        log(1, "failed to create a message file. %X", error);
        temporary.clear();
        return error;
    }
    size = 0;
    lines = 0;
    char last = '\n';
    auto put = [&](const char* p, size_t n) -> ZTError {
        for (size_t i = 0; i < n; i++)
            if (p[i] == '\n') lines++;
        size += n;
        if (n > 0) last = p[n - 1];
        return writeFully(fd, p, n);
    };
    unsigned headerLength = headers != nullptr ? headers->length() : 0;
    ZTError error = headerLength > 0 ? put(headers->bytes(), headerLength) : nullptr;
    ZBMutableData chunk;
    for (unsigned at = 0; error == nullptr && at < text->size();) {
        error = text->read(0, chunk, at, textChunk);
        if (error == nullptr && chunk.length() == 0) break;
        if (error == nullptr) error = put(chunk.bytes(), chunk.length());
        at += chunk.length();
    }
    // A last line without its line feed gets one, as in a text mailbox: a POP client is sent
    // one before the final dot and must be told the size it gets.
    if (error == nullptr && last != '\n') error = put("\n", 1);
    if (error == nullptr) error = ZTSyncDescriptorData(fd);
    ::close(fd);
    if (error != nullptr) {
        log(1, "failed to copy the message into a file. %X", error);
        unlink(temporary.c_str());
        temporary.clear();
    }
    return error;
}

std::unique_ptr<VMailboxPreparedAppend> VMailboxDir::prepareMessage(const ZTReadableSource* text,
                                                                    const ZBData* headers,
                                                                    uint64_t linkKey,
                                                                    ZTError& error)
{
    unsigned headerLength = headers != nullptr ? headers->length() : 0;
    // Checked again under the lock; here it spares writing a file that cannot be kept.
    if ((error = canAddMessage((uint64_t)text->size() + headerLength)) != nullptr) {
        log(1, "cannot append a message (%d+%d bytes): quota exceeded", text->size(), headerLength);
        return nullptr;
    }
    auto prepared = std::make_unique<PreparedAppend>(this);
    // Another delivery of this queued message is linked to under the lock; should its file
    // have gone by then, the text is written there.
    VMailboxDirClass::remembered known;
    if (linkableAppend(linkKey, headers) && VMailboxDirClass::findRemembered(linkKey, known))
        return prepared;
    error = writeTemporary(text, headers, prepared->temporary, prepared->size, prepared->lines);
    if (error != nullptr) return nullptr;
    return prepared;
}

void VMailboxDir::beginAppendRun(size_t count)
{
    if (count < 2) return;
    // The first UID as a single append gets it (the counter checked, and repaired if damaged);
    // the counter past the whole run on disk at once, before any file of it can be seen.
    VMailboxMessageID first;
    if (generateNewUID(&first) != nullptr) return;
    int64_t start = first.numericValue();
    if (start + (int64_t)count - 1 > INT32_MAX) {
        // Near the end of the range each append meets the limit on its own.
        updateIntInfo(start, keyNextUID, false);
        return;
    }
    updateIntInfo(start + (int64_t)count, keyNextUID, true);
    reservedUID = start;
    reservedUIDEnd = start + (int64_t)count;
}

void VMailboxDir::endAppendRun()
{
    if (reservedUIDEnd == 0) return;
    // UIDs of appends that failed stay unused, as a failed single append's does.
    reservedUID = reservedUIDEnd = 0;
    int64_t next = 0;
    if (getIntInfo(&next, keyNextUID)) updateIntInfo(next, keyNextUID, true);
}

ZTError VMailboxDir::appendLocalMessage(const ZTReadableSource* text, const char*,
                                        const ZBData* headers, messageView* entry)
{
    unsigned headerLength = headers != nullptr ? headers->length() : 0;
    if (ZTError quota = canAddMessage((uint64_t)text->size() + headerLength)) {
        log(1, "cannot append a message (%d+%d bytes): quota exceeded", text->size(), headerLength);
        return quota;
    }
    dirElement record;
    record.uid = entry->uid;
    record.flags = entry->flags;
    record.flags.clear(flagRecent);
    record.date = entry->date;
    // Not prepared (a batch): every step runs here, and the append is durable on return.
    auto* prepared = static_cast<PreparedAppend*>(appendPrepared);
    PreparedAppend here(this);
    PreparedAppend& work = prepared != nullptr ? *prepared : here;
    bool linked = false;
    VMailboxDirClass::remembered known;
    uint64_t key = appendLinkKey;
    bool linkable = linkableAppend(key, headers);
    if (linkable && VMailboxDirClass::findRemembered(key, known)) {
        // Linked under a temporary name, so that the one info write below still comes
        // before the file can be seen, whichever text it ends up with.
        record.lines = known.lines;
        record.size = known.size;
        std::string shared = newTemporaryPath(path);
        struct stat st;
        if (link(known.path.c_str(), shared.c_str()) == 0) {
            if (lstat(shared.c_str(), &st) == 0 && st.st_dev == known.device && st.st_ino == known.inode) {
                if (!work.temporary.empty()) unlink(work.temporary.c_str());
                work.temporary = shared;
                linked = true;
            } else {
                unlink(shared.c_str());
                log(3, "%s is no longer the remembered file: not linked to", known.path.c_str());
            }
        } else {
            log(3, "failed to link %s to %s. %X", known.path.c_str(), pathOf(record).c_str(), ZTUnixError(errno));
        }
    }
    if (!linked) {
        if (work.temporary.empty())
            ZT_TRY(writeTemporary(text, headers, work.temporary, work.size, work.lines));
        record.lines = work.lines;
        record.size = work.size;
    }
    // One info write, before the file can be seen: the UID counter (never given twice) with
    // the counts and the Recent mark the file makes true. A stop before the rename leaves
    // the counts one message ahead, which the next reading of the folder corrects.
    sizeModified(1, record.size);
    setRecent(entry->uid);
    int64_t next = 0;
    if (reservedUIDEnd == 0 && getIntInfo(&next, keyNextUID)) updateIntInfo(next, keyNextUID, true);
    std::string final = pathOf(record);
    if (rename(work.temporary.c_str(), final.c_str()) != 0) {
        ZTError error = ZTUnixError(errno);
        log(1, "failed to copy the message into a file. %X", error);
        sizeModified(-1, record.size);
        return error;  // the temporary file goes with the prepared append
    }
    work.temporary.clear();
    work.folderChanged = true;
    struct stat placed;
    if (linkable && !linked && lstat(final.c_str(), &placed) == 0)
        VMailboxDirClass::remember({key, record.lines, final, record.size, placed.st_dev, placed.st_ino});
    log(2, "{%d} appended%s: %d(%d) bytes, %d lines", record.uid.numericValue(),
        linked ? "(linked)" : "", record.size, headerLength, record.lines);
    if (parsed) {
        dirElement kept = record;
        kept.flags = entry->flags;  // Recent included, for views made before the next parse
        records.push_back(kept);
    }
    // Not prepared: the caller acknowledges on return, so the folder is synced here.
    return prepared == nullptr ? here.finish(true) : nullptr;
}

// Directory mailboxes: the class, its remembered files, and appending a message file.

// system
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>

// foundation
#include "foundation/ZTFileManager.h"
#include "foundation/ZTUnixError.h"

// this folder
#include "accounts/VMailboxDir.h"

ZTLock* VMailboxDirClass::rememberedFilesLock = nullptr;

namespace {
constexpr unsigned textChunk = 102400;
constexpr size_t rememberedLimit = 20;
std::deque<VMailboxDirClass::remembered> rememberedFiles;  // oldest first

ZTError writeFully(int fd, const char* bytes, size_t n)
{
    while (n > 0) {
        ssize_t put = write(fd, bytes, n);
        if (put < 0) return ZTUnixError(errno);
        bytes += put;
        n -= (size_t)put;
    }
    return nullptr;
}

void syncFolder(const std::string& path)
{
    int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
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
    if (removedSize != nullptr) *removedSize += calculateMailboxFileSize(path);
    return ZTFileManager::removeDirectoryAtPath(path, true);
}

VMailboxLocal* VMailboxDirClass::openMailbox(VMailboxOwner* account, const char* name,
                                             const char* path, ZTError& error, const char*)
{
    auto* box = new VMailboxDir(account, name, path, error);
    if (error == nullptr) return box;
    box->release();
    return nullptr;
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

void VMailboxDirClass::renamed(const std::string& from, const std::string& to)
{
    if (rememberedFilesLock == nullptr) return;
    ZBLockHolder hold(*rememberedFilesLock);
    for (remembered& r : rememberedFiles)
        if (r.path == from) r.path = to;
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
    bool linked = false;
    VMailboxDirClass::remembered known;
    uint64_t key = appendLinkKey;
    bool linkable = key != 0 && headerLength > 0 &&
                    memchr(headers->bytes(), '\n', headerLength) == headers->bytes() + headerLength - 1;
    if (linkable && VMailboxDirClass::findRemembered(key, known)) {
        record.lines = known.lines;
        record.size = known.size;
        std::string target = pathOf(record);
        if (link(known.path.c_str(), target.c_str()) == 0) {
            linked = true;
            syncFolder(path);
        } else {
            log(3, "failed to link %s to %s. %X", known.path.c_str(), target.c_str(), ZTUnixError(errno));
        }
    }
    if (!linked) {
        std::string temporary = path + "/TempFile";
        int fd = open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            unlink(temporary.c_str());
            fd = open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        }
        if (fd < 0) {
            ZTError error = ZTUnixError(errno);
            log(1, "failed to create a message file. %X", error);
            return error;
        }
        uint64_t size = 0;
        uint32_t lines = 0;
        auto put = [&](const char* p, size_t n) -> ZTError {
            for (size_t i = 0; i < n; i++)
                if (p[i] == '\n') lines++;
            size += n;
            return writeFully(fd, p, n);
        };
        ZTError error = headerLength > 0 ? put(headers->bytes(), headerLength) : nullptr;
        ZBMutableData chunk;
        for (unsigned at = 0; error == nullptr && at < text->size();) {
            error = text->read(0, chunk, at, textChunk);
            if (error == nullptr && chunk.length() == 0) break;
            if (error == nullptr) error = put(chunk.bytes(), chunk.length());
            at += chunk.length();
        }
        if (error == nullptr && fdatasync(fd) != 0) error = ZTUnixError(errno);
        ::close(fd);
        record.lines = lines;
        record.size = size;
        std::string final = pathOf(record);
        if (error == nullptr && rename(temporary.c_str(), final.c_str()) != 0)
            error = ZTUnixError(errno);
        if (error != nullptr) {
            log(1, "failed to copy the message into a file. %X", error);
            unlink(temporary.c_str());
            return error;
        }
        syncFolder(path);
        if (linkable) VMailboxDirClass::remember({key, lines, final, size});
    }
    sizeModified(1, record.size);
    log(2, "{%d} appended%s: %d(%d) bytes, %d lines", record.uid.numericValue(),
        linked ? "(linked)" : "", record.size, headerLength, record.lines);
    if (parsed) {
        dirElement kept = record;
        kept.flags = entry->flags;  // Recent included, for views made before the next parse
        records.push_back(kept);
    }
    return nullptr;
}

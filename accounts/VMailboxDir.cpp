// Directory mailboxes: file names, opening, parse, reads, flag renames and removal.

// system
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

// foundation
#include "foundation/ZTDescriptorIO.h"
#include "foundation/ZTFileHandle.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTUnixError.h"

// mailformats
#include "mailformats/MailDates.h"

// this folder
#include "accounts/VAccountMailboxList.h"
#include "accounts/VMailboxBSD.h"
#include "accounts/VMailboxDir.h"
#include "accounts/VMailboxDirIndex.h"

constinit const ZTConstantString VMailboxDir::ID{"VMailboxDir"};
constinit const ZTConstantString VMailboxDirClass::ID{"VMailboxDirClass"};
constinit const ZTConstantString VMailboxDir::DirMessageNotFoundError{
    "Dir-Mailbox message not found"};
constinit const ZTConstantString VMailboxDir::MailboxDirectoryNotFoundError{
    "mailbox directory not found"};
constinit const ZTConstantString VMailboxDir::NotADirectoryError{"mailbox is not a directory"};

bool dirElement::parseFileName(const char* name)
{
    *this = dirElement();
    const char* p = name;
    if (*p < '1' || *p > '9') return false;
    int64_t uid = 0;
    while (*p >= '0' && *p <= '9') {
        uid = uid * 10 + (*p++ - '0');
        if (uid > 0x7fffffff) return false;
    }
    if (*p++ != '-') return false;
    for (int i = 0; i < 8; i++)
        if (p[i] == 0) return false;
    flags = VMailboxBSD::readFlagField(p);
    p += 8;
    if (*p++ != '-') return false;
    for (int i = 0; i < 14; i++)
        if (p[i] < '0' || p[i] > '9') return false;
    char digits[15];
    memcpy(digits, p, 14);
    digits[14] = 0;
    date = ReadACAPDateFromBuffer(digits);
    if (date == 0 && strcmp(digits, "19700101000000") != 0) return false;
    p += 14;
    if (*p == '-') {
        p++;
        if (*p < '0' || *p > '9') return false;
        int64_t n = 0;
        while (*p >= '0' && *p <= '9') {
            n = n * 10 + (*p++ - '0');
            if (n > 0xffffffffLL) return false;
        }
        lines = (uint32_t)n;
    }
    if (*p != 0) return false;
    this->uid = VMailboxMessageID((int32_t)uid);
    return true;
}

std::string dirElement::fileName() const
{
    char name[80], field[9];
    VMailboxBSD::putFlagField(flags, field);
    field[8] = 0;
    char date14[20];
    char* end = PutACAPDateInBuffer(date, date14, date14 + sizeof date14);
    *end = 0;
    if (lines != 0) snprintf(name, sizeof name, "%d-%s-%s-%u", uid.numericValue(), field, date14, lines);
    else snprintf(name, sizeof name, "%d-%s-%s", uid.numericValue(), field, date14);
    return name;
}

VMailboxDir::VMailboxDir(VMailboxOwner* account, const char* name, const char* folder,
                         ZTError& error)
    : VMailboxLocal(account, name, folder)
{
    // The counter goes to disk with the append's one info write, before its rename.
    uidCounterWrittenWithAppend = true;
    error = nullptr;
    struct stat st;
    if (stat(folder, &st) != 0) {
        log(1, "mailbox directory does not exist");
        error = &MailboxDirectoryNotFoundError;
    } else if (!S_ISDIR(st.st_mode)) {
        log(1, "mailbox is not a directory");
        error = &NotADirectoryError;
    } else {
        log(4, "directory mailbox opened");
    }
}

VMailboxDir::~VMailboxDir() { log(4, "directory mailbox closed"); }

const ZTString* VMailboxDir::classID() const { return &ID; }

namespace {

// The line feeds of the file name in the folder dfd; false when it cannot be read.
bool countLines(int dfd, const char* name, uint32_t& lines)
{
    lines = 0;
    int fd = openat(dfd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char block[65536];
    ssize_t got;
    while ((got = read(fd, block, sizeof block)) > 0)
        for (const char* p = block; (p = static_cast<const char*>(memchr(p, '\n', size_t(block + got - p)))) != nullptr; ++p)
            lines++;
    ::close(fd);
    return got == 0;
}

}  // namespace

bool VMailboxDir::readFolder(uint64_t& total, bool& settled, bool& renumbered)
{
    records.clear();
    total = 0;
    struct stat before, after;
    settled = stat(path.c_str(), &before) == 0 && VAccountMailboxList::settled(before);
    bool tempFile = false;
    std::vector<std::string> leftOver;
    std::vector<std::pair<size_t, uint32_t>> uncounted;
    if (DIR* dir = opendir(path.c_str())) {
        int dfd = dirfd(dir);
        while (struct dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.') {
                // An append under way (or one that stopped): no index of this reading.
                if (isTemporary(e->d_name)) settled = false;
                if (isLeftOverTemporary(e->d_name)) leftOver.push_back(e->d_name);
                continue;
            }
            if (strcasecmp(e->d_name, "TempFile") == 0) {
                tempFile = true;
                continue;
            }
            dirElement r;
            struct stat st;
            if (!r.parseFileName(e->d_name)) {
                if (e->d_type != DT_DIR) log(1, "bad message name '%s'", e->d_name);
                continue;
            }
            if (fstatat(dfd, e->d_name, &st, 0) == 0) {
                if (S_ISDIR(st.st_mode)) continue;
                r.size = (uint64_t)st.st_size;
            }
            // Another program's file may come without its line count: the sizes clients
            // are told in CR LF form need it. A file too short for the count its name gives
            // was cut (a crash, a damaged disk): its count is taken from what it holds.
            const bool cut = r.lines > r.size;
            if (cut) log(1, "message file '%s' holds %d bytes, too few for its lines", e->d_name, r.size);
            uint32_t lines = 0;
            if ((cut || (r.lines == 0 && r.size > 0)) && strcmp(e->d_name, r.fileName().c_str()) == 0 &&
                countLines(dfd, e->d_name, lines) && lines != r.lines)
                uncounted.push_back({records.size(), lines});
            total += r.size;
            records.push_back(r);
        }
        closedir(dir);
    }
    // Renamed once the folder is read, so that the listing meets no name twice; a file that
    // cannot be renamed keeps the name its record gives.
    for (const auto& [index, lines] : uncounted) {
        dirElement counted = records[index];
        counted.lines = lines;
        if (ZTError error = renameMessage(records[index], counted)) {
            log(1, "failed to rename the file {%d} to give its line count. %X",
                records[index].uid.numericValue(), error);
            continue;
        }
        records[index] = counted;
        settled = false;
    }
    if (tempFile) unlink((path + "/TempFile").c_str());
    for (const std::string& name : leftOver) {
        log(3, "removing the temporary file '%s' of an append that did not finish", name.c_str());
        unlink((path + "/" + name).c_str());
    }
    settled = settled && !tempFile && leftOver.empty() && stat(path.c_str(), &after) == 0 &&
              VMailboxDirIndex::sameStamp(before, after);
    std::sort(records.begin(), records.end(), [](const dirElement& a, const dirElement& b) {
        return a.uid.numericValue() < b.uid.numericValue();
    });
    // A duplicate UID gets a fresh one from the counter. Which of the files clients saw under
    // it is not known (one of them may have come in behind an open mailbox's back), so the
    // UID validity is raised too.
    renumbered = false;
    int64_t next = 0;
    getIntInfo(&next, keyNextUID);
    int32_t highest = records.empty() ? 0 : records.back().uid.numericValue();
    int64_t counter = std::max<int64_t>(next, int64_t(highest) + 1);
    bool duplicates = false;
    for (size_t i = 1; i < records.size(); i++) {
        if (!(records[i].uid == records[i - 1].uid)) continue;
        if (!duplicates) log(1, "duplicate file ID {%d}, renumbering the files", records[i].uid.numericValue());
        duplicates = true;
        settled = false;
        if (counter > INT32_MAX) {
            // No UID left to give: the file stays as it is, unlisted, rather than take a name
            // no listing reads.
            log(1, "no UID left for the file {%d}; it is not listed", records[i].uid.numericValue());
            total -= records[i].size;
            records.erase(records.begin() + (long)i);
            i--;
            continue;
        }
        dirElement fresh = records[i];
        fresh.uid = VMailboxMessageID((int32_t)counter);
        if (ZTError error = renameMessage(records[i], fresh)) {
            log(1, "failed to rename the file {%d} for ID renumbering. %X", records[i].uid.numericValue(), error);
            records.clear();
            return false;
        }
        counter++;
        renumbered = true;
        records.push_back(fresh);
        records.erase(records.begin() + (long)i);
        i--;
    }
    if (duplicates) {
        // The counter moves past the fresh UIDs only in the correction, after the new UID
        // validity is written: a counter on disk ahead of the files would hide from the next
        // open that a stop came between the two.
        std::sort(records.begin(), records.end(), [](const dirElement& a, const dirElement& b) {
            return a.uid.numericValue() < b.uid.numericValue();
        });
    }
    if (settled) writeIndex(before);
    return true;
}

bool VMailboxDir::parse()
{
    if (parsed) return true;
    log(5, "parsing");
    // An unchanged folder is not read again: its index holds what a reading would find.
    uint64_t total = 0;
    bool renumbered = false;
    int64_t stale = 0;
    struct stat st;
    // A stale index's last UID is taken by the same read, before the folder's reading writes the
    // index anew.
    if (stat(path.c_str(), &st) == 0 &&
        VMailboxDirIndex::read(VMailboxDirIndex::pathFor(path), st, records, &stale)) {
        indexed = st;
        for (const dirElement& r : records) total += r.size;
        log(5, "index holds %d messages", records.size());
    } else {
        bool settled = false;
        if (!readFolder(total, settled, renumbered)) return false;
    }
    int32_t last = records.empty() ? 0 : records.back().uid.numericValue();
    (void)counterPastIndex(stale, last, true);
    correctInfo(last, total, (int)records.size(), renumbered, 1);
    log(4, "parsed %d message files, lastUID=%d", records.size(), last);
    parsed = true;
    return true;
}

void VMailboxDir::writeIndex(const struct stat& st)
{
    if (writeBeside([&] { return VMailboxDirIndex::write(VMailboxDirIndex::pathFor(path), st, records); }))
        indexed = st;
    else log(3, "failed to write the mailbox index");
}

void VMailboxDir::update()
{
    // Written only for a folder that has settled, after checking that its files are the
    // records': another writer's file must not hide behind the stamp.
    struct stat st;
    if (!parsed || rewrittenFile.load() || stat(path.c_str(), &st) != 0 || VMailboxDirIndex::sameStamp(st, indexed) ||
        !VAccountMailboxList::settled(st))
        return;
    struct stat after;
    if (recordsMatchFolder() && stat(path.c_str(), &after) == 0 && VMailboxDirIndex::sameStamp(st, after))
        writeIndex(st);
}

bool VMailboxDir::recordsMatchFolder() const
{
    std::vector<std::string> found;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return false;
    while (struct dirent* e = readdir(dir)) {
        dirElement r;
        if (isTemporary(e->d_name)) {
            closedir(dir);
            return false;
        }
        if (e->d_name[0] == '.' || e->d_type == DT_DIR || !r.parseFileName(e->d_name)) continue;
        // A name the parse would take needs its type where the file system does not give it.
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            if (fstatat(dirfd(dir), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode)) continue;
        }
        found.push_back(e->d_name);
    }
    closedir(dir);
    if (found.size() != records.size()) return false;
    std::vector<std::string> expected;
    expected.reserve(records.size());
    for (const dirElement& r : records) expected.push_back(r.fileName());
    std::sort(found.begin(), found.end());
    std::sort(expected.begin(), expected.end());
    return found == expected;
}

dirElement* VMailboxDir::findRecord(VMailboxMessageID uid) { return FindMailboxRecord(records, uid); }

mailboxView* VMailboxDir::createPhysicalView() { return ViewOfMailboxRecords(records); }

bool VMailboxDir::getPhysicalMessageView(VMailboxMessageID uid, messageView* out)
{
    dirElement* r = parsed ? findRecord(uid) : nullptr;
    if (r == nullptr) return false;
    *out = MessageViewOfRecord(*r);
    return true;
}

uint64_t VMailboxDir::getPhysicalMessageSize(VMailboxMessageID uid, bool crlf)
{
    dirElement* r = parsed ? findRecord(uid) : nullptr;
    if (r == nullptr) return 0;
    // A file that could not be read or was cut has fewer bytes than its name's line count:
    // no line end can be added for bytes that are not there.
    return r->size + (crlf ? std::min<uint64_t>(r->lines, r->size) : 0);
}

ZTError VMailboxDir::readPhysicalMessage(unsigned bufferPosition, ZBMutableData& buffer,
                                         VMailboxMessageID uid, uint64_t offset, unsigned length)
{
    dirElement* r = parsed ? findRecord(uid) : nullptr;
    if (r == nullptr) return &DirMessageNotFoundError;
    if (offset > r->size) return &ZTFileHandle::EOFReadError;
    int fd = open(pathOf(*r).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ZTError error = ZTUnixError(errno);
        log(1, "failed to open the message {%d} file. %X", uid.numericValue(), error);
        return error;
    }
    struct stat file;
    if (!rewrittenFile.load() && fstat(fd, &file) == 0 && (uint64_t)file.st_size != r->size &&
        !rewrittenFile.exchange(true)) {
        // Rewritten in place by another program, which leaves the folder's time as it was:
        // the index would go on giving the old size, so the next open reads the folder.
        log(1, "the message {%d} file holds %d bytes, not %d", uid.numericValue(), file.st_size, r->size);
        (void)unlink(VMailboxDirIndex::pathFor(path).c_str());
    }
    unsigned n = (unsigned)std::min<uint64_t>(length, r->size - offset);
    buffer.setLength(bufferPosition + n);
    ZTError error = nullptr;
    for (unsigned done = 0; done < n && error == nullptr;) {
        ssize_t got = ZTReadAt(fd, buffer.mutableBytes() + bufferPosition + done, n - done,
                            (off_t)(offset + done));
        if (got <= 0) error = got < 0 ? ZTUnixError(errno) : &ZTFileHandle::EOFReadError;
        else done += (unsigned)got;
    }
    ::close(fd);
    if (error != nullptr) buffer.setLength(bufferPosition);
    return error;
}

ZTError VMailboxDir::renameMessage(const dirElement& from, const dirElement& to)
{
    std::string a = pathOf(from), b = pathOf(to);
    log(4, "renaming %s into %s", a.c_str(), b.c_str());
    if (rename(a.c_str(), b.c_str()) != 0) return ZTUnixError(errno);
    VMailboxDirClass::renamed(a, b);
    return nullptr;
}

int VMailboxDir::storeMessageFlags(VMailboxMessageID uid, messageFlags* flags, flagsOperation op)
{
    dirElement* r = parsed ? findRecord(uid) : nullptr;
    if (r == nullptr) return -1;
    messageFlags result = StoredFlags(r->flags, *flags, op);
    *flags = result;
    messageFlags stored = r->flags;
    stored.clear(flagRecent);
    if (result == stored) return 0;
    dirElement renamedTo = *r;
    renamedTo.flags = result;
    if (ZTError error = renameMessage(*r, renamedTo)) {
        // The record keeps naming the file on disk, and the caller learns nothing was stored.
        log(0, "failed to update {%d} flags. %X", uid.numericValue(), error);
        return -2;
    }
    r->flags = result;
    return 1;
}

ZTError VMailboxDir::physicallyRemoveMarkedMessages(mailboxView* view)
{
    int dropped = 0;
    uint64_t bytes = 0;
    ZTError kept = nullptr;
    for (const messageView& e : view->entries) {
        if (!e.flags.get(flagMarked)) continue;
        dirElement* r = findRecord(e.uid);
        if (r == nullptr) continue;
        std::string file = pathOf(*r);
        VMailboxDirClass::forget(file);
        if (unlink(file.c_str()) != 0 && errno != ENOENT) {
            // Kept: its entry stays in the views instead of coming back at the next open.
            ZTError error = ZTUnixError(errno);
            log(1, "failed to remove the {%d} file. %X", e.uid.numericValue(), error);
            if (kept == nullptr) kept = error;
            continue;
        }
        log(4, "{%d} file is removed", e.uid.numericValue());
        dropped++;
        bytes += r->size;
        records.erase(records.begin() + (r - records.data()));
    }
    if (dropped > 0) {
        sizeModified(-dropped, bytes);
        log(2, "%d messages (%d bytes) removed, %d left", dropped, bytes, records.size());
        // Until the folder is synced a crash can bring the removed files back: no OK before.
        if (ZTError error = ZTFileManager::syncParentFolder((path + "/.").c_str())) {
            log(1, "failed to sync the mailbox folder. %X", error);
            if (kept == nullptr) kept = error;
        }
    }
    return kept;
}

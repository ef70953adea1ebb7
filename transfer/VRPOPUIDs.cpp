// The identifiers of fetched messages, one file per record owner beside its record list: every
// message a job submits is appended (and synced) before the host is told to delete it, so that a
// restart, a lost DELE or a failed session never fetches it twice. A "?" line, written before
// the queue file is renamed into the queue, covers a kill between the rename and the "+" line:
// its message counts as fetched when its queue file is still in the queue at the next start. A line is a one-line array
// ("+" or "-", account, host, user, identifier); a torn last line is skipped when read. The file
// is rewritten from memory when it is loaded, when records change names or go, and when the
// journal grows well past what the records hold; never while it is there but unread.

// system
#include <unistd.h>

#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <string>
#include <unordered_map>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTDescriptorIO.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTString.h"

// kernel
#include "kernel/Server.h"

// domains
#include "domains/VDomain.h"

// this folder
#include "transfer/VRPOP.h"
#include "transfer/VRPOPPrivate.h"

namespace {

std::string keyOf(const std::string& account, const std::string& host, const std::string& user)
{
    return RPOPLowerCase(account) + '\n' + RPOPLowerCase(host) + '\n' + RPOPLowerCase(user);
}

// One journal line, in the text property list's quoting.
void appendLine(ZBMutableData& out, const char* op, const hostAccount* record, const std::string& uid,
                const char* number = nullptr)
{
    ZBRef<ZTArray> line = ZBRef<ZTArray>::adopt(new ZTArray(6, ZTObject::plainObject));
    line->addCString(op);
    line->addCString(record->account.c_str());
    line->addCString(record->host.c_str());
    line->addCString(record->user.c_str());
    line->addCString(uid.c_str());
    if (number != nullptr) line->addCString(number);
    line->dumpAsText(out);
    out.appendEOL();
}

[[nodiscard]] ZTError appendToFile(const std::string& path, const ZBMutableData& text)
{
    bool existed = ZTFileManager::fileExistsAtPath(path.c_str());
    int fd = ZTOpenCloseOnExec(path.c_str(), O_RDWR | O_APPEND | O_CREAT, 0600);
    if (fd < 0) return ZTUnixError(errno);
    // A line an earlier write left torn (a full disk) is ended first: the next line glued to it
    // would be lost with it when read.
    std::string lines;
    struct stat status;
    char last = '\n';
    if (fstat(fd, &status) == 0 && status.st_size > 0 && ZTReadAt(fd, &last, 1, status.st_size - 1) == 1 &&
        last != '\n')
        lines += '\n';
    lines.append(static_cast<const char*>(text.bytes()), text.length());
    ZTError error = ZTTransferWhole(unsigned(lines.size()), [&](unsigned int done) {
        return ::write(fd, lines.data() + done, lines.size() - done);
    });
    if (error == nullptr) error = ZTSyncDescriptor(fd);
    ::close(fd);
    if (error == nullptr && !existed) error = ZTFileManager::syncParentFolder(path.c_str());
    return error;
}

// Lines appended to the owner's journal; one a write failed on is rewritten whole from memory
// at the next chance, so the identifier it missed is on disk before a restart forgets it.
[[nodiscard]] ZTError appendToJournal(const VDomain* owner, const std::string& path, const ZBMutableData& text)
{
    ZTError error = appendToFile(path, text);
    if (error != nullptr) {
        ZBLockHolder hold(RPOPRecords.lock);
        RPOPRecords.journalLines[owner] = INT_MAX / 2;
    }
    return error;
}

// Whether the queue file of that number is in the queue: submitted, not yet delivered. Asked
// at start-up, before the enqueuer takes the queue's files.
bool stillQueued(const char* number)
{
    if (BaseDirectoryName == nullptr || number[0] == 0 || std::strspn(number, "0123456789") != std::strlen(number))
        return false;
    ZBAutoreleasePool pool;
    std::string name = std::string("Queue/") + number + ".msg";
    return ZTFileManager::fileExistsAtPath(BaseDirectoryName->stringByAppendingPathComponent(name.c_str())->cString());
}

// Under the lock: the identifiers the owner's records hold.
int liveIdentifiers(const VDomain* owner)
{
    int count = 0;
    auto records = RPOPRecords.byDomain.find(owner);
    if (records != RPOPRecords.byDomain.end())
        for (const hostAccount* record : records->second) count += int(record->uids.size());
    return count;
}

}  // namespace

std::string RPOPUIDs::pathFor(const VDomain* owner)
{
    if (owner != nullptr) return owner->getRPOPUIDPath();
    if (SettingsDirectoryName == nullptr) return {};
    return std::string(SettingsDirectoryName->cString()) + "/RPOP.uids";
}

void RPOPUIDs::load(const VDomain* owner)
{
    std::string path = pathFor(owner);
    if (path.empty()) return;
    struct stat status;
    ZTError error = ::stat(path.c_str(), &status) == 0 ? nullptr : ZTUnixError(errno);
    if (error == ZTUnixError(ENOENT)) return;
    ZBMutableData text(4096);
    if (error == nullptr) error = ZTFileManager::readContentsOfFile(text, path.c_str());
    {
        // Started empty, the records would fetch again what they left on the host, and the
        // next rewrite would put their empty sets in place of the file.
        ZBLockHolder hold(RPOPRecords.lock);
        if (error != nullptr) RPOPRecords.unreadUIDs.insert(owner);
        else RPOPRecords.unreadUIDs.erase(owner);
    }
    if (error != nullptr) {
        ServerLog(0, "Failed to read the RPOP message identifiers file %s. %X", path.c_str(), error);
        return;
    }
    std::unordered_map<std::string, std::unordered_set<std::string>> sets;
    // Identifiers of "?" lines no "+" or "-" line followed, with their queue file numbers.
    std::unordered_map<std::string, std::unordered_map<std::string, std::string>> pending;
    {
        ZBAutoreleasePool pool;
        const char* p = static_cast<const char*>(text.bytes());
        const char* end = p + text.length();
        while (p < end) {
            const char* lineEnd = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
            if (lineEnd == nullptr) lineEnd = end;
            const char* cursor = p;
            ZTError error = nullptr;
            ZBRef<ZTArray> line = ZBRef<ZTArray>::adopt(ZTArray::readFromText(cursor, lineEnd, error, ZTObject::plainObject));
            const char* op = line ? line->cStringAtIndex(0) : nullptr;
            const char* uid = line ? line->cStringAtIndex(4) : nullptr;
            if (op != nullptr && uid != nullptr && line->cStringAtIndex(3) != nullptr && line->cStringAtIndex(2) != nullptr &&
                line->cStringAtIndex(1) != nullptr) {
                std::string key = keyOf(line->cStringAtIndex(1), line->cStringAtIndex(2), line->cStringAtIndex(3));
                if (op[0] == '?') {
                    if (const char* number = line->cStringAtIndex(5)) pending[key][uid] = number;
                } else {
                    pending[key].erase(uid);
                    if (op[0] == '+') sets[key].insert(uid);
                    else sets[key].erase(uid);
                }
            }
            p = lineEnd + 1;
        }
    }
    for (const auto& [key, numbers] : pending)
        for (const auto& [uid, number] : numbers)
            if (stillQueued(number.c_str())) sets[key].insert(uid);
    {
        ZBLockHolder hold(RPOPRecords.lock);
        auto records = RPOPRecords.byDomain.find(owner);
        if (records != RPOPRecords.byDomain.end()) {
            for (hostAccount* record : records->second) {
                auto found = sets.find(keyOf(record->account, record->host, record->user));
                if (found != sets.end()) record->uids.insert(found->second.begin(), found->second.end());
            }
        }
    }
    if (ZTError error = compact(owner, path)) ServerLog(0, "Failed to rewrite %s. %X", path.c_str(), error);
}

bool RPOPUIDs::ready(hostAccount* record, RPOPJob& job)
{
    const VDomain* owner = nullptr;
    {
        ZBLockHolder hold(RPOPRecords.lock);
        if (!job.leave || RPOPRecords.unreadUIDs.count(record->domain) == 0) return true;
        owner = record->domain;
    }
    load(owner);
    ZBLockHolder hold(RPOPRecords.lock);
    if (RPOPRecords.unreadUIDs.count(owner) != 0) return false;
    job.uids = record->uids;
    return true;
}

ZTError RPOPUIDs::pend(hostAccount* record, const std::string& path, const std::string& uid,
                       unsigned int number)
{
    if (path.empty()) return nullptr;
    ZBSLocker files(RPOPRecords.filesLock);
    ZBMutableData line(256);
    {
        ZBLockHolder hold(RPOPRecords.lock);
        appendLine(line, "?", record, uid, std::to_string(number).c_str());
        RPOPRecords.journalLines[record->domain]++;
    }
    return appendToJournal(record->domain, path, line);
}

ZTError RPOPUIDs::add(hostAccount* record, const std::string& path, const std::string& uid)
{
    // Shared: a rewrite can never fall between the set and the file.
    ZBSLocker files(RPOPRecords.filesLock);
    ZBMutableData line(256);
    {
        ZBLockHolder hold(RPOPRecords.lock);
        record->uids.insert(uid);
        appendLine(line, "+", record, uid);
        RPOPRecords.journalLines[record->domain]++;
    }
    if (path.empty()) return nullptr;
    return appendToJournal(record->domain, path, line);
}

ZTError RPOPUIDs::remove(hostAccount* record, const std::string& path, const std::vector<std::string>& uids)
{
    if (uids.empty()) return nullptr;
    ZBSLocker files(RPOPRecords.filesLock);
    ZBMutableData lines(256);
    {
        ZBLockHolder hold(RPOPRecords.lock);
        for (const std::string& uid : uids) {
            record->uids.erase(uid);
            appendLine(lines, "-", record, uid);
        }
        RPOPRecords.journalLines[record->domain] += int(uids.size());
    }
    if (path.empty()) return nullptr;
    return appendToJournal(record->domain, path, lines);
}

ZTError RPOPUIDs::compact(const VDomain* owner, const std::string& path)
{
    if (path.empty()) return nullptr;
    ZBXLocker files(RPOPRecords.filesLock);
    ZBMutableData text(4096);
    int count = 0;
    {
        ZBLockHolder hold(RPOPRecords.lock);
        auto records = RPOPRecords.byDomain.find(owner);
        // The owner's records went (its domain, say): nothing is written for it. Nor while the
        // file is unread: the appended lines join what it holds.
        if (records == RPOPRecords.byDomain.end() || RPOPRecords.unreadUIDs.count(owner) != 0) return nullptr;
        for (const hostAccount* record : records->second) {
            if (record->removed) continue;
            for (const std::string& uid : record->uids) appendLine(text, "+", record, uid);
            count += int(record->uids.size());
        }
    }
    // Counted as written only once it is: a failed rewrite is tried again after the next job.
    ZT_TRY(ZTFileManager::rewrite(path.c_str(), text.bytes(), unsigned(text.length()), writeAtomicallyOwnerOnly));
    ZBLockHolder hold(RPOPRecords.lock);
    if (RPOPRecords.byDomain.count(owner) != 0) RPOPRecords.journalLines[owner] = count;
    return nullptr;
}

void RPOPUIDs::compactIfLong(hostAccount* record, const std::string& path)
{
    const VDomain* owner = nullptr;
    {
        ZBLockHolder hold(RPOPRecords.lock);
        if (record->removed) return;
        owner = record->domain;
        int lines = RPOPRecords.journalLines[owner];
        if (lines <= 2 * liveIdentifiers(owner) + 100) return;
    }
    if (ZTError error = compact(owner, path))
        if (RPOPRecords.module != nullptr) RPOPRecords.module->log(1, "failed to rewrite %s. %X", path.c_str(), error);
}

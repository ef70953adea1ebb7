// The subscribers file on disk and in memory. The file is always ahead of memory: a change that
// fails to reach the disk leaves memory as it was, so what a caller was told matches what the
// next load reads.

// system
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTData.h"
#include "foundation/ZTFileHandle.h"
#include "foundation/ZTFileManager.h"

// mailformats
#include "mailformats/AddressListSyntax.h"

// this folder
#include "lists/VSubscribersFile.h"

// Holds a subscribers file as one string, with an index from normalized address to line offset.
// Loading strips a byte-order mark, repairs the text, indexes it and writes any repair back. Later
// changes pass through writeAt or writeWhole, then alter memory, then note the file's new state.
// Between holdWrites and commitHeld those two functions only record that something changed, and
// commitHeld writes the whole text once. Dropping the text in that time makes the commit fail.
constinit const ZTConstantString VSubscribersFile::ReadError{"Failed to read the subscription list"};
constinit const ZTConstantString VSubscribersFile::DamagedError{"Subscription List is damaged"};

namespace {

bool allDigits(const char* p, std::size_t n)
{
    for (std::size_t i = 0; i < n; i++)
        if (p[i] < '0' || p[i] > '9') return false;
    return true;
}

// DD-MM-YYYY HH:MM:SS
bool isTimeForm(const char* p, std::size_t n)
{
    // A '0' in the shape stands for any digit and other characters must match exactly. Ranges are
    // not tested: "99-99-9999 99:99:99" has the form.
    static const char shape[] = "00-00-0000 00:00:00";
    if (n != 19) return false;
    for (std::size_t i = 0; i < 19; i++) {
        if (shape[i] == '0' ? (p[i] < '0' || p[i] > '9') : p[i] != shape[i]) return false;
    }
    return true;
}

bool isNumberForm(const char* p, std::size_t n)
{
    if (n != 7) return false;
    return p[0] == '-' ? allDigits(p + 1, 6) : allDigits(p, 7);
}

// Writes bytes at offset of an existing file and syncs it before saying it is there.
ZTError writeSynced(const std::string& path, std::size_t offset, const char* bytes, std::size_t length)
{
    ZTError error = nullptr;
    ZBRef<ZTFileHandle> file = ZBRef<ZTFileHandle>::adopt(
        ZTFileHandle::fileHandleForWritingAtPath(path.c_str(), error, ZTObject::plainObject));
    if (!file) return error;
    ZT_TRY(file->writeData(unsigned(offset), bytes, unsigned(length)));
    return file->synchronize();
}

}  // namespace

bool VSubscribersFile::lineIsWhole(const char* line, std::size_t length)
{
    const char* end = line + length;
    const char* fields[8];
    std::size_t sizes[8];
    const char* p = line;
    for (int i = 0; i < 8; i++) {
        // Seven fields end at a TAB and the eighth takes the rest, so a line with fewer TABs fails
        // here and one with more fails after the loop.
        const char* tab = i < 7 ? static_cast<const char*>(std::memchr(p, '\t', std::size_t(end - p))) : end;
        if (tab == nullptr) return false;
        fields[i] = p;
        sizes[i] = std::size_t(tab - p);
        p = tab + 1;
    }
    if (std::memchr(fields[7], '\t', sizes[7]) != nullptr) return false;
    // The mode is tested for its width alone, and the display name may be empty or hold anything
    // but a TAB.
    return sizes[0] > 0 && sizes[0] <= 253 && sizes[1] == 4 && sizes[2] == 10 &&
           allDigits(fields[2], 10) && isTimeForm(fields[3], sizes[3]) &&
           isNumberForm(fields[4], sizes[4]) && isNumberForm(fields[5], sizes[5]) &&
           isTimeForm(fields[6], sizes[6]);
}

std::string VSubscribersFile::keyOf(const char* line, std::size_t length)
{
    const char* tab = static_cast<const char*>(std::memchr(line, '\t', length));
    std::string key(line, tab != nullptr ? std::size_t(tab - line) : length);
    // "ann"@host is ann@host: a client may quote a local part that needs no quotes.
    if (key.size() > 2 && key[0] == '"') {
        const std::size_t close = key.find('"', 1);
        if (close != std::string::npos && (close + 1 == key.size() || key[close + 1] == '@') &&
            IsDotAtom(std::string_view(key).substr(1, close - 1), true))
            key = key.substr(1, close - 1) + key.substr(close + 1);
    }
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return key;
}

void VSubscribersFile::indexLine(std::size_t offset)
{
    const char* line = data.data() + offset;
    const char* lf = static_cast<const char*>(std::memchr(line, '\n', data.size() - offset));
    std::size_t length = lf != nullptr ? std::size_t(lf - line) : data.size() - offset;
    // The first line of an address is the one that counts, as a scan from the top would find.
    index.emplace(keyOf(line, length), offset);
    // Repeated addresses count here as well, so the line count can exceed the size of the index.
    lines++;
}

// Built anew from the text, since a removal shifts the offset of each later line. Only lines
// ending in LF are indexed, which adoptText ensures for the last one.
void VSubscribersFile::reindex()
{
    index.clear();
    lines = 0;
    index.reserve(data.size() / 64 + 1);
    for (std::size_t start = 0; start < data.size();) {
        const char* lf = static_cast<const char*>(std::memchr(data.data() + start, '\n', data.size() - start));
        if (lf == nullptr) break;
        indexLine(start);
        start = std::size_t(lf - data.data()) + 1;
    }
}

VSubscribersFile::Repair VSubscribersFile::adoptText(std::string text)
{
    data = std::move(text);
    Repair repair = repairNone;
    // A file edited where lines end in CR LF: the CR would stay in the last field, or in the
    // address of a line that holds nothing else, which then is never found and gets mail.
    if (data.find("\r\n") != std::string::npos) {
        // Compacts in place: the write position never passes the read position. A CR without an LF
        // after it stays.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < data.size(); i++)
            if (!(data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n')) data[kept++] = data[i];
        data.resize(kept);
        repair = repairLineEnds;
    }
    if (!data.empty() && data.back() != '\n') {
        // The tail starts after the last LF, or at 0 when there is none. It is either completed or
        // cut off, so the text ends up empty or ending in LF, as append needs.
        std::size_t lastLF = data.rfind('\n');
        std::size_t start = lastLF == std::string::npos ? 0 : lastLF + 1;
        if (lineIsWhole(data.data() + start, data.size() - start)) {
            data.push_back('\n');
            repair = Repair(repair | repairTerminated);
        } else {
            data.resize(start);
            repair = Repair(repair | repairDropped);
        }
    }
    loaded = true;
    reindex();
    return repair;
}

ZTError VSubscribersFile::load(const std::string& filePath, Repair* repair)
{
    if (repair != nullptr) *repair = repairNone;
    // A loaded text is returned without a look at the disk; unchangedOnDisk is the call that tells
    // whether the file still matches.
    if (loaded && filePath == path) return nullptr;
    drop();
    path = filePath;
    ZTError error = nullptr;
    ZBRef<ZTMutableData> bytes = ZBRef<ZTMutableData>::adopt(
        ZTFileManager::readContentsOfFile(path.c_str(), error, ZTObject::plainObject));
    if (!bytes) return error != nullptr ? error : &ReadError;
    std::size_t read = bytes->length();
    static const char byteOrderMark[] = "\xEF\xBB\xBF";
    std::size_t skip = read >= 3 && std::memcmp(bytes->bytes(), byteOrderMark, 3) == 0 ? 3 : 0;
    Repair done = adoptText(std::string(bytes->bytes() + skip, read - skip));
    // Set before any repair is written, because writeWhole puts the mark back in front of the
    // text.
    mark.assign(bytes->bytes(), skip);
    // A missing line feed needs just one byte at the end of the file. The count of bytes read
    // already includes the mark, so this goes past writeAt, which would add it again: 3 mark bytes
    // and 100 of text put the LF at 103. The other repairs move or remove bytes and need a full
    // rewrite.
    if (done == repairTerminated) error = writeSynced(path, read, "\n", 1);
    else if (done != repairNone) error = rewrite();
    if (repair != nullptr) *repair = done;
    if (error != nullptr) {
        // A repair that did not reach the disk must not stay in memory, so the next load starts
        // over.
        drop();
        return error;
    }
    noteFileState();
    return nullptr;
}

VSubscribersFile::FileState VSubscribersFile::stateOf(const std::string& filePath)
{
    FileState state;
    struct stat info;
    // A failed stat leaves the inode at 0, which unchangedOnDisk takes as changed.
    if (::stat(filePath.c_str(), &info) != 0) return state;
    state.device = info.st_dev;
    state.inode = info.st_ino;
    state.size = static_cast<unsigned long long>(info.st_size);
    state.seconds = info.st_mtim.tv_sec;
    state.nanoseconds = info.st_mtim.tv_nsec;
    return state;
}

void VSubscribersFile::noteFileState() { fileState = stateOf(path); }

bool VSubscribersFile::unchangedOnDisk() const
{
    return loaded && fileState.inode != 0 && stateOf(path) == fileState;
}

void VSubscribersFile::drop()
{
    // Held changes exist only in memory, so losing them is remembered for commitHeld to report.
    // The hold itself stays on.
    if (held && heldChanges) heldLost = true;
    heldChanges = false;
    data.clear();
    data.shrink_to_fit();
    index.clear();
    lines = 0;
    loaded = false;
    mark.clear();
    fileState = FileState();
}

// The pointer leads into the text itself and holds only until an append, a removal, a load or a
// drop changes that text.
char* VSubscribersFile::find(const char* address)
{
    if (!loaded || address == nullptr) return nullptr;
    auto found = index.find(keyOf(address, std::strlen(address)));
    return found != index.end() ? &data[found->second] : nullptr;
}

ZTError VSubscribersFile::overwrite(std::size_t offset, const char* bytes, std::size_t length)
{
    // The range has to lie inside the text, as this call cannot lengthen it. The index is not
    // touched, so the new bytes must leave addresses and line feeds as they are.
    if (!loaded || offset + length > data.size()) return &DamagedError;
    if (ZTError error = writeAt(offset, bytes, length)) {
        // Refused, so not kept: put the old bytes back, or they would count once the file is read again.
        (void)writeAt(offset, &data[offset], length);
        return error;
    }
    std::memcpy(&data[offset], bytes, length);
    noteFileState();
    return nullptr;
}

ZTError VSubscribersFile::append(const std::string& line, std::size_t* offset)
{
    // Only the final byte is checked; the caller passes exactly one line, as one line is indexed.
    if (!loaded || line.empty() || line.back() != '\n') return &DamagedError;
    std::size_t start = data.size();
    if (ZTError error = writeAt(start, line.data(), line.size())) {
        // Refused, so not kept: what reached the file would count once it is read again.
        (void)::truncate(path.c_str(), static_cast<off_t>(mark.size() + start));
        return error;
    }
    data += line;
    indexLine(start);
    noteFileState();
    if (offset != nullptr) *offset = start;
    return nullptr;
}

ZTError VSubscribersFile::removeLines(const std::vector<std::size_t>& offsets)
{
    if (!loaded) return &DamagedError;
    if (offsets.empty()) return nullptr;
    std::vector<std::size_t> sorted(offsets);
    std::sort(sorted.begin(), sorted.end());
    std::string kept;
    kept.reserve(data.size());
    std::size_t from = 0;
    for (std::size_t start : sorted) {
        // Offsets have to be line starts, in any order. Given 40, 0 and 40, the second 40 lies
        // before the end of the line just removed and is skipped, as are offsets past the text.
        if (start < from || start >= data.size()) continue;
        kept.append(data, from, start - from);
        std::size_t lf = data.find('\n', start);
        from = lf == std::string::npos ? data.size() : lf + 1;
    }
    kept.append(data, from, std::string::npos);
    // On an error this returns before the swap, so text and index still match the file.
    ZT_TRY(writeWhole(kept));
    data.swap(kept);
    reindex();
    noteFileState();
    return nullptr;
}

ZTError VSubscribersFile::rewrite()
{
    // Text taken by adoptText alone has no path, so there is nothing to write to.
    if (path.empty()) return &ReadError;
    ZT_TRY(writeWhole(data));
    noteFileState();
    return nullptr;
}

void VSubscribersFile::holdWrites()
{
    held = true;
    heldChanges = heldLost = false;
}

ZTError VSubscribersFile::commitHeld()
{
    // The flags are copied and cleared before the rewrite: with the hold still on, writeWhole
    // would only note a change and report success with nothing written.
    bool changes = heldChanges, lost = heldLost;
    held = heldChanges = heldLost = false;
    if (lost) return &DamagedError;
    if (!changes) return nullptr;
    if (ZTError error = rewrite()) {
        // After a failed write memory is ahead of the file, so it is forgotten.
        drop();
        return error;
    }
    return nullptr;
}

ZTError VSubscribersFile::writeAt(std::size_t offset, const char* bytes, std::size_t length)
{
    if (held) {
        heldChanges = true;
        return nullptr;
    }
    // Text offsets do not count the mark, so its length is added to get the place in the file.
    return writeSynced(path, mark.size() + offset, bytes, length);
}

ZTError VSubscribersFile::writeWhole(const std::string& text)
{
    if (held) {
        heldChanges = true;
        return nullptr;
    }
    // Without a mark the text is written directly, which saves a second copy of it in memory.
    if (mark.empty()) return ZTFileManager::rewrite(path.c_str(), text.data(), unsigned(text.size()), writeAtomically);
    std::string whole = mark + text;
    return ZTFileManager::rewrite(path.c_str(), whole.data(), unsigned(whole.size()), writeAtomically);
}

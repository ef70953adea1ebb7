// The directory mailbox's index file: the text index's header and records (size as the
// record's end), no quote marks.

// system
#include <cstring>

// this folder
#include "accounts/VMailboxBSDIndex.h"
#include "accounts/VMailboxDirIndex.h"

namespace {

const char magic[8] = {'P', 'V', 'M', 'B', 'X', 'D', '1', '\n'};

using Header = VMailboxBSDIndex::Header;
using StoredRecord = VMailboxBSDIndex::StoredRecord;

}  // namespace

namespace {

// An index file whole and sound in itself, whatever folder state it was stamped with.
bool ReadSound(const std::string& indexPath, std::string& data, Header& h)
{
    if (!VMailboxBSDIndex::readFile(indexPath, data)) return false;
    memcpy(&h, data.data(), sizeof h);
    const uint64_t body = data.size() - sizeof h;
    return memcmp(h.magic, magic, sizeof magic) == 0 && h.byteOrder == VMailboxBSDIndex::byteOrder &&
           h.quoteWords == 0 && body / sizeof(StoredRecord) == h.records && body % sizeof(StoredRecord) == 0 &&
           VMailboxBSDIndex::hash(data.data() + sizeof h, body) == h.bodyHash;
}

}  // namespace

bool VMailboxDirIndex::read(const std::string& indexPath, const struct stat& st, std::vector<dirElement>& out,
                            int64_t* staleLastUID)
{
    if (staleLastUID != nullptr) *staleLastUID = 0;
    std::string data;
    Header h;
    if (!ReadSound(indexPath, data, h)) return false;
    if (h.device != (uint64_t)st.st_dev || h.inode != (uint64_t)st.st_ino ||
        h.seconds != (uint64_t)st.st_mtim.tv_sec || h.nanoseconds != (uint64_t)st.st_mtim.tv_nsec) {
        if (staleLastUID != nullptr && h.records != 0) {
            StoredRecord last;
            memcpy(&last, data.data() + data.size() - sizeof last, sizeof last);
            *staleLastUID = last.uid;
        }
        return false;
    }
    std::vector<dirElement> records;
    records.reserve(h.records);
    const char* p = data.data() + sizeof h;
    int32_t previousUID = 0;
    for (uint64_t i = 0; i < h.records; i++, p += sizeof(StoredRecord)) {
        StoredRecord s;
        memcpy(&s, p, sizeof s);
        if (s.uid <= previousUID || s.kind != 1) return false;
        dirElement r;
        r.uid = VMailboxMessageID(s.uid);
        r.lines = s.lines;
        // Bits beyond the file name's flags would show as the DELE mark or as Recent.
        r.flags = VMailboxBSD::fieldFlags(messageFlags(s.flags));
        r.date = s.date;
        r.size = s.end;
        records.push_back(r);
        previousUID = s.uid;
    }
    out = std::move(records);
    return true;
}

bool VMailboxDirIndex::write(const std::string& indexPath, const struct stat& st,
                             const std::vector<dirElement>& records)
{
    Header h = {};
    std::string data(sizeof h, '\0');
    data.reserve(sizeof h + records.size() * sizeof(StoredRecord));
    for (const dirElement& r : records) {
        StoredRecord s = {};
        s.uid = r.uid.numericValue();
        s.lines = r.lines;
        // Only what the file name holds.
        s.flags = VMailboxBSD::fieldFlags(r.flags).raw();
        s.date = r.date;
        s.kind = 1;
        s.end = r.size;
        data.append((const char*)&s, sizeof s);
    }
    h.records = records.size();
    VMailboxBSDIndex::stamp(h, magic, st, data);
    memcpy(data.data(), &h, sizeof h);
    return VMailboxBSDIndex::writeFile(indexPath, data);
}

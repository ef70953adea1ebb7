// The text mailbox's index file: a header with the stamp of the file it describes, the
// summary, the records, then the quote marks, and a hash of all that after the header.

// system
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

// foundation
#include "foundation/ZTDescriptorIO.h"

// this folder
#include "accounts/VMailboxBSDIndex.h"

namespace {

const char magic[8] = {'P', 'V', 'M', 'B', 'X', 'I', '2', '\n'};
// Written before there was a summary: records right behind the header.
const char magicWithoutSummary[8] = {'P', 'V', 'M', 'B', 'X', 'I', '1', '\n'};
// How much of the file's start and of the end the index covered is compared again before a
// grown file is read on from the end.
constexpr uint64_t checkedSpan = 4096;
// Records are at least this far apart: a count beyond what the file can hold is damage.
constexpr uint64_t smallestRecord = 8;

using Header = VMailboxBSDIndex::Header;
using StoredRecord = VMailboxBSDIndex::StoredRecord;
using Summary = VMailboxBSDIndex::Summary;
static_assert(sizeof(StoredRecord) == 40);
static_assert(sizeof(Summary) == 72);
uint64_t Hash(const char* p, size_t n) { return VMailboxBSDIndex::hash(p, n); }

}  // namespace

uint64_t VMailboxBSDIndex::hash(const char* p, size_t n)
{
    uint64_t h = 0xcbf29ce484222325ull;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, 8);
        h = (h ^ w) * 0x100000001b3ull;
        h ^= h >> 29;
    }
    for (; i < n; i++) h = (h ^ (unsigned char)p[i]) * 0x100000001b3ull;
    return h;
}

namespace {

// The file's bytes [from, from + n) into out; false when they cannot all be read.
bool ReadSpan(int fd, uint64_t from, uint64_t n, std::string& out)
{
    out.resize((size_t)n);
    size_t done = 0;
    while (done < n) {
        ssize_t got = ZTReadAt(fd, out.data() + done, n - done, (off_t)(from + done));
        if (got <= 0) return false;
        done += (size_t)got;
    }
    return true;
}

// What checking the file fd against an index that covered its first covered bytes takes: the
// hashes of the first and last checkedSpan bytes of that part and, where the file grew to
// fileSize, whether a separator follows right behind that part and (appended not null) the
// bytes from there on. Head and the rest come in one read where they lie close together, as
// in a small mailbox. False when a span cannot be read or more was appended than is read.
bool ReadCovered(int fd, uint64_t covered, uint64_t fileSize, uint64_t& head, uint64_t& tail, bool& boundary,
                 std::string* appended)
{
    const uint64_t span = covered < checkedSpan ? covered : checkedSpan;
    const bool grown = fileSize > covered;
    if (grown && appended != nullptr && fileSize - covered > VMailboxBSDIndex::mostAppended) return false;
    // The rest: the covered part's tail and what lies behind it (the boundary's "From ", or
    // everything appended), [from, to).
    const uint64_t from = covered - span;
    const uint64_t to = !grown ? covered : appended != nullptr ? fileSize : std::min(fileSize, covered + 5);
    std::string first, rest;
    const bool together = from <= 2 * checkedSpan;
    if (together) {
        if (!ReadSpan(fd, 0, to, first)) return false;
    } else if (!ReadSpan(fd, 0, span, first) || !ReadSpan(fd, from, to - from, rest)) {
        return false;
    }
    const char* restAt = together ? first.data() + from : rest.data();
    head = Hash(first.data(), (size_t)span);
    tail = Hash(restAt, (size_t)span);
    boundary = grown && span > 0 && to - covered >= 5 && restAt[span - 1] == '\n' &&
               memcmp(restAt + span, "From ", 5) == 0;
    if (grown && appended != nullptr) appended->assign(restAt + span, (size_t)(to - covered));
    return true;
}

// The summary's own hash: of the header (without the body's hash, which covers the summary)
// and the summary's fields.
uint64_t SummaryHash(const Header& header, const Summary& summary)
{
    char bytes[sizeof(Header) + offsetof(Summary, hash)];
    Header h = header;
    h.bodyHash = 0;
    memcpy(bytes, &h, sizeof h);
    memcpy(bytes + sizeof h, &summary, offsetof(Summary, hash));
    return Hash(bytes, sizeof bytes);
}

}  // namespace

namespace {

constexpr size_t headSize = sizeof(Header) + sizeof(Summary);

// The header and summary at the start of bytes (headSize of them), whole and sound in
// themselves, whatever file they describe.
bool SoundHead(const char* bytes, Header& h, Summary& s)
{
    memcpy(&h, bytes, sizeof h);
    memcpy(&s, bytes + sizeof h, sizeof s);
    return memcmp(h.magic, magic, sizeof magic) == 0 && h.byteOrder == VMailboxBSDIndex::byteOrder &&
           s.hash == SummaryHash(h, s) && s.messages == h.records && s.firstUnseen <= s.messages &&
           s.unseen <= s.messages && s.recentAt <= s.messages && s.lastEnd <= h.size &&
           (s.messages == 0 || (s.firstUID > 0 && s.lastUID >= s.firstUID));
}

bool ReadHead(const std::string& indexPath, Header& h, Summary& s)
{
    // As readFile: a folder or FIFO under the name fails its read (and holds up no open), so
    // this costs no status call. Asked on every first STATUS: no access time written.
    int in = ZTOpenLeavingAccessTime(indexPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (in < 0) return false;
    char bytes[headSize];
    bool readable = ZTReadAt(in, bytes, sizeof bytes, 0) == (ssize_t)sizeof bytes;
    close(in);
    return readable && SoundHead(bytes, h, s);
}

}  // namespace

int64_t VMailboxBSDIndex::lastIndexedUID(const std::string& indexPath)
{
    Header h;
    Summary s;
    return ReadHead(indexPath, h, s) && s.messages > 0 ? s.lastUID : 0;
}

bool VMailboxBSDIndex::readSummary(const std::string& indexPath, int fd, const struct stat& st, Summary& out,
                                   uint64_t& covered, std::string* appended)
{
    Header h;
    Summary s;
    if (!ReadHead(indexPath, h, s)) return false;
    const bool same = h.size == (uint64_t)st.st_size;
    if (h.device != (uint64_t)st.st_dev || h.inode != (uint64_t)st.st_ino || h.size > (uint64_t)st.st_size ||
        (same && (h.seconds != (uint64_t)st.st_mtim.tv_sec || h.nanoseconds != (uint64_t)st.st_mtim.tv_nsec)))
        return false;
    // The file's own bytes where an edit in place that kept its size and time would show.
    uint64_t head = 0, tail = 0;
    bool boundary = false;
    if (!ReadCovered(fd, h.size, (uint64_t)st.st_size, head, tail, boundary, appended) || head != h.headHash ||
        tail != h.tailHash)
        return false;
    // Grown: as read() takes it, only behind a whole message and its empty line.
    if (!same && (s.messages == 0 || s.lastEnd + 1 != h.size || !boundary)) return false;
    out = s;
    covered = h.size;
    return true;
}

bool VMailboxBSDIndex::read(const std::string& indexPath, int fd, const struct stat& st, Loaded& out,
                             std::string* appended)
{
    std::string data;
    const bool whole = readFile(indexPath, data);
    out.headRead = true;
    if (data.size() >= headSize) {
        Header sound;
        Summary summary;
        out.lastIndexedUID = SoundHead(data.data(), sound, summary) && summary.messages > 0 ? summary.lastUID : 0;
    }
    if (!whole) return false;
    Header h;
    memcpy(&h, data.data(), sizeof h);
    const uint64_t fileSize = (uint64_t)st.st_size;
    const bool summarized = memcmp(h.magic, magic, sizeof magic) == 0;
    if ((!summarized && memcmp(h.magic, magicWithoutSummary, sizeof magic) != 0) || h.byteOrder != VMailboxBSDIndex::byteOrder ||
        h.device != (uint64_t)st.st_dev || h.inode != (uint64_t)st.st_ino || h.size > fileSize ||
        h.records > h.size / smallestRecord + 1)
        return false;
    const uint64_t body = data.size() - sizeof h;
    const uint64_t summary = summarized ? sizeof(Summary) : 0;
    // A count of quote words so large that its bytes wrap around would pass the size check.
    if (h.quoteWords > body / 4 || body != summary + h.records * sizeof(StoredRecord) + h.quoteWords * 4 ||
        Hash(data.data() + sizeof h, body) != h.bodyHash)
        return false;
    const bool same = h.size == fileSize;
    if (same && (h.seconds != (uint64_t)st.st_mtim.tv_sec || h.nanoseconds != (uint64_t)st.st_mtim.tv_nsec))
        return false;

    std::vector<messageElement> records;
    records.reserve(h.records);
    // The stored counts of the quoted records, in record order, checked against their marks.
    std::vector<uint32_t> quotedCounts;
    const char* p = data.data() + sizeof h + summary;
    uint64_t previousEnd = 0;
    int32_t previousUID = 0;
    for (uint64_t i = 0; i < h.records; i++, p += sizeof(StoredRecord)) {
        StoredRecord s;
        memcpy(&s, p, sizeof s);
        if (s.uid <= previousUID || (s.kind != 1 && s.kind != 2) || s.bodyStart < previousEnd ||
            s.end < s.bodyStart || s.end > h.size || s.end - s.bodyStart < s.quoted)
            return false;
        messageElement r;
        r.uid = VMailboxMessageID(s.uid);
        r.lines = s.lines;
        r.quoted = s.quoted != 0;
        if (s.quoted != 0) quotedCounts.push_back(s.quoted);
        // A bit no flag uses (a damaged or foreign writer's) would show as the DELE mark or
        // as Recent in every view.
        r.flags = VMailboxBSD::fieldFlags(messageFlags(s.flags));
        r.kind = s.kind;
        r.date = s.date;
        r.bodyStart = s.bodyStart;
        r.end = s.end;
        records.push_back(r);
        previousEnd = s.end;
        previousUID = s.uid;
    }
    std::unordered_map<int32_t, std::vector<uint32_t>> quotes;
    const char* end = data.data() + data.size();
    size_t quotedRecords = 0;
    for (const messageElement& r : records) {
        if (!r.quoted) continue;
        const uint32_t count = quotedCounts[quotedRecords];
        quotedRecords++;
        if ((uint64_t)(end - p) < 8) return false;
        int32_t uid;
        uint32_t n;
        memcpy(&uid, p, 4);
        memcpy(&n, p + 4, 4);
        p += 8;
        if (uid != r.uid.numericValue() || n != count || (uint64_t)(end - p) < (uint64_t)n * 4) return false;
        std::vector<uint32_t> marks(n);
        memcpy(marks.data(), p, (size_t)n * 4);
        p += (size_t)n * 4;
        for (size_t k = 0; k < marks.size(); k++)
            if (marks[k] >= r.end - r.bodyStart || (k > 0 && marks[k] <= marks[k - 1])) return false;
        quotes.emplace(uid, std::move(marks));
    }
    if (p != end || quotedRecords != quotes.size()) return false;

    uint64_t head = 0, tail = 0;
    bool boundary = false;
    if (!ReadCovered(fd, h.size, fileSize, head, tail, boundary, appended) || head != h.headHash ||
        tail != h.tailHash)
        return false;
    // Grown: only behind a whole message that ended with its empty line, where the next
    // separator starts, may the parse go on.
    if (!same && (records.empty() || records.back().end + 1 != h.size || !boundary)) return false;
    out.records = std::move(records);
    out.quotes = std::move(quotes);
    out.size = h.size;
    out.summarized = summarized;
    if (summarized) {
        Summary summary;
        memcpy(&summary, data.data() + sizeof h, sizeof summary);
        out.recentFrom = summary.recentFrom;
    }
    return true;
}

bool VMailboxBSDIndex::write(const std::string& indexPath, int fd, const struct stat& st,
                             const std::vector<messageElement>& records,
                             const std::unordered_map<int32_t, std::vector<uint32_t>>& quotes,
                             int64_t firstRecent)
{
    Header h = {};
    h.size = (uint64_t)st.st_size;
    bool boundary = false;
    if (!ReadCovered(fd, h.size, h.size, h.headHash, h.tailHash, boundary, nullptr)) return false;
    Summary summary = {};
    summary.messages = records.size();
    summary.firstUnseen = records.size();
    summary.recentFrom = firstRecent;
    summary.recentAt = records.size();
    for (size_t i = 0; i < records.size(); i++) {
        const messageElement& r = records[i];
        if (!r.flags.get(flagSeen)) {
            summary.unseen++;
            if (summary.firstUnseen == records.size()) summary.firstUnseen = i;
        }
        if (firstRecent >= 0 && summary.recentAt == records.size() && r.uid.numericValue() >= firstRecent)
            summary.recentAt = i;
    }
    if (!records.empty()) {
        summary.firstUID = records.front().uid.numericValue();
        summary.lastUID = records.back().uid.numericValue();
        summary.lastEnd = records.back().end;
    }
    std::string data(sizeof h + sizeof summary, '\0');
    data.reserve(sizeof h + sizeof summary + records.size() * sizeof(StoredRecord));
    for (const messageElement& r : records) {
        if (r.kind == 0) return false;  // its UID is not in the file
        StoredRecord s = {};
        s.uid = r.uid.numericValue();
        s.lines = r.lines;
        if (r.quoted) {
            auto it = quotes.find(r.uid.numericValue());
            if (it == quotes.end() || it->second.empty()) return false;
            s.quoted = (uint32_t)it->second.size();
        }
        s.flags = VMailboxBSD::fieldFlags(r.flags).raw();
        s.date = r.date;
        s.kind = r.kind;
        s.bodyStart = r.bodyStart;
        s.end = r.end;
        data.append((const char*)&s, sizeof s);
    }
    for (const messageElement& r : records) {
        if (!r.quoted) continue;
        auto it = quotes.find(r.uid.numericValue());
        int32_t uid = r.uid.numericValue();
        uint32_t n = (uint32_t)it->second.size();
        data.append((const char*)&uid, 4);
        data.append((const char*)&n, 4);
        data.append((const char*)it->second.data(), (size_t)n * 4);
        h.quoteWords += 2 + n;
    }
    h.records = records.size();
    // The summary's hash takes the header's stamp (stamped here over no body: the body's hash,
    // which covers the summary, is left out of it).
    stamp(h, magic, st, std::string(sizeof h, '\0'));
    summary.hash = SummaryHash(h, summary);
    memcpy(data.data() + sizeof h, &summary, sizeof summary);
    stamp(h, magic, st, data);
    memcpy(data.data(), &h, sizeof h);
    return writeFile(indexPath, data);
}

void VMailboxBSDIndex::stamp(Header& h, const char kind[8], const struct stat& st, const std::string& data)
{
    memcpy(h.magic, kind, sizeof h.magic);
    h.byteOrder = VMailboxBSDIndex::byteOrder;
    h.device = (uint64_t)st.st_dev;
    h.inode = (uint64_t)st.st_ino;
    h.seconds = (uint64_t)st.st_mtim.tv_sec;
    h.nanoseconds = (uint64_t)st.st_mtim.tv_nsec;
    h.bodyHash = Hash(data.data() + sizeof h, data.size() - sizeof h);
}

bool VMailboxBSDIndex::readFile(const std::string& indexPath, std::string& data)
{
    // A read that comes back short has met the file's end, so a small index costs no status
    // call; a folder or FIFO under the name fails its read (and holds up no open).
    int in = open(indexPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (in < 0) return false;
    constexpr size_t firstRead = 8192;
    data.resize(firstRead);
    ssize_t got = ZTReadAt(in, data.data(), firstRead, 0);
    size_t done = got > 0 ? (size_t)got : 0;
    bool whole = got >= 0 && done < firstRead;
    if (done == firstRead) {
        struct stat is;
        whole = fstat(in, &is) == 0 && S_ISREG(is.st_mode) && (uint64_t)is.st_size >= firstRead;
        data.resize(whole ? (size_t)is.st_size : done);
        while (whole && done < data.size()) {
            got = ZTReadAt(in, data.data() + done, data.size() - done, (off_t)done);
            if (got <= 0) break;
            done += (size_t)got;
        }
        whole = whole && done == data.size();
    }
    close(in);
    data.resize(done);
    return whole && done >= sizeof(Header);
}

void VMailboxBSDIndex::makeEmpty(const std::string& indexPath)
{
    int out = open(indexPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out >= 0) close(out);
}

bool VMailboxBSDIndex::writeFile(const std::string& indexPath, const std::string& data)
{
    int out = open(indexPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) return false;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t put = ZTWriteAt(out, data.data() + done, data.size() - done, (off_t)done);
        if (put <= 0) break;
        done += (size_t)put;
    }
    bool written = done == data.size() && ftruncate(out, (off_t)data.size()) == 0;
    close(out);
    if (!written) unlink(indexPath.c_str());
    return written;
}

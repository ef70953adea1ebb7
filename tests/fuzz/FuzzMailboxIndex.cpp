// Fuzzes the readers of a text mailbox's index file with bodies whose hashes and stamp are
// right, as only a fault of the writer (or a hand) could leave them: any body is either
// refused or gives records that lie inside the part of the mailbox the index covers, in
// rising UID order, with every quote mark inside its message; a summary read alone agrees
// with the header it came with.
//
// The directory mailbox's index, read from the same bytes, gives records in rising UID order.
//
// Input: one byte of choices (bit 0: the format without a summary; bit 1: the covered size
// is the next eight bytes, else the whole file; bit 2: the summary's own hash is left as
// given; bit 3: a directory mailbox's index), eight bytes of covered size, eight of record
// count, eight of quote words, then the body.

// system
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

// accounts
#include "accounts/VMailboxBSDIndex.h"
#include "accounts/VMailboxDirIndex.h"

namespace {

using Header = VMailboxBSDIndex::Header;
using Summary = VMailboxBSDIndex::Summary;

const char mailboxText[] =
    "From a@example.test Mon Jan  1 00:00:00 2027\n"
    "Subject: one\n\nfirst\n>From here\n\n"
    "From b@example.test Mon Jan  1 00:00:01 2027\n"
    "Subject: two\n\nsecond\n\n"
    "From c@example.test Mon Jan  1 00:00:02 2027\n"
    "Subject: three\n\nthird\n\n";

struct Place {
    std::string mailbox, index;
    int fd = -1;
    struct stat st {};
};

const Place& place()
{
    static Place p = [] {
        Place made;
        char folder[] = "/tmp/FuzzMailboxIndexXXXXXX";
        if (mkdtemp(folder) == nullptr) std::abort();
        static std::string madeFolder = folder;
        std::atexit([] { std::filesystem::remove_all(madeFolder); });
        made.mailbox = std::string(folder) + "/INBOX.mbox";
        made.index = VMailboxBSDIndex::pathFor(made.mailbox);
        int out = open(made.mailbox.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || write(out, mailboxText, sizeof mailboxText - 1) != (ssize_t)(sizeof mailboxText - 1))
            std::abort();
        close(out);
        made.fd = open(made.mailbox.c_str(), O_RDONLY);
        if (made.fd < 0 || fstat(made.fd, &made.st) != 0) std::abort();
        return made;
    }();
    return p;
}

uint64_t take(const uint8_t*& data, size_t& size)
{
    uint64_t value = 0;
    size_t n = size < 8 ? size : 8;
    std::memcpy(&value, data, n);
    data += n;
    size -= n;
    return value;
}

void writeIndex(const std::string& path, const std::string& bytes)
{
    int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || write(out, bytes.data(), bytes.size()) != (ssize_t)bytes.size()) std::abort();
    close(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Place& at = place();
    const uint64_t fileSize = (uint64_t)at.st.st_size;
    const uint8_t choices = size > 0 ? data[0] : 0;
    if (size > 0) data++, size--;
    uint64_t covered = take(data, size);
    covered = (choices & 2) != 0 ? covered % (fileSize + 1) : fileSize;
    Header h{};
    const bool directory = (choices & 8) != 0;
    std::memcpy(h.magic, directory ? "PVMBXD1\n" : (choices & 1) != 0 ? "PVMBXI1\n" : "PVMBXI2\n", 8);
    h.byteOrder = VMailboxBSDIndex::byteOrder;
    h.device = (uint64_t)at.st.st_dev;
    h.inode = (uint64_t)at.st.st_ino;
    h.size = covered;
    h.seconds = (uint64_t)at.st.st_mtim.tv_sec;
    h.nanoseconds = (uint64_t)at.st.st_mtim.tv_nsec;
    const uint64_t span = covered < 4096 ? covered : 4096;
    h.headHash = VMailboxBSDIndex::hash(mailboxText, (size_t)span);
    h.tailHash = VMailboxBSDIndex::hash(mailboxText + covered - span, (size_t)span);
    h.records = take(data, size);
    h.quoteWords = take(data, size);
    std::string body(reinterpret_cast<const char*>(data), size);
    if (!directory && (choices & 5) == 0 && body.size() >= sizeof(Summary)) {
        // The summary's hash covers the header (its body hash left out) and the fields before it.
        char bytes[sizeof(Header) + offsetof(Summary, hash)];
        std::memcpy(bytes, &h, sizeof h);
        std::memcpy(bytes + sizeof h, body.data(), offsetof(Summary, hash));
        const uint64_t own = VMailboxBSDIndex::hash(bytes, sizeof bytes);
        std::memcpy(body.data() + offsetof(Summary, hash), &own, sizeof own);
    }
    h.bodyHash = VMailboxBSDIndex::hash(body.data(), body.size());
    std::string file(reinterpret_cast<const char*>(&h), sizeof h);
    writeIndex(at.index, file + body);

    if (directory) {
        std::vector<dirElement> records;
        if (!VMailboxDirIndex::read(at.index, at.st, records)) return 0;
        if (records.size() != h.records || body.size() != h.records * sizeof(VMailboxBSDIndex::StoredRecord))
            std::abort();
        for (size_t i = 1; i < records.size(); i++)
            if (records[i].uid.numericValue() <= records[i - 1].uid.numericValue()) std::abort();
        return 0;
    }
    VMailboxBSDIndex::Loaded loaded;
    std::string appended;
    if (VMailboxBSDIndex::read(at.index, at.fd, at.st, loaded, &appended)) {
        // The header's counts are what the body holds, not a count that wraps around to it.
        const uint64_t summaryBytes = (choices & 1) != 0 ? 0 : sizeof(Summary);
        if (loaded.size != covered || loaded.records.size() != h.records || h.quoteWords > body.size() / 4 ||
            summaryBytes + h.records * sizeof(VMailboxBSDIndex::StoredRecord) + h.quoteWords * 4 != body.size())
            std::abort();
        if (covered < fileSize && appended != std::string(mailboxText + covered)) std::abort();
        int64_t previous = 0;
        uint64_t previousEnd = 0;
        for (const messageElement& r : loaded.records) {
            const uint64_t start = r.bodyStart, end = r.end;
            if (r.uid.numericValue() <= previous || start < previousEnd || end < start || end > covered)
                std::abort();
            auto quotes = loaded.quotes.find((int32_t)r.uid.numericValue());
            if (r.quoted != (quotes != loaded.quotes.end())) std::abort();
            if (quotes != loaded.quotes.end())
                for (uint32_t mark : quotes->second)
                    if (mark >= end - start) std::abort();
            previous = r.uid.numericValue();
            previousEnd = end;
        }
    }
    Summary summary{};
    uint64_t summarized = 0;
    if (VMailboxBSDIndex::readSummary(at.index, at.fd, at.st, summary, summarized, &appended)) {
        if ((choices & 1) != 0 || summarized != covered || summary.messages != h.records ||
            summary.unseen > summary.messages || summary.lastEnd > covered)
            std::abort();
    }
    return 0;
}

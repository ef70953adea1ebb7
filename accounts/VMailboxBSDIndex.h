// VMailboxBSDIndex: what a parse of a text mailbox learnt (its records and quote marks), kept
// in a file beside the mailbox ("<mailbox file>.index") and stamped with the mailbox file's
// device, inode, size and modification time. Only a stamp that matches, or a file that only
// grew behind an unchanged tail, lets a parse start from it; anything else (missing, foreign,
// damaged) is ignored and the mailbox parsed whole. Behind the header a summary (the counts
// an open reports) can be read alone, and is where the stamp matches; files written before
// there was one are read as before. Used under the mailbox's lock.
// The file's frame (header, records, hash) and its reading and writing are shared with the
// directory mailbox's index. Errors: none (an index that cannot be written is left out).
#pragma once

// system
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// this folder
#include "accounts/VMailboxBSD.h"

class VMailboxBSDIndex {
public:
    struct Loaded {
        std::vector<messageElement> records;
        std::unordered_map<int32_t, std::vector<uint32_t>> quotes;
        // The file's size the records cover: the parse goes on from here (equal to the file's
        // size when the file is as indexed).
        uint64_t size = 0;
        // The index has a summary (else it is to be written again), counted for this first
        // Recent UID (-1: none).
        bool summarized = false;
        int64_t recentFrom = -1;
        // Set by read() whether or not the index fits: lastIndexedUID() of the file it read,
        // so that a parse that cannot use the index need not read its head again.
        bool headRead = false;
        int64_t lastIndexedUID = 0;
    };

    // What an open reports, behind the header; its hash covers the header and the fields
    // before it, so that it is taken without reading the records.
    struct Summary {
        uint64_t messages, firstUnseen, unseen;
        int64_t firstUID, lastUID;
        // The first Recent UID of the info when written (-1: none), and the records before
        // the first with a UID at least that one.
        int64_t recentFrom;
        uint64_t recentAt;
        uint64_t lastEnd;  // the last record's end
        uint64_t hash;
    };

    // The frame of an index file: this header, then the records, then what the kind adds; the
    // hash covers everything behind the header. The magic names the kind.
    struct Header {
        char magic[8];
        uint64_t byteOrder;
        uint64_t device, inode, size, seconds, nanoseconds;
        uint64_t headHash, tailHash;
        uint64_t records, quoteWords;
        uint64_t bodyHash;
    };
    struct StoredRecord {
        int32_t uid;
        uint32_t lines, quoted, flags, date;
        uint8_t kind, pad[3];
        uint64_t bodyStart, end;
    };
    static constexpr uint64_t byteOrder = 0x0102030405060708ull;

    static std::string pathFor(const std::string& mailboxPath) { return mailboxPath + ".index"; }
    static uint64_t hash(const char* p, size_t n);
    // The whole of a plain index file (no link), or false.
    static bool readFile(const std::string& indexPath, std::string& data);
    // data over the old index in place (the folder stays as it is: an account keeps its folders'
    // entries while they do not change); one a stop left half written fails its hash.
    static bool writeFile(const std::string& indexPath, const std::string& data);
    // An empty index (which no reading takes) where none is, so that writes go in place.
    static void makeEmpty(const std::string& indexPath);
    // A header stamped with st (device, inode, modification time) and the body's hash.
    static void stamp(Header& h, const char magic[8], const struct stat& st, const std::string& data);

    // The most bytes appended behind an index that a reading below hands out.
    static constexpr uint64_t mostAppended = uint64_t(1) << 20;
    // The index that fits the open file fd (whose status is st), or false. Where the file grew
    // behind what the index covers and appended is not null, the bytes it grew by are read
    // with the ones checked (false where there are more than mostAppended).
    static bool read(const std::string& indexPath, int fd, const struct stat& st, Loaded& out,
                     std::string* appended = nullptr);
    // The summary of the index that fits the open file fd (status st) as it stands, or as it
    // grew behind the last message the index covers; covered: the file's size the summary
    // counts; appended as read() takes it. False otherwise.
    static bool readSummary(const std::string& indexPath, int fd, const struct stat& st, Summary& out,
                            uint64_t& covered, std::string* appended = nullptr);
    // The highest UID a sound index holds, whichever file it was written for; 0 when none.
    static int64_t lastIndexedUID(const std::string& indexPath);
    // Writes the records of the file fd (status st) over the index in place, summarized with
    // firstRecent (the info's first Recent UID, -1: none); a torn or lost index only costs a
    // parse. False when it could not be written.
    static bool write(const std::string& indexPath, int fd, const struct stat& st,
                      const std::vector<messageElement>& records,
                      const std::unordered_map<int32_t, std::vector<uint32_t>>& quotes,
                      int64_t firstRecent);
};

// VMailboxBSD: the text mailbox, all messages in one file, each after a "From " separator line
// that carries its flags, UID and date, each followed by an empty line. Flag changes wait in
// memory and are written in place; removal moves the messages behind the first removed one
// down, through a journal that the next open completes after a stop. An index beside the file
// keeps what a parse learnt, and its summary the counts that an open of the unchanged file
// reports before any message is read.
// Appends past the committed size that a crash left behind are cut off at the next parse.
// Body lines matching ">*From " are stored with one more ">" and read back without it, so
// messages and their sizes are the bytes delivered.
// Runs under the "mailbox" lock (exclusive for changes; a removal lets readers in while it
// writes its journal and copies it into place); "big Unix Mailbox Buffer" bounds big reads
// to one at a time.
// Errors: BSDMessageNotFoundError, VeryLongLineError, LastLineWithoutEOLError,
// LongTextLineError, the operating system's errors.
#pragma once

// system
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

// foundation
#include "foundation/ZTLock.h"

// this folder
#include "accounts/VMailboxClass.h"
#include "accounts/VMailboxLocal.h"

// A position in a text mailbox file in five bytes: an open mailbox holds one record per
// message, and eight bytes less each keeps a big one small. Files are held to maximumFileSize,
// half of what a position holds, so that rewriting separators never overflows one.
class VMailboxFilePosition {
public:
    static constexpr uint64_t maximumFileSize = uint64_t(1) << 39;
    constexpr VMailboxFilePosition() = default;
    VMailboxFilePosition(uint64_t v) { *this = v; }
    VMailboxFilePosition& operator=(uint64_t v)
    {
        for (int i = 0; i < 5; i++) bytes[i] = (uint8_t)(v >> (8 * i));
        return *this;
    }
    operator uint64_t() const
    {
        uint64_t v = 0;
        for (int i = 4; i >= 0; i--) v = v << 8 | bytes[i];
        return v;
    }
    VMailboxFilePosition& operator+=(uint64_t d) { return *this = uint64_t(*this) + d; }
    VMailboxFilePosition& operator-=(uint64_t d) { return *this = uint64_t(*this) - d; }

private:
    uint8_t bytes[5] = {};
};

struct messageElement {
    VMailboxMessageID uid;
    uint32_t lines = 0;
    uint32_t date = 0;
    messageFlags flags;
    uint8_t kind = 0;  // separator: 0 damaged or foreign, 1 and 2 our two layouts
    uint8_t mark = 0;  // 1 flags changed in memory only, 2 to be removed
    VMailboxFilePosition bodyStart;
    VMailboxFilePosition end;
    // Some lines were stored with a ">" that reading removes: the mailbox's quotes hold where.
    bool quoted = false;
};
static_assert(sizeof(messageElement) == 28);

class VMailboxBSD : public VMailboxLocal {
public:
    static const ZTConstantString ID;
    static const ZTConstantString BSDMessageNotFoundError;
    static const ZTConstantString VeryLongLineError;
    static const ZTConstantString LastLineWithoutEOLError;
    static const ZTConstantString LongTextLineError;

    VMailboxBSD(VMailboxOwner* owner, const char* name, const char* path, ZTError& error,
                const char* lockMode);
    ~VMailboxBSD() override;
    const ZTString* classID() const override;

    bool parse() override;
    void update() override;
    mailboxView* createPhysicalView() override;
    // Unparsed: from the index's summary where it covers the file as it stands and the info
    // says what a parse would leave as it is.
    bool summarize(const VMailboxMessageID* recentFrom, VMailboxSummary& out) override;
    bool quickCheckMailboxInfo(int messages, uint64_t size, int nextUID) override;
    bool beginDeferredAppends() override;
    [[nodiscard]] ZTError endDeferredAppends() override;
    bool getPhysicalMessageView(VMailboxMessageID uid, messageView* out) override;
    uint64_t getPhysicalMessageSize(VMailboxMessageID uid, bool crlf) override;
    [[nodiscard]] ZTError readPhysicalMessage(unsigned bufferPosition, ZBMutableData& buffer,
                                              VMailboxMessageID uid, uint64_t offset,
                                              unsigned length) override;
    [[nodiscard]] ZTError physicallyRemoveMarkedMessages(mailboxView* view) override;
    int storeMessageFlags(VMailboxMessageID uid, messageFlags* flags, flagsOperation op) override;
    [[nodiscard]] ZTError appendLocalMessage(const ZTReadableSource* text, const char* returnPath,
                                             const ZBData* headers, messageView* entry) override;

    // The 8-byte flag field and the layout-2 separator line (with its LF).
    static void putFlagField(messageFlags flags, char* out);
    static messageFlags readFlagField(const char* field);
    // Only the flags the field holds: the Recent and marked bits live elsewhere, and no other
    // bit names a flag.
    static messageFlags fieldFlags(messageFlags flags);
    static std::string separatorLine(const char* returnPath, VMailboxMessageID uid,
                                     messageFlags flags, uint32_t date);
    // Reads one separator line (without LF) into the record's UID, flags, date and kind.
    static void readSeparator(const char* line, size_t length, messageElement& record);

    int messageCount() const { return (int)records.size(); }
    // The journal of a removal in progress beside the mailbox file.
    static std::string journalPathFor(const std::string& mailboxPath);
    // The copy a rewrite fills before it renames it over the file.
    static std::string rewritePathFor(const std::string& mailboxPath);

    // Writes all n bytes at the offset; syncs the folder that holds path (its entries).
    [[nodiscard]] static ZTError writeFully(int fd, uint64_t at, const char* bytes, size_t n);
    [[nodiscard]] static ZTError syncFolderOf(const std::string& path);

    // Whether a body line must be stored with one more ">" (it matches ">*From ").
    static bool needsQuote(const char* line, size_t length);
    // Whether a line is a separator: the file's first, or one beginning with "From " after an
    // empty line.
    static bool startsMessage(const char* line, size_t length, bool first, bool afterEmptyLine)
    {
        return first || (afterEmptyLine && length >= 5 && memcmp(line, "From ", 5) == 0);
    }

    // The separators (UID, flags, date) of the bytes appended behind the last indexed UID:
    // false where a parse would not simply add those messages as they are (a foreign or
    // damaged separator, a UID not above the one before, a line too long or without its line
    // feed).
    static bool readAppended(const std::string& bytes, int32_t lastUID, std::vector<messageElement>& out);

    // What the index's summary and the separators delivered behind it count for the file at
    // path, open as fd (status st), with the first Recent UID recentFrom (-1: none): false
    // where the index does not cover the file or that UID would take reading its records.
    struct IndexedCounts {
        size_t messages = 0, unseen = 0, firstUnseen = 0, recent = 0, appended = 0;
        int64_t lastUID = 0;
    };
    static bool countIndexed(const std::string& path, int fd, const struct stat& st, int64_t recentFrom,
                             IndexedCounts& out);

private:
    messageElement* findRecord(VMailboxMessageID uid);
    // Whether the file still holds the record's separator trailer where the record says.
    bool separatorAt(const messageElement& r) const;
    // The record of a message readers may read (null: absent, not parsed, or being removed).
    messageElement* findReadableRecord(VMailboxMessageID uid);
    [[nodiscard]] ZTError lockFile();
    [[nodiscard]] ZTError clean();
    [[nodiscard]] ZTError rewriteFile();
    // Removes the messages marked 2 by moving those behind them down (VMailboxBSDExpunge.cpp).
    [[nodiscard]] ZTError removeInPlace();
    // What a removal from record first on keeps, in file order; an error where the file no
    // longer holds what the records say.
    struct KeptSpan {
        uint64_t from, to;
        size_t record;  // SIZE_MAX: bytes no record holds
    };
    [[nodiscard]] ZTError keptSpans(size_t first, uint64_t oldSize, std::vector<KeptSpan>& spans);
    // Finishes a removal that a stop interrupted, from its journal; at every open.
    [[nodiscard]] ZTError completeRemoval();
    [[nodiscard]] ZTError writeAll(uint64_t at, const char* bytes, size_t n);

    uint64_t fileSize() const;
    void commitSize(uint64_t size);
    // The info record as the parse left it, on disk at once.
    void writeCounterNow();
    // The file's bytes synced, then the committed size at once; the info may be written ahead
    // of the sync and made live after it. On error nothing is committed.
    [[nodiscard]] ZTError syncAndCommitSize(uint64_t size);
    // Leaves what the parse learnt beside the file, unless the index already says it.
    void writeIndex();
    // Before the first append to an empty file nothing has read: its records (none) are
    // kept from there, so that the close indexes what was appended.
    void takeEmptyFile();

    int fd = -1;
    const char* externalLock = nullptr;
    std::vector<messageElement> records;
    // Where message i's part of the file begins: just after the end of the one before it.
    uint64_t segmentStart(size_t i) const { return i == 0 ? uint64_t(0) : records[i - 1].end + 1; }
    // For each message with quoted lines (by UID): the offsets from its body start of the ">"
    // that reading removes, ascending.
    std::unordered_map<int32_t, std::vector<uint32_t>> quotes;
    // The number of ">" that reading removes from the message.
    uint32_t quotedIn(const messageElement& r) const;
    bool parsed = false;
    bool dirty = false;
    // The records say what the file's separators say (no UID given in memory only), and the
    // file's size and time when the index last matched it (0: no index known).
    bool indexable = false;
    // The index beside the file was emptied because the records could not be written into it.
    bool indexEmptied = false;
    // A removal's journal this object failed to complete (the open completes any other).
    bool journalLeft = false;
    // The parse recorded a committed size the info on disk lacked, without writing it: the
    // first append writes it before its bytes, so a stop in that append is still cut.
    bool committedUnsaved = false;
    // While a removal copies the messages behind the first removed one into place, readers
    // let in beside it read them from its journal: where each of those records' stored bytes
    // start there (none: removed). Set and cleared while no reader is in.
    struct MoveInProgress {
        int journal = -1;
        size_t first = 0;
        std::vector<uint64_t> journalAt;
    };
    const MoveInProgress* moving = nullptr;
    uint64_t indexedSize = 0;
    int64_t indexedSeconds = 0, indexedNanoseconds = 0;
    // The first Recent UID the index's summary counted for (-1: none).
    int64_t indexedRecentFrom = -1;
    // Appends not yet synced (between beginDeferredAppends and its end): where they started,
    // the records before them, and what they added to the counts.
    struct {
        bool active = false;
        bool parsed = false;
        uint64_t start = 0;
        uint64_t end = 0;
        size_t records = 0;
        int messages = 0;
        uint64_t bytes = 0;
    } deferred;
};

class VMailboxBSDClass : public VMailboxLocalClass {
public:
    static const ZTConstantString ID;
    VMailboxBSDClass();
    ~VMailboxBSDClass() override;
    const ZTString* classID() const override;
    VMailboxLocal* openMailbox(VMailboxOwner* account, const char* name, const char* path,
                               ZTError& error, const char* lockMode) override;
    // The index beside the file follows it.
    [[nodiscard]] ZTError renameMailboxFile(const char* from, const char* to) override;
    [[nodiscard]] ZTError removeMailboxFile(const char* path, uint64_t* removedSize) override;

    static ZTLock* bigBufferLock;
};

// VMailboxDir: the directory mailbox, one file per message in the mailbox's folder, the file
// name carrying UID, flags, date and line count, so that listing reads no message. Flag changes
// rename the file; removal deletes it; another delivery of the same queued message is a hard
// link to the first copy. Changes run under the "mailbox" lock; the class-wide table of
// remembered files under "Dir Box remembered Files". An append writes and syncs its text into
// a temporary file of its own before taking the lock, and renames it into place under it.
// Errors: DirMessageNotFoundError, MailboxDirectoryNotFoundError, NotADirectoryError, the
// operating system's errors.
#pragma once

// system
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <vector>

// foundation
#include "foundation/ZTLock.h"

// this folder
#include "accounts/VMailboxClass.h"
#include "accounts/VMailboxLocal.h"

struct dirElement {
    VMailboxMessageID uid;
    uint32_t lines = 0;
    messageFlags flags;
    uint64_t size = 0;
    uint32_t date = 0;

    bool parseFileName(const char* name);
    std::string fileName() const;
};

class VMailboxDir : public VMailboxLocal {
public:
    static const ZTConstantString ID;
    static const ZTConstantString DirMessageNotFoundError;
    static const ZTConstantString MailboxDirectoryNotFoundError;
    static const ZTConstantString NotADirectoryError;

    VMailboxDir(VMailboxOwner* owner, const char* name, const char* path, ZTError& error);
    ~VMailboxDir() override;
    const ZTString* classID() const override;

    bool parse() override;
    // At the last close: the index follows the mailbox's own changes.
    void update() override;
    mailboxView* createPhysicalView() override;
    bool quickCheckMailboxInfo(int, uint64_t, int) override { return true; }
    bool getPhysicalMessageView(VMailboxMessageID uid, messageView* out) override;
    uint64_t getPhysicalMessageSize(VMailboxMessageID uid, bool crlf) override;
    [[nodiscard]] ZTError readPhysicalMessage(unsigned bufferPosition, ZBMutableData& buffer,
                                              VMailboxMessageID uid, uint64_t offset,
                                              unsigned length) override;
    [[nodiscard]] ZTError physicallyRemoveMarkedMessages(mailboxView* view) override;
    int storeMessageFlags(VMailboxMessageID uid, messageFlags* flags, flagsOperation op) override;
    [[nodiscard]] ZTError appendLocalMessage(const ZTReadableSource* text, const char* returnPath,
                                             const ZBData* headers, messageView* entry) override;
    std::unique_ptr<VMailboxPreparedAppend> prepareMessage(const ZTReadableSource* text,
                                                           const ZBData* headers,
                                                           uint64_t linkKey,
                                                           ZTError& error) override;
    // A run's UIDs are written to disk in one info write before its first file is renamed
    // into place, and its counts in one after the last.
    void beginAppendRun(size_t count) override;
    void endAppendRun() override;
    // Whether a name in a mailbox folder is a temporary file some other process left behind
    // (this process's own may be in use by an append).
    static bool isLeftOverTemporary(const char* name);
    // Whether a name is any process's temporary file.
    static bool isTemporary(const char* name);

    std::string pathOf(const dirElement& record) const { return path + "/" + record.fileName(); }

private:
    class PreparedAppend;
    // Headers and text into a new temporary file, synced; its path, size and line count.
    [[nodiscard]] ZTError writeTemporary(const ZTReadableSource* text, const ZBData* headers,
                                         std::string& temporary, uint64_t& size,
                                         uint32_t& lines);
    dirElement* findRecord(VMailboxMessageID uid);
    // The folder read whole (false: the records are of no use); settled tells whether nothing
    // changed it while it was read and no change of its own was made, renumbered whether a
    // duplicate UID took a fresh one.
    bool readFolder(uint64_t& total, bool& settled, bool& renumbered);
    // Whether the folder's message files are those of the records.
    bool recordsMatchFolder() const;
    void writeIndex(const struct stat& st);
    [[nodiscard]] ZTError renameMessage(const dirElement& from, const dirElement& to);

    std::vector<dirElement> records;
    bool parsed = false;
    // The folder's status the index on disk describes (device 0: none known).
    struct stat indexed = {};
    // A message file was found rewritten in place: the records' sizes are not to be indexed.
    // Set by readers, which may run side by side.
    std::atomic<bool> rewrittenFile{false};
};

class VMailboxDirClass : public VMailboxLocalClass {
public:
    static const ZTConstantString ID;
    VMailboxDirClass();
    ~VMailboxDirClass() override;
    const ZTString* classID() const override;

    uint64_t calculateMailboxFileSize(const char* path) override;
    [[nodiscard]] ZTError createMailboxFile(const char* path) override;
    [[nodiscard]] ZTError removeMailboxFile(const char* path, uint64_t* removedSize) override;
    [[nodiscard]] ZTError renameMailboxFile(const char* from, const char* to) override;
    VMailboxLocal* openMailbox(VMailboxOwner* account, const char* name, const char* path,
                               ZTError& error, const char* lockMode) override;

    // The last files written for queued messages, so later copies can be hard links.
    // The file's identity tells it from a later message's file given the same name (its
    // mailbox renamed or removed, and a new one made in its place).
    struct remembered {
        uint64_t queueNumber;
        uint32_t lines;
        std::string path;
        uint64_t size;
        dev_t device = 0;
        ino_t inode = 0;
    };
    static bool findRemembered(uint64_t queueNumber, remembered& out);
    static void remember(const remembered& entry);
    static void forget(const std::string& path);
    // Every remembered file inside a folder that is going: a new file under one of those names
    // may be given the inode a removed one had.
    static void forgetUnder(const std::string& folder);
    static void renamed(const std::string& from, const std::string& to);

    static ZTLock* rememberedFilesLock;
};

// Text mailboxes: opening and locking, separators, parse, reads and flag marks.

// system
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

// foundation
#include "foundation/ZTUnixError.h"

// mailformats
#include "mailformats/MailDates.h"

// this folder
#include "accounts/VMailboxBSD.h"
#include "accounts/VMailboxBSDIndex.h"

constinit const ZTConstantString VMailboxBSD::ID{"VMailboxBSD"};
constinit const ZTConstantString VMailboxBSDClass::ID{"VMailboxBSDClass"};
constinit const ZTConstantString VMailboxBSD::BSDMessageNotFoundError{
    "BSD Mailbox message not found"};
constinit const ZTConstantString VMailboxBSD::VeryLongLineError{"mailbox has a very long line"};
constinit const ZTConstantString VMailboxBSD::LastLineWithoutEOLError{
    "last mailbox line is not ended with EOL"};
constinit const ZTConstantString VMailboxBSD::LongTextLineError{
    "message contains an extremely long text line"};
ZTLock* VMailboxBSDClass::bigBufferLock = nullptr;

namespace {
constexpr size_t trailerLength = 48;
const char* const flagLetters = "SAFDP";
const unsigned flagBits[5] = {flagSeen, flagAnswered, flagFlagged, flagDraft, flagDeleted};

int twoDigits(const char* p)
{
    int hi = p[0] == ' ' ? 0 : p[0] - '0', lo = p[1] - '0';
    return hi >= 0 && hi <= 9 && lo >= 0 && lo <= 9 ? hi * 10 + lo : -1;
}

// "Www Mmm DD HH:MM:SS YYYY" in GMT; 0 when it does not read. The separator is not
// NUL-terminated, so no scanf here.
uint32_t readUUCPDate(const char* p)
{
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    int month = -1;
    for (int m = 0; m < 12; m++)
        if (memcmp(months + 3 * m, p + 4, 3) == 0) month = m;
    int day = twoDigits(p + 8), hour = twoDigits(p + 11), minute = twoDigits(p + 14),
        second = twoDigits(p + 17), century = twoDigits(p + 20), year2 = twoDigits(p + 22);
    if (month < 0 || day < 1 || hour < 0 || minute < 0 || second < 0 || century < 0 ||
        year2 < 0 || p[10] != ' ' || p[13] != ':' || p[16] != ':' || p[19] != ' ')
        return 0;
    // Days from the civil date (proleptic Gregorian).
    int64_t y = century * 100 + year2 - (month < 2);
    int64_t era = y / 400, yoe = y - era * 400;
    int64_t mp = (month + 10) % 12, doy = (153 * mp + 2) / 5 + day - 1;
    int64_t days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
    int64_t v = days * 86400 + hour * 3600 + minute * 60 + second;
    return v > 0 && v <= 0xffffffffLL ? (uint32_t)v : 0;
}

bool allDigits(const char* p, size_t n, int64_t& value)
{
    value = 0;
    size_t digits = 0;
    for (size_t i = 0; i < n; i++) {
        if (p[i] == ' ' && digits == 0) continue;
        if (p[i] < '0' || p[i] > '9') return false;
        value = value * 10 + (p[i] - '0');
        digits++;
    }
    return digits > 0 && value <= 0x7fffffff;
}
}  // namespace

VMailboxBSDClass::VMailboxBSDClass() : VMailboxLocalClass("TextMailbox", "mbox")
{
    bigBufferLock = new ZTLock("big Unix Mailbox Buffer");
}

VMailboxBSDClass::~VMailboxBSDClass()
{
    if (bigBufferLock != nullptr) bigBufferLock->release();
    bigBufferLock = nullptr;
}

const ZTString* VMailboxBSDClass::classID() const { return &ID; }

VMailboxLocal* VMailboxBSDClass::openMailbox(VMailboxOwner* account, const char* name,
                                             const char* path, ZTError& error,
                                             const char* lockMode)
{
    error = nullptr;
    ZBRef<VMailboxBSD> box = ZBRef<VMailboxBSD>::adopt(new VMailboxBSD(account, name, path, error, lockMode));
    return error == nullptr ? box.pass() : nullptr;
}

ZTError VMailboxBSDClass::renameMailboxFile(const char* from, const char* to)
{
    // An interrupted removal's journal, which the next open finishes, is beside the file under
    // either name from before the file moves until after: a stop in between must not part them.
    // The journal names its file, so the copy beside the name without it is dropped unused.
    const std::string oldJournal = VMailboxBSD::journalPathFor(from);
    const std::string newJournal = VMailboxBSD::journalPathFor(to);
    // One beside the new name, which has no file yet, is what such a stop left: it could
    // name this very file if it moved here and back.
    (void)unlink(newJournal.c_str());
    bool linked = ::link(oldJournal.c_str(), newJournal.c_str()) == 0;
    if (ZTError error = VMailboxLocalClass::renameMailboxFile(from, to)) {
        if (linked) (void)unlink(newJournal.c_str());
        return error;
    }
    // A left-behind index would only be ignored; it goes along so that nothing is left over.
    (void)rename(VMailboxBSDIndex::pathFor(from).c_str(), VMailboxBSDIndex::pathFor(to).c_str());
    // Where no link can be made the journal moves after the file, as the last step.
    if (linked) (void)unlink(oldJournal.c_str());
    else (void)rename(oldJournal.c_str(), newJournal.c_str());
    (void)unlink(VMailboxBSD::rewritePathFor(from).c_str());
    return nullptr;
}

ZTError VMailboxBSDClass::removeMailboxFile(const char* path, uint64_t* removedSize)
{
    ZT_TRY(VMailboxLocalClass::removeMailboxFile(path, removedSize));
    (void)unlink(VMailboxBSDIndex::pathFor(path).c_str());
    (void)unlink(VMailboxBSD::journalPathFor(path).c_str());
    // A copy a kill left mid-rewrite is otherwise reused only by a next rewrite of this file.
    (void)unlink(VMailboxBSD::rewritePathFor(path).c_str());
    return nullptr;
}

VMailboxBSD::VMailboxBSD(VMailboxOwner* account, const char* name, const char* filePath,
                         ZTError& error, const char* lockMode)
    : VMailboxLocal(account, name, filePath)
{
    // Separators carry the UIDs; an uncommitted append is cut at the next parse, and under an
    // outside lock the parse raises the counter past every stored UID.
    uidCounterWrittenWithAppend = true;
    error = nullptr;
    fd = open(filePath, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        error = ZTUnixError(errno);
        log(1, "failed to open the text mailbox file. %X", error);
        return;
    }
    if (lockMode != nullptr && (strcmp(lockMode, "FileLevel") == 0 ||
                                strcmp(lockMode, "RangeLevel") == 0)) {
        externalLock = lockMode[0] == 'F' ? "FileLevel" : "RangeLevel";
        error = lockFile();
        if (error != nullptr) {
            log(3, "Failed to lock. %X", error);
            ::close(fd);
            fd = -1;
            externalLock = nullptr;
            return;
        }
    }
    // A removal a stop interrupted is finished before anything reads or writes the file.
    error = completeRemoval();
    if (error != nullptr) {
        log(0, "failed to complete an interrupted removal. %X", error);
        ::close(fd);
        fd = -1;
        return;
    }
    log(4, "text mailbox opened");
}

VMailboxBSD::~VMailboxBSD()
{
    if (fd >= 0) ::close(fd);  // closing drops both kinds of lock
    log(4, "text mailbox closed");
}

const ZTString* VMailboxBSD::classID() const { return &ID; }

ZTError VMailboxBSD::lockFile()
{
    if (externalLock == nullptr) return nullptr;
    if (externalLock[0] == 'F') return flock(fd, LOCK_EX | LOCK_NB) == 0 ? nullptr : ZTUnixError(errno);
    struct flock range = {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    return fcntl(fd, F_SETLK, &range) == 0 ? nullptr : ZTUnixError(errno);
}

uint64_t VMailboxBSD::fileSize() const
{
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 ? (uint64_t)st.st_size : 0;
}

void VMailboxBSD::putFlagField(messageFlags flags, char* out)
{
    memset(out, '_', 8);
    for (int i = 0; i < 5; i++)
        if (flags.get(flagBits[i])) out[i] = flagLetters[i];
}

messageFlags VMailboxBSD::readFlagField(const char* field)
{
    messageFlags flags;
    for (int i = 0; i < 5; i++)
        if (field[i] == flagLetters[i]) flags.set(flagBits[i]);
    return flags;
}

messageFlags VMailboxBSD::fieldFlags(messageFlags flags)
{
    char field[8];
    putFlagField(flags, field);
    return readFlagField(field);
}

std::string VMailboxBSD::separatorLine(const char* returnPath, VMailboxMessageID uid,
                                       messageFlags flags, uint32_t date)
{
    char trailer[trailerLength + 2];
    trailer[0] = '(';
    putFlagField(flags, trailer + 1);
    snprintf(trailer + 9, sizeof trailer - 9, "-%012d) ", uid.numericValue());
    char* end = PutUUCPDateInBuffer(date, trailer + 24, trailer + sizeof trailer);
    *end = 0;
    std::string line = "From ";
    // The trailer is read at its fixed place from the end, whatever the path holds; the path
    // is written as one word without parentheses or line ends, so that no reader of the
    // format (one that splits at blanks or takes the first "(") finds another trailer in it.
    size_t start = line.size();
    line += returnPath != nullptr && *returnPath != 0 ? returnPath : "<>";
    for (size_t i = start; i < line.size(); i++) {
        unsigned char c = (unsigned char)line[i];
        if (c <= ' ' || c == 0x7f || c == '(' || c == ')') line[i] = '_';
    }
    line += trailer;
    line += '\n';
    return line;
}

bool VMailboxBSD::needsQuote(const char* line, size_t length)
{
    size_t i = 0;
    while (i < length && line[i] == '>') i++;
    return length - i >= 5 && memcmp(line + i, "From ", 5) == 0;
}

namespace {

// Another writer's separator ends in the date it took the message on: that is the message's
// internal date, kept when the separator is written anew as ours.
void readForeignDate(const char* line, size_t length, messageElement& record)
{
    if (length > 0 && line[length - 1] == '\r') length--;
    if (length >= 5 + 24) record.date = readUUCPDate(line + length - 24);
}

}  // namespace

void VMailboxBSD::readSeparator(const char* line, size_t length, messageElement& record)
{
    record.kind = 0;
    if (length < 5 + trailerLength) return readForeignDate(line, length, record);
    // Both layouts sit in the last 48 bytes: a "(" or ")" in the return path before them
    // changes nothing.
    const char* t = line + length - trailerLength;
    int64_t uid;
    if (t[0] == '(' && t[22] == ')' && t[23] == ' ' && t[9] == '-' && allDigits(t + 10, 12, uid)) {
        record.kind = 2;
        record.flags = readFlagField(t + 1);
        record.date = readUUCPDate(t + 24);
    } else if (t[0] == ' ' && t[25] == ';' && t[26] == ' ' && t[35] == ' ' &&
               allDigits(t + 36, 12, uid)) {
        record.kind = 1;
        record.flags = readFlagField(t + 27);
        record.date = readUUCPDate(t + 1);
    } else {
        return readForeignDate(line, length, record);
    }
    record.uid = VMailboxMessageID((int32_t)uid);
}

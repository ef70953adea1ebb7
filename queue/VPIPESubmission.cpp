// A submission file into a queued message.

// system
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

// foundation
#include "foundation/ZTFileManager.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTUnixError.h"

// mailformats
#include "mailformats/AddressPhrases.h"
#include "mailformats/RFC822Headers.h"
#include "mailformats/VRFCReader.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VModule.h"

// this folder
#include "queue/Envelope.h"
#include "queue/VPIPESubmission.h"
#include "queue/VTempFile.h"

namespace {

constinit const ZTConstantString SubmissionReadError{"failed to read the submission file"};

struct IgnoreList {
    const std::vector<std::string>* names;
    bool containsCString(const char* address) const
    {
        for (const std::string& name : *names)
            if (ZTEqualStringsNoCase(name.c_str(), address)) return true;
        return false;
    }
};

template <typename... A>
void Log(int level, const char* format, const A&... values)
{
    if (VModule* module = VModule::findModuleByName("PIPE")) module->log(level, format, values...);
}

}  // namespace

ZTError VPIPESubmission::RFCInputFunc(void* context, const char** bytes, unsigned int* count,
                               unsigned int** index)
{
    auto* self = static_cast<VPIPESubmission*>(context);
    ssize_t n;
    do n = ::read(self->fd, self->buffer, sizeof self->buffer);
    while (n < 0 && errno == EINTR);
    if (n < 0) return &SubmissionReadError;
    self->bufferCount = unsigned(n);
    self->readIndex = 0;
    *bytes = self->buffer;
    *count = self->bufferCount;
    *index = &self->readIndex;
    return nullptr;
}

ZTError VPIPESubmission::headerField(const char* bytes, unsigned int count)
{
    std::string field(bytes, count);
    const char* text = field.c_str();
    const char* end = text + field.size();
    addressOptions options;
    const char* probe = text;
    bool keep = !CheckRFCKey(&probe, "Bcc");
    const char* value = text;
    if (CheckRFCKey(&value, "Envelope-To")) {
        envelopeRecipients = true;
        ZTError error = nullptr;
        std::vector<std::string> none;
        IgnoreList list{&none};
        recipients += RFCReader::placeRouteAddresses(&value, end, file, nullptr, &options, &list, &error);
        return error;
    }
    if (CheckRFCKey(&value, "Envelope-Ignore")) {
        const char* cursor = value;
        AddressBuffer local, domain;
        while (cursor != nullptr && cursor < end) {
            const char* next = ParseEmailAddress(cursor, &local, &domain, nullptr, nullptr, true);
            if (next == nullptr) break;
            AddressBuffer composed;
            if (ComposeParsedAddress(&composed, true, domain, local)) ignored.emplace_back(composed);
            cursor = next;
            while (cursor < end && (*cursor == ',' || *cursor == ' ' || *cursor == '\t' || *cursor == '\n')) cursor++;
        }
        return nullptr;
    }
    if (CheckRFCKey(&value, "Envelope-ID")) {
        const char* stop = end;
        while (stop > value && (stop[-1] == '\n' || stop[-1] == '\r')) stop--;
        envelopeID.assign(value, size_t(stop - value));
        haveEnvelopeID = true;
        return nullptr;
    }
    if (!returnPathWritten && CheckRFCKey(&value, "Return-Path")) {
        returnPathWritten = RFCReader::placeReturnPathLine(value, end, file);
        return nullptr;
    }
    bool isTo = CheckRFCKey(&value, "To") || CheckRFCKey(&value, "Cc") || CheckRFCKey(&value, "Bcc");
    const char* addresses = value;
    if (!envelopeRecipients && isTo) {
        ZTError error = nullptr;
        IgnoreList list{&ignored};
        recipients += RFCReader::placeRouteAddresses(&value, end, file, nullptr, &options, &list, &error);
        if (error != nullptr) return error;
    }
    const bool sender = !isTo && CheckRFCKey(&addresses, "Sender");
    const bool author = sender || (!isTo && CheckRFCKey(&addresses, "From"));
    // The message leaves with whole addresses: a reader's reply to a bare "bob" would go to
    // the reader's own domain.
    if (keep && (isTo || author || CheckRFCKey(&addresses, "Reply-To"))) {
        AddressBuffer mainDomain;
        GetClusterZoneInfo(&mainDomain);
        // Only the addresses get the domain: names, comments and further addresses stay.
        const std::string_view written(addresses, size_t(end - addresses));
        std::string qualified = QualifyAddresses(written, mainDomain);
        if (qualified != written) {
            keep = false;
            header.append(text, size_t(addresses - text));
            header += qualified;
        }
        if (author) {
            // The first address: of a group, its first member rather than its label.
            AddressBuffer local, domain;
            const bool group = ReadAddressGroupLabel(qualified.c_str(), &local) != nullptr;
            if (ParseEmailAddress(qualified.c_str(), &local, &domain, nullptr, nullptr, group) != nullptr &&
                (sender || candidate.empty()))
                candidate = std::string(local) + "@" + (domain[0] != 0 ? domain : mainDomain);
        }
    }
    if (keep) header.append(bytes, count);
    return nullptr;
}

ZTError VPIPESubmission::completeEnvelope()
{
    headerPending = false;
    if (!returnPathWritten) {
        std::string path = candidate.empty() ? "<>" : "<" + candidate + ">";
        if (!RFCReader::placeReturnPathLine(path.c_str(), path.c_str() + path.size(), file)) {
            static const char empty[] = "<>";
            (void)RFCReader::placeReturnPathLine(empty, empty + 2, file);
        }
    }
    // Only the server's own user (or root) may speak as a trusted, authenticated sender.
    ZT_TRY(file->writeEnvelopeOptions(trusted ? 'L' : 0, nullptr,
                                      haveEnvelopeID ? envelopeID.c_str() : nullptr));
    ZT_TRY(file->writeReceivedBy(nullptr, nullptr, nullptr, "PIPE", nullptr, nullptr));
    ZTError error = file->writeBuffer(header.data(), unsigned(header.size()));
    header.clear();
    return error;
}

ZTError VPIPESubmission::RFCOutputFunc(void* context, const char* bytes, unsigned int count, bool isHeader)
{
    auto* self = static_cast<VPIPESubmission*>(context);
    if (isHeader && self->headerPending) return self->headerField(bytes, count);
    if (self->headerPending) ZT_TRY(self->completeEnvelope());
    return self->file->writeBuffer(bytes, count);
}

namespace {

bool SameContent(const struct stat& a, const struct stat& b)
{
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// A file written in place rather than renamed in may still be growing: one changed in the
// last seconds is left alone. A time in the future (a clock set back) does not hold it up.
bool RecentlyChanged(const struct stat& st)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    double age = double(now.tv_sec - st.st_mtim.tv_sec) + double(now.tv_nsec - st.st_mtim.tv_nsec) / 1e9;
    return age >= 0 && age < VPIPESubmission::settleSeconds;
}

constexpr char claimExtension[] = ".taking";

// "N<extension>" beside the submission file, N the number of its queue file.
std::string NumberedPath(const char* path, unsigned int number, const char* extension)
{
    std::string folder(path);
    folder.resize(folder.rfind('/') + 1);
    return folder + std::to_string(number) + extension;
}

std::string ClaimPath(const char* path, unsigned int number) { return NumberedPath(path, number, claimExtension); }

// A claim goes back under its own name, or, when a file of that name has come since (a
// program that drops under one name), under its queue number; a link never overwrites. Left
// as a claim, it would be removed at the next start as the message queued under N. The path
// it waits under, or empty when it could not go back (set aside as N.bad, or left as the claim).
std::string ReturnClaim(const std::string& claim, const char* path, unsigned int number)
{
    std::string again(path);
    if (::link(claim.c_str(), path) != 0) {
        again = NumberedPath(path, number, ".sub");
        if (::link(claim.c_str(), again.c_str()) != 0) {
            int failure = errno;
            std::string kept = NumberedPath(path, number, ".bad");
            if (ZTFileManager::moveFileNoReplace(claim.c_str(), kept.c_str()) != nullptr) kept = claim;
            Log(1, "{%s} could not be put back (%s): kept as {%s}", claim.c_str(), std::strerror(failure),
                kept.c_str());
            return std::string();
        }
    }
    (void)::unlink(claim.c_str());
    return again;
}

// A claim that turned out to hold a newer file goes back to be taken on its own.
void PutBack(const std::string& claim, const char* path, unsigned int number)
{
    std::string again = ReturnClaim(claim, path, number);
    if (!again.empty()) Log(2, "{%s} was replaced while it was taken; the new file waits as {%s}", path, again.c_str());
}

// Copies what fd holds into a new file at path, written out; owned tells whether it has the
// owner of the file read, which says whether its sender is trusted. errno tells a failure.
bool CopyOut(int fd, const std::string& path, const struct stat& read, bool& owned)
{
    int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) return false;
    owned = ::fchown(out, read.st_uid, read.st_gid) == 0;
    bool ok = true;
    char buffer[1 << 14];
    for (off_t at = 0; ok;) {
        ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t done = 0; ok && done < n;) {
            ssize_t w = ::write(out, buffer + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            ok = w > 0;
            done += w;
        }
        at += n;
    }
    ok = ok && ::fsync(out) == 0;
    int failure = errno;
    if (::close(out) != 0 && ok) ok = false, failure = errno;
    if (!ok) (void)::unlink(path.c_str());
    errno = failure;
    return ok;
}

// The file read, replaced in the folder since, is written back from its still open descriptor
// when its message failed to enter the queue: that descriptor holds its only copy. Written
// whole under a name the reader skips, then linked in, so that no part of it is ever taken.
void KeepReplaced(int fd, const struct stat& read, const char* path, unsigned int number)
{
    std::string written = NumberedPath(path, number, ".keeping");
    bool owned = false;
    bool ok = CopyOut(fd, written, read, owned);
    int failure = ok && !owned ? EPERM : errno;
    // A copy that cannot carry its sender's owner would be taken as the server's own, trusted.
    for (int attempt = 0; ok && owned && attempt < 100; attempt++) {
        std::string extension = attempt == 0 ? ".sub" : "-" + std::to_string(attempt) + ".sub";
        std::string kept = NumberedPath(path, number, extension.c_str());
        if (::link(written.c_str(), kept.c_str()) == 0) {
            (void)::unlink(written.c_str());
            Log(2, "{%s} was replaced while it was taken and its message not queued: it waits again as {%s}",
                path, kept.c_str());
            return;
        }
        failure = errno;
        if (failure != EEXIST) break;
    }
    if (ok) {
        Log(0, "{%s} was replaced while it was taken and its message not queued: kept as {%s}. %s", path,
            written.c_str(), std::strerror(failure));
        return;
    }
    Log(0, "{%s} was replaced while it was taken, and its message could neither be queued nor kept: it is lost. %s",
        path, std::strerror(failure));
}

}  // namespace

void VPIPESubmission::settleClaims(const std::string& folder)
{
    if (VTempFile::queueFolder() == nullptr) return;
    std::vector<std::string> numbers;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            size_t stem = name.size() - std::min(name.size(), sizeof claimExtension - 1);
            if (stem == 0 || name.compare(stem, std::string::npos, claimExtension) != 0) continue;
            name.resize(stem);
            if (name.find_first_not_of("0123456789") == std::string::npos) numbers.push_back(name);
        }
        closedir(dir);
    }
    for (const std::string& number : numbers) {
        std::string claim = folder + "/" + number + claimExtension;
        auto [inQueue, queued] = VTempFile::queuedAs(number);
        if (inQueue) {
            Log(2, "{%s} was queued as %s before the stop", claim.c_str(), queued.c_str());
            (void)::unlink(claim.c_str());
            continue;
        }
        // Its message never reached the queue: the file is taken again. A link never
        // overwrites a file of that name.
        std::string again = folder + "/" + number + ".sub";
        if (::link(claim.c_str(), again.c_str()) == 0) {
            (void)::unlink(claim.c_str());
            Log(2, "{%s} is taken again as {%s}", claim.c_str(), again.c_str());
        } else {
            Log(1, "{%s} could not be taken again. %s", claim.c_str(), std::strerror(errno));
        }
    }
}

VPIPESubmission::Outcome VPIPESubmission::processFile(const char* path)
{
    VTempFileHolder file = VTempFile::getFresh();
    if (file == nullptr) {
        Log(1, "temp file cannot be created");
        return Outcome::noRoom;
    }
    VPIPESubmission submission(file.get());
    // Without O_NONBLOCK a FIFO would hold the open until a writer came, and with it the
    // reader and the server's stop.
    submission.fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (submission.fd < 0) {
        // A process out of descriptors is no fault of the file: it waits for a later pass.
        int failure = errno;
        Log(1, "{%s} failed to open. %s", path, std::strerror(failure));
        return failure == EMFILE || failure == ENFILE ? Outcome::later : Outcome::bad;
    }
    struct stat st;
    if (fstat(submission.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        Log(1, "{%s} failed to open. not a regular file", path);
        ::close(submission.fd);
        return Outcome::bad;
    }
    if (RecentlyChanged(st)) {
        ::close(submission.fd);
        return Outcome::later;
    }
    (void)fcntl(submission.fd, F_SETFL, fcntl(submission.fd, F_GETFL) & ~O_NONBLOCK);
    submission.trusted = st.st_uid == 0 || st.st_uid == geteuid();
    ZTError error = RFCReader::read(RFCInputFunc, RFCOutputFunc, &submission, false,
                                    int(file->getFileID().numericValue()));
    struct stat after;
    bool changed = fstat(submission.fd, &after) != 0 || !SameContent(st, after);
    // Open until the message is queued: should its name be taken by a newer file meanwhile,
    // the descriptor holds the only copy of what was read.
    struct Descriptor {
        int fd;
        ~Descriptor() { ::close(fd); }
    } held{submission.fd};
    if (changed) {
        Log(3, "{%s} changed while it was read, left for a later pass", path);
        return Outcome::later;
    }
    if (error != nullptr) {
        Log(1, "{%s}: failed to store the temp file. %X", path, error);
        // A queue without room is no fault of the file: it waits for a later pass rather than
        // be set aside as bad and never delivered.
        if (ZTIsOutOfRoom(error)) return Outcome::noRoom;
    } else if (submission.recipients == 0) {
        Log(1, "{%s} message has zero correct recipient addresses", path);
    } else {
        unsigned int number = file->getFileID().numericValue();
        Log(2, "%f received, %d bytes", number, int(file->getFileSize()));
        // Renamed to its claim while the message enters the queue, so that a server killed
        // between the two steps neither loses it nor takes it twice (settleClaims).
        std::string claim = ClaimPath(path, number);
        if (::rename(path, claim.c_str()) != 0) {
            Log(1, "failed to rename {%s}. %s", path, std::strerror(errno));
            return Outcome::bad;
        }
        // A program that drops under one name may have renamed its next file over this one
        // since it was read: the claim then holds that file, which goes back to be taken on
        // its own, while the one read (no longer in the folder) is submitted.
        struct stat claimed;
        if (::lstat(claim.c_str(), &claimed) == 0 && (claimed.st_dev != st.st_dev || claimed.st_ino != st.st_ino)) {
            PutBack(claim, path, number);
            if (ZTError submitError = VTempFile::submit(std::move(file))) {
                Log(1, "%f failed to submit: %X", number, submitError);
                if (!VTempFile::queuedAs(std::to_string(number)).first) KeepReplaced(held.fd, st, path, number);
            }
            return Outcome::later;
        }
        if (ZTError submitError = VTempFile::submit(std::move(file))) {
            Log(1, "%f failed to submit: %X", number, submitError);
            // A queue file made before the failure (its folder not synchronized) is taken at
            // the next start, which drops the claim then: submitted again it would go twice.
            if (VTempFile::queuedAs(std::to_string(number)).first) return Outcome::taken;
            // The next drop under this name may be there now: it is never overwritten, and a
            // file set aside as bad is only ever the one read.
            if (ReturnClaim(claim, path, number) != path) return Outcome::later;
            return ZTIsOutOfRoom(submitError) ? Outcome::noRoom : Outcome::bad;
        }
        if (::unlink(claim.c_str()) != 0) {
            Log(1, "failed to delete {%s}. %s", claim.c_str(), std::strerror(errno));
            (void)::rename(claim.c_str(), path);
            return Outcome::bad;
        }
        return Outcome::taken;
    }
    return Outcome::bad;
}

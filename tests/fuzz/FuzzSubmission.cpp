// Fuzzes the reader of the PIPE module's submission folder: a file a program dropped there
// either becomes one queue file and is deleted, or stays for the caller and leaves no queue
// file behind. A queue file made from it reads back through the queue scan with a bracketed
// return path and at least one waiting recipient, and its header keeps none of the envelope
// fields (Envelope-To, Envelope-Ignore, Envelope-ID) nor a Bcc field.

// system
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

// foundation
#include "foundation/ZBAutoreleasePool.h"

// mailformats
#include "mailformats/RFC822Headers.h"

// queue
#include "queue/VPIPESubmission.h"
#include "queue/VTempFile.h"

// tests
#include "tests/fuzz/QueueFilesRig.h"
#include "tests/fuzz/FuzzCheck.h"

namespace {

// The header lines of the queue file between from and to (continuations joined to nothing).
void checkHeader(VTempFile* file, unsigned int from, unsigned int to)
{
    check(from <= to && to <= file->getFileSize());
    std::string header(to - from, '\0');
    if (!header.empty()) check(file->readViaBuffer(from, header.data(), unsigned(header.size())) == nullptr);
    size_t at = 0;
    while (at < header.size()) {
        size_t end = header.find('\n', at);
        if (end == std::string::npos) end = header.size();
        std::string line = header.substr(at, end - at);
        for (const char* name : {"Envelope-To", "Envelope-Ignore", "Envelope-ID", "Bcc"}) {
            const char* cursor = line.c_str();
            check(!CheckRFCKey(&cursor, name));
        }
        at = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string queue = queuefuzz::StartQueueFiles();
    if (queue.empty() || size > 300000) return 0;
    ZBAutoreleasePool pool;
    std::string path = queuefuzz::Base() + "/dropped.sub";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return 0;
    bool written = ::write(fd, data, size) == ssize_t(size);
    // Dropped a while ago: the reader leaves files that may still be written.
    timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 60, 0}};
    written = ::futimens(fd, times) == 0 && written;
    ::close(fd);
    if (!written) return 0;

    bool taken = VPIPESubmission::processFile(path.c_str()) == VPIPESubmission::Outcome::taken;
    std::vector<std::string> queued = FolderNames(queue, "msg");
    if (!taken) {
        check(queued.empty() && ::access(path.c_str(), F_OK) == 0);
        ::unlink(path.c_str());
        return 0;
    }
    check(queued.size() == 1 && ::access(path.c_str(), F_OK) != 0);
    uint32_t number = uint32_t(std::strtoul(queued[0].c_str(), nullptr, 10));
    {
        ZBRef<VTempFile> file = VTempFile::reloadSubmitted(VMessageID(number));
        check(file != nullptr);
        queuefuzz::ScannedFile scan(file.get());
        check(scan.scanned);
        std::string returnPath = scan.message->getReturnPath();
        check(returnPath.size() >= 2 && returnPath.front() == '<' && returnPath.back() == '>');
        check(scan.message->firstActive != nullptr);
        checkHeader(file.get(), scan.message->getHeaderStart(), scan.message->getHeaderEnd());
    }
    queuefuzz::RemoveSubmitted(queue);
    return 0;
}

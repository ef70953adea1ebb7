// Fuzzes the posting copier: the first byte picks the rules (feed or digest, a header and a
// trailer, To and Cc kept, prefix order, a plain digest), the rest is the posting. Whatever
// the posting (headers, MIME structures, base64 bodies with trailers), the copy the queue file
// receives parses as MIME and holds the posting's body: all of it, the parts of a
// multipart/mixed posting, or a base64 body up to its padding.

// system
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <filesystem>

#include <unistd.h>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZTData.h"
#include "foundation/ZTReadableSource.h"
#include "foundation/ZTString.h"
#include "foundation/ZTThread.h"

// mailformats
#include "mailformats/VMIME.h"

// kernel
#include "kernel/Server.h"

// queue
#include "queue/VTempFile.h"

// lists
#include "lists/VPostingCopier.h"

namespace {

std::string baseFolder;

void stopService()
{
    VTempFile::stopCreating();
    std::error_code ignored;
    std::filesystem::remove_all(baseFolder, ignored);
}

// One queue-file service for the whole run, on a folder of its own removed at exit.
bool startService()
{
    ZTThread::init();
    ZBAutoreleasePool pool;
    baseFolder = (std::filesystem::temp_directory_path() / ("pelum-fuzz-copier-" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(baseFolder);
    BaseDirectoryName =
        ZBRef<ZTString>::adopt(new ZTString(baseFolder.c_str(), ZTObject::plainObject));
    if (!VTempFile::startCreating()) return false;
    std::atexit(stopService);
    return true;
}

struct TreeDeleter {
    void operator()(MIMEBodyElem* tree) const { delete tree; }
};

std::size_t headerEnd(const std::string& text)
{
    if (!text.empty() && text[0] == '\n') return 0;
    for (std::size_t lf = text.find('\n'); lf != std::string::npos; lf = text.find('\n', lf + 1)) {
        if (lf + 1 < text.size() && text[lf + 1] == '\n') return lf + 1;
        if (lf + 2 < text.size() && text[lf + 1] == '\r' && text[lf + 2] == '\n') return lf + 1;
    }
    return std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool started = startService();
    if (!started || size < 1) return 0;
    ZBAutoreleasePool pool;
    uint8_t choice = data[0];
    std::string posting(reinterpret_cast<const char*>(data) + 1, size - 1);
    VPostingCopyRules rules;
    rules.feed = (choice & 1) == 0;
    rules.charset = "iso-8859-1";
    rules.subjectPrefix = "[list] ";
    rules.prefixMode = (choice & 2) != 0;
    if (choice & 4) rules.header = "HEADER";
    if (choice & 8) rules.trailer = "TRAILER";
    rules.keepToAndCc = (choice & 16) != 0;
    rules.plainDigest = (choice & 32) != 0;
    if (choice & 64) rules.supplFields = {"*"};
    rules.writeCc = [](const std::string& values, VTempFile* file) {
        return file->writeRFCField("Cc", OneHeaderLine(values).c_str(), nullptr);
    };

    ZTReadableMemory source(posting.data(), unsigned(posting.size()), "\n");
    std::unique_ptr<MIMEBodyElem, TreeDeleter> structure(ParseMIMEMessage(&source, nullptr));
    VTempFileHolder file = VTempFile::getFresh();
    if (file == nullptr) std::abort();
    unsigned int start = file->getFileSize();
    if (CopyPosting(rules, source, file.get(), structure.get()) != nullptr) std::abort();
    if (file->flushBuffer() != nullptr) std::abort();
    ReadableTempFile written(file.get(), "\n");
    ZBMutableData bytes;
    if (written.read(0, bytes, start, written.size() - start) != nullptr) std::abort();
    std::string copy(bytes.bytes(), bytes.length());
    file = nullptr;

    ZTReadableMemory copied(copy.data(), unsigned(copy.size()), "\n");
    std::unique_ptr<MIMEBodyElem, TreeDeleter> reparsed(ParseMIMEMessage(&copied, nullptr));
    if (!reparsed) std::abort();

    std::size_t at = headerEnd(posting);
    if (at == std::string::npos) return 0;
    std::string body = posting.substr(at);
    const MIMEBodyElem* top = structure.get();
    const MIMEBodyElem* first = top != nullptr ? top->subParts : nullptr;
    const MIMEBodyElem* last = first;
    while (last != nullptr && last->next != nullptr) last = last->next;
    bool mixed = top != nullptr && rules.feed && top->type == MIMETypeMultipart && top->subtype == MIMESubtypeMixed &&
                 top->boundary != nullptr && top->boundary[0] != 0 && first != nullptr && at <= first->partStart &&
                 first->partStart <= last->partEnd && last->partEnd <= posting.size();
    bool base64Trailer = top != nullptr && rules.feed && top->type == MIMETypeText && top->subParts == nullptr &&
                         top->encoding == MIMEEncodingBase64 && !rules.trailer.empty();
    if (mixed) body = posting.substr(first->partStart, last->partEnd - first->partStart);
    else if (base64Trailer) body = body.substr(0, body.find('='));
    if (copy.find(body) == std::string::npos) std::abort();
    return 0;
}

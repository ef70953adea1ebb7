// Fuzzes the request-parameter reader (query, URL-encoded and multipart bodies, MacBinary
// uploads, client paths in file names), RemoveURLEscapes and the page buffer's escapers. The first byte picks the body
// kind; the input is the query and the body both. Checks: escaped text holds no markup or
// unescaped quote, URL escaping decodes back to the text, and every getter stays in bounds.

// system
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

// foundation
#include "foundation/ZTAlloc.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTThread.h"

// kernel
#include "kernel/Server.h"

// queue
#include "queue/VTempFile.h"

// web
#include "web/VMutableData.h"
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// tests
#include "tests/fuzz/FuzzCheck.h"

namespace {

class FuzzRequest : public VWebSettings {
public:
    const char* getUserName() const override { return "fuzz"; }
    unsigned int getRemoteAddress() const override { return 0; }
};

std::string baseFolder;

void stopQueue()
{
    VTempFile::stopCreating();
    std::error_code ignored;
    std::filesystem::remove_all(baseFolder, ignored);
}

// One queue-file service for the whole run, on a folder of its own removed at exit.
bool startQueue()
{
    ZTThread::init();
    char pattern[] = "/tmp/pelum-fuzz-web-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    baseFolder = pattern;
    mkdir((baseFolder + "/Queue").c_str(), 0700);
    BaseDirectoryName =
        ZBRef<ZTString>::adopt(new ZTString(pattern, ZTObject::plainObject));
    ZBAutoreleasePool pool;
    if (!VTempFile::startCreating()) return false;
    std::atexit(stopQueue);
    return true;
}

void checkEscapes(const char* bytes, unsigned int length)
{
    VBMutableData html;
    html.appendStringWithHTMLEscapes(bytes, length, length % 2 ? "Big5" : nullptr);
    check(html.length() == 0 || std::memchr(html.bytes(), '<', html.length()) == nullptr);
    // A Big5 pair's "^" stays, but never before a byte that would make it a marker.
    for (unsigned int i = 0; i < html.length(); i++) {
        const char c = html.bytes()[i];
        check(std::memchr("<>\"'", c, 4) == nullptr);
        if (c == '^') check(length % 2 == 1 && i + 1 < html.length() && !ZTIsAlphaDigit(html.bytes()[i + 1]) &&
                            std::memchr("#$*@=?_", html.bytes()[i + 1], 7) == nullptr);
    }
    // UTF-8 (valid or not) for an 8-bit page: escaped, and every "&" starts an entity.
    VBMutableData latin;
    latin.appendUTF8WithHTMLEscapes(bytes, length, length % 2 ? "ISO-8859-1" : "Big5");
    for (unsigned int i = 0; i < latin.length(); i++) {
        check(std::memchr("<>\"'^", latin.bytes()[i], 5) == nullptr);
        if (latin.bytes()[i] == '&') check(std::memchr(latin.bytes() + i, ';', latin.length() - i) != nullptr);
    }
    VBMutableData url;
    url.appendStringWithURLEscapes(bytes, length);
    std::string decoded;
    for (unsigned int i = 0; i < url.length(); i++) {
        char c = url.bytes()[i];
        if (c == '+') decoded += ' ';
        else if (c == '%') {
            check(i + 2 < url.length() && ZTHexDigit(url.bytes()[i + 1]) >= 0 && ZTHexDigit(url.bytes()[i + 2]) >= 0);
            decoded += char(ZTHexDigit(url.bytes()[i + 1]) * 16 + ZTHexDigit(url.bytes()[i + 2]));
            i += 2;
        } else {
            check(std::memchr("<>&\"'^ ", c, 7) == nullptr);
            decoded += c;
        }
    }
    check(decoded == std::string(bytes, length));
    VBMutableData message;
    message.unescaped().appendBytes(bytes, length);
    message.addHTMLEscapesForMessageText("/c", nullptr, length % 3 == 0, ZBData("k", 1));
    // Markup comes only from the writer: every "<" opens one of its own tags.
    for (const char* p = message.bytes(); p != nullptr && (p = static_cast<const char*>(
                                                  std::memchr(p, '<', message.length() - (p - message.bytes())))) != nullptr;
         p++) {
        static const char* const tags[] = {"<BR>", "<A HREF=\"", "</A>", "<BLOCKQUOTE>", "</BLOCKQUOTE>", "<I>", "</I>"};
        bool known = false;
        // The text is not NUL-terminated: a tag is compared within what is left of it.
        const size_t left = message.length() - size_t(p - message.bytes());
        for (const char* tag : tags)
            known = known || (std::strlen(tag) <= left && std::memcmp(p, tag, std::strlen(tag)) == 0);
        check(known);
    }
    ZTTempBuffer copy(ZTCopyCString(bytes, length));
    std::string before(*copy);
    if (RemoveURLEscapes(*copy)) check(std::strlen(*copy) <= before.size());
    else check(before == *copy);
}

void readAll(const VWebSettings& request)
{
    static const char* const names[] = {"a", "b", "Update", "f", "m", "x"};
    for (const char* name : names) {
        for (int n = 0; n < 3; n++) {
            char buffer[16];
            int got = request.getParameter(buffer, sizeof buffer, name, n);
            check(got <= int(sizeof buffer));
            check(request.getStringParameter(buffer, sizeof buffer, name, n) == (got >= 0));
            ZTTempBuffer text(request.getLongParameter(name, n));
            int number = 0;
            (void)request.getNumericParameter(&number, -5, 5, name, n);
            check(number >= -5 && number <= 5);
            const MIMEBodyElem* part = nullptr;
            auto upload = request.getReadableBinaryParameter(&part, name, n);
            if (upload) {
                ZBMutableData data;
                check(upload->read(0, data, 0, 64) == nullptr || upload->size() == 0);
                check(data.length() <= upload->size());
            }
            (void)request.getBinaryParameter(buffer, sizeof buffer, 3, &part, name, n);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = startQueue();
    if (!ready || size == 0) return 0;
    ZBAutoreleasePool pool;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const unsigned int length = unsigned(size - 1);
    checkEscapes(text, length);

    FuzzRequest request;
    (void)request.setURLParams(text, length);
    const char* type = data[0] % 3 == 0 ? tMultipartFormData : data[0] % 3 == 1 ? tApplWWWURLEncoded : "text/xml";
    std::string head = data[0] % 3 == 0 ? "Content-Type: multipart/form-data; boundary=B\r\n\r\n" : "";
    VTempFileHolder file = VTempFile::getFresh();
    if (file == nullptr) return 0;
    check(file->writeBuffer(head.data(), unsigned(head.size())) == nullptr);
    check(file->writeBuffer(text, length) == nullptr);
    check(file->endWriting(false) == nullptr);
    (void)request.setBody(std::move(file), unsigned(head.size()), type);
    readAll(request);
    request.clean();
    return 0;
}

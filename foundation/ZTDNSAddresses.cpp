// The name-server list of the resolver configuration file, for the DNS resolver's start-up.

// system
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

// this folder
#include "foundation/ZTLog.h"
#include "foundation/ZTSockets.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTUnixError.h"

namespace {

constexpr char NameServerWord[] = "nameserver";
constexpr unsigned NameServerWordLength = sizeof NameServerWord - 1;
constexpr char LocalHostWord[] = "0.0.0.0";
constexpr unsigned LocalHostWordLength = sizeof LocalHostWord - 1;
// The file is a few lines; anything this large is not a resolver file.
constexpr off_t MaxFileSize = 1 << 20;

// Reads the whole file; returns the error object or null.
ZTError readWholeFile(const char* path, std::string& text)
{
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ZTUnixError(errno);
    char chunk[4096];
    ZTError error = nullptr;
    for (;;) {
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = ZTUnixError(errno);
            break;
        }
        if (got == 0) break;
        text.append(chunk, static_cast<size_t>(got));
        if (static_cast<off_t>(text.size()) > MaxFileSize) break;
    }
    ::close(fd);
    return error;
}

} // namespace

int ZTGetDNSAddresses(unsigned* addresses, int max)
{
    return ZTGetDNSAddressesFromFile(ZTResolverConfigurationFile.cString(), addresses, max);
}

int ZTGetDNSAddressesFromFile(const char* path, unsigned* addresses, int max)
{
    struct stat st {};
    if (::stat(path, &st) != 0) {
        ZTLog("file %s does not exist", path);
        return 0;
    }
    std::string text;
    if (ZTError error = readWholeFile(path, text)) {
        ZTLog("failed to read the file %s. %X", path, error);
        return 0;
    }

    int count = 0;
    const char* cursor = text.c_str();
    const char* end = cursor + text.size();
    while (cursor < end && count < max) {
        const char* lineEnd = static_cast<const char*>(memchr(cursor, '\n', end - cursor));
        if (!lineEnd) lineEnd = end;
        const char* line = cursor;
        cursor = lineEnd < end ? lineEnd + 1 : end;

        if (lineEnd - line < static_cast<long>(NameServerWordLength) ||
            memcmp(line, NameServerWord, NameServerWordLength) != 0)
            continue;
        const char* value = line + NameServerWordLength;
        while (value < lineEnd && (*value == ' ' || *value == '\t')) ++value;

        // 0.0.0.0 stands for the local host; the last line may lack its LF.
        if (lineEnd - value == static_cast<long>(LocalHostWordLength) &&
            memcmp(value, LocalHostWord, LocalHostWordLength) == 0) {
            addresses[count++] = 0;
            continue;
        }
        // The parser stops at the first byte that is no part of an address; the LF ends it.
        std::string copy(value, static_cast<size_t>(lineEnd - value));
        const char* parse = copy.c_str();
        unsigned address = ZTTextToInetAddress(&parse);
        if (address == 0) {
            ZTLog("bad format for a nameserver address in the file %s: %p", path,
                  static_cast<unsigned>(lineEnd - value), value);
            continue;
        }
        addresses[count++] = address;
    }
    return count;
}

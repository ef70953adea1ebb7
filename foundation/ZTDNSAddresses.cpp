// The name-server list of the resolver configuration file, for the DNS resolver's start-up.

// system
#include <string.h>
#include <sys/stat.h>

#include <string>

// this folder
#include "foundation/ZTData.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTLog.h"
#include "foundation/ZTSockets.h"
#include "foundation/ZTStringConv.h"

namespace {

constexpr char NameServerWord[] = "nameserver";
constexpr unsigned NameServerWordLength = sizeof NameServerWord - 1;
constexpr char LocalHostWord[] = "0.0.0.0";
constexpr unsigned LocalHostWordLength = sizeof LocalHostWord - 1;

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
    ZBAutoreleasePool pool;
    ZBMutableData text(0);
    if (ZTError error = ZTFileManager::readContentsOfFile(text, path)) {
        ZTLog("failed to read the file %s. %X", path, error);
        return 0;
    }

    int count = 0;
    const char* cursor = text.bytes();
    const char* end = cursor + text.length();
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

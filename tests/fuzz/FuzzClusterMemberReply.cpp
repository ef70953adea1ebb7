// Fuzzes a cluster member's readers of what its controller sends: a locker reply line (its
// number, code and the location and type of a 201 reply) and a CLUSTERCHECK reply with its
// update records. Checks: a taken reply has a number of 1 to 9999; a taken location is a
// relative path inside the domain folder; every record taken has a command.

// system
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZTArray.h"

// admin
#include "admin/VProxyAdmin.h"

// cluster
#include "cluster/VDomainClusterSlave.h"

// tests
#include "tests/fuzz/FuzzCheck.h"

namespace {

void checkPath(const std::string& path)
{
    // No empty, hidden, "." or ".." component: none starts with a dot or is empty.
    check(!path.empty() && path[0] != '/' && path[0] != '.' && path.back() != '/');
    check(path.find("/.") == std::string::npos && path.find("//") == std::string::npos);
    for (unsigned char c : path) check(c >= ' ' && c != 0x7F && c != '\\');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ZBAutoreleasePool pool;
    std::string line(reinterpret_cast<const char*>(data), size);
    // The locker line as the receiver reads it: NUL-terminated, at most 500 bytes.
    std::string locker = line.substr(0, std::min(line.find('\0'), size_t(VDomainClusterSlave::lineLimit)));
    int number = 0;
    const char* text = nullptr;
    if (VDomainClusterSlave::readLockerReply(locker.c_str(), number, text)) {
        check(number >= 1 && number <= 9999 && text == locker.c_str() + 8);
        const char* cursor = text;
        int code = VDomainClusterSlave::replyCode(cursor);
        std::string location, type;
        if (code == 201 && VDomainClusterSlave::readLocation(cursor, location, type)) {
            checkPath(location);
            check(!type.empty() && type.size() <= 19);
        }
    }
    ZTError error = nullptr;
    ZTObject* reply = VProxyAdmin::readGetReply(line.c_str(), unsigned(std::strlen(line.c_str())), &ZTArray::ID, error);
    check((reply == nullptr) == (error != nullptr));
    if (reply == nullptr) return 0;
    auto* records = static_cast<ZTArray*>(reply);
    for (int i = 0; i < records->count(); i++) {
        VDomainClusterSlave::UpdateRecord record;
        if (!VDomainClusterSlave::readUpdateRecord(records->objectAtIndex(i), record)) continue;
        check(record.command != nullptr);
        check(record.data == nullptr || record.text == nullptr);
    }
    reply->release();
    return 0;
}

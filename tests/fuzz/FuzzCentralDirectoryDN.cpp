// Fuzzes the central directory's DN forms: the address of any DN (a bind DN from a client) never
// passes its 254-byte buffer; a DN built from any account name and domain is that name's one
// RDN over the domain's own DN, and reads back as name@domain whenever the address fits. The
// first byte picks the settings (cn, dc, DC; with or without a base).

// system
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"

// kernel
#include "kernel/VSettings.h"

// directory
#include "directory/VCentralDirectory.h"
#include "directory/VDirectoryDN.h"

// tests
#include "tests/fuzz/FuzzCheck.h"

namespace {

std::string text(const ZBMutableData& buffer)
{
    check(buffer.length() > 0 && buffer.bytes()[buffer.length() - 1] == 0);
    return std::string(buffer.bytes(), buffer.length() - 1);
}

void use(uint8_t choice)
{
    static int current = -1;
    if (current == int(choice % 6)) return;
    current = choice % 6;
    const char* const rdns[] = {"cn", "dc", "DC"};
    ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    settings->setCStringForKey(rdns[current % 3], "DomainRDN");
    settings->setCStringForKey(current >= 3 ? "ou=Mail\\, Inc,o=corp" : "", "BaseObject");
    check(VCentralDirectory::setSettings(settings.get()) == nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ZBAutoreleasePool pool;
    if (size == 0) return 0;
    use(data[0]);
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);

    // Any text as a DN.
    char address[254];
    std::memset(address, 1, sizeof address);
    if (VCentralDirectory::mailAddressFromDN(rest.c_str(), &address)) check(strnlen(address, sizeof address) < 254);

    // name "\n" domain, both without NUL.
    size_t newline = rest.find('\n');
    if (newline == std::string::npos) return 0;
    std::string name = rest.substr(0, newline), domain = rest.substr(newline + 1);
    if (name.find('\0') != std::string::npos || domain.find('\0') != std::string::npos) return 0;
    ZBMutableData buffer, parent;
    VCentralDirectory::formDomainObjectDN(buffer, domain.c_str(), name.c_str());
    VCentralDirectory::formDomainDN(parent, domain.c_str());
    std::string dn = text(buffer);
    VNormalDN normal(dn.c_str()), domainDN(text(parent).c_str());
    int comma = DNFirstSeparator(normal.cString(), normal.length());
    check(comma >= 0);
    check(std::strcmp(normal.cString() + comma + 1, domainDN.cString()) == 0);
    check(DNDecodeValue(normal.cString() + 4, size_t(comma) - 4) == name);
    if (name.size() < 253 && name.size() + 1 + domain.size() <= 253) {
        check(VCentralDirectory::mailAddressFromDN(dn.c_str(), &address));
        check(std::string(address) == name + "@" + domain);
    }
    return 0;
}

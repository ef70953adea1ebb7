// VCentralDirectory: the DN forms of domains, domain objects, settings and setting elements, and
// the account address of a domain object DN. Every name is written as an escaped RDN value, so
// a name can never add an RDN or move a record below another domain; the address reads the
// escapes back.

// system
#include <cstring>

// foundation
#include "foundation/ZTAlloc.h"
#include "foundation/ZTData.h"

// mailformats
#include "mailformats/TextProtocol.h"
#include "mailformats/Utils.h"

// this folder
#include "directory/VCentralDirectory.h"
#include "directory/VCentralDirectoryState.h"
#include "directory/VDirectoryDN.h"

namespace {

void appendSeparator(ZBMutableData& buffer)
{
    if (buffer.length() > 0) buffer.appendSymbol(',');
}

void appendRDN(ZBMutableData& buffer, const char* attribute, const char* value, size_t length)
{
    appendSeparator(buffer);
    buffer.appendCString(attribute);
    buffer.appendSymbol('=');
    std::string escaped;
    DNAppendValue(escaped, value, length);
    buffer.appendBytes(escaped.data(), escaped.size());
}

void appendRDN(ZBMutableData& buffer, const char* attribute, const char* value)
{
    appendRDN(buffer, attribute, value != nullptr ? value : "", value != nullptr ? std::strlen(value) : 0);
}

// The end of an RDN value: the first comma no backslash escapes, or the end of the text.
const char* valueEnd(const char* cursor)
{
    while (*cursor != 0 && *cursor != ',') {
        if (*cursor == '\\' && cursor[1] != 0) cursor++;
        cursor++;
    }
    return cursor;
}

// The keyword (any case, no letter after it, blanks around it) and "=".
bool readAttribute(const char*& cursor, const char* keyword)
{
    const char* p = cursor;
    if (!CheckKey(&p, keyword) || *p != '=') return false;
    cursor = p + 1;
    return true;
}

}  // namespace

bool CentralReadRDN(const char*& cursor, const char* keyword, std::string& value)
{
    const char* p = cursor;
    if (!readAttribute(p, keyword)) return false;
    const char* end = valueEnd(p);
    value = DNDecodeValue(p, size_t(end - p));
    cursor = end;
    return true;
}

bool CentralKeyValue(const char* key, const char* attribute, std::string& value)
{
    const char* cursor = key;
    return key != nullptr && CentralReadRDN(cursor, attribute, value) && *cursor == 0;
}

std::string CentralDNText(const ZBMutableData& buffer)
{
    size_t n = buffer.length();
    if (n > 0 && buffer.bytes()[n - 1] == 0) n--;
    return std::string(buffer.bytes(), n);
}

// The builders on one snapshot ----------------------------------------------------------------------

void VCentralNaming::domainPart(ZBMutableData& buffer, const char* domain) const
{
    const char* rest = domain != nullptr ? domain : "";
    if (domainComponents) {
        while (const char* dot = std::strchr(rest, '.')) {
            appendRDN(buffer, VCentralDirectory::domainComponentAttributeName.cString(), rest, size_t(dot - rest));
            rest = dot + 1;
        }
    }
    appendRDN(buffer, domainRDN.c_str(), rest);
    if (!baseObject.empty()) {
        appendSeparator(buffer);
        buffer.appendBytes(baseObject.data(), baseObject.size());
    }
    buffer.appendSymbol(0);
}

void VCentralNaming::domainDN(ZBMutableData& buffer, const char* domain) const
{
    buffer.setLength(0);
    domainPart(buffer, domain);
}

void VCentralNaming::objectDN(ZBMutableData& buffer, const char* domain, const char* name) const
{
    buffer.setLength(0);
    appendRDN(buffer, "uid", name);
    domainPart(buffer, domain);
}

void VCentralNaming::settingDN(ZBMutableData& buffer, const char* domain, const char* setting) const
{
    buffer.setLength(0);
    appendRDN(buffer, VCentralDirectory::settingAttributeName.cString(), setting);
    domainPart(buffer, domain);
}

void VCentralNaming::elementDN(ZBMutableData& buffer, const char* domain, const char* setting,
                               const char* elementAttribute, const char* element) const
{
    buffer.setLength(0);
    appendRDN(buffer, elementAttribute, element);
    appendRDN(buffer, VCentralDirectory::settingAttributeName.cString(), setting);
    domainPart(buffer, domain);
}

std::string VCentralNaming::domainDNText(const char* domain) const
{
    ZBMutableData buffer(128);
    domainDN(buffer, domain);
    return CentralDNText(buffer);
}

std::string VCentralNaming::objectDNText(const char* domain, const char* name) const
{
    ZBMutableData buffer(128);
    objectDN(buffer, domain, name);
    return CentralDNText(buffer);
}

std::string VCentralNaming::settingDNText(const char* domain, const char* setting) const
{
    ZBMutableData buffer(128);
    settingDN(buffer, domain, setting);
    return CentralDNText(buffer);
}

std::string VCentralNaming::elementDNText(const char* domain, const char* setting,
                                          const char* elementAttribute, const char* element) const
{
    ZBMutableData buffer(128);
    elementDN(buffer, domain, setting, elementAttribute, element);
    return CentralDNText(buffer);
}

// The public builders ---------------------------------------------------------------------------

void VCentralDirectory::addDomainBaseDNAndNull(ZBMutableData& buffer, const char* domain)
{
    CentralNaming()->domainPart(buffer, domain);
}

void VCentralDirectory::formDomainDN(ZBMutableData& buffer, const char* domain)
{
    CentralNaming()->domainDN(buffer, domain);
}

void VCentralDirectory::formDomainObjectDN(ZBMutableData& buffer, const char* domain, const char* name)
{
    CentralNaming()->objectDN(buffer, domain, name);
}

void VCentralDirectory::formDomainSettingDN(ZBMutableData& buffer, const char* domain, const char* setting)
{
    CentralNaming()->settingDN(buffer, domain, setting);
}

void VCentralDirectory::formDomainSettingSubElementDN(ZBMutableData& buffer, const char* domain,
                                                      const char* setting, const char* elementAttribute,
                                                      const char* element)
{
    CentralNaming()->elementDN(buffer, domain, setting, elementAttribute, element);
}

char* VCentralDirectory::domainObjectDNString(const char* domain, const char* name)
{
    ZBMutableData buffer(128);
    CentralNaming()->objectDN(buffer, domain, name);
    return buffer.passBuffer();
}

bool VCentralDirectory::nameOfObjectKey(const char* key, std::string& name)
{
    return CentralKeyValue(key, "uid", name) && !name.empty();
}

// DN to address ----------------------------------------------------------------------------------

bool VCentralDirectory::mailAddressFromDN(const char* dn, char (*address)[254])
{
    if (dn == nullptr) return false;
    std::shared_ptr<const VCentralNaming> naming = CentralNaming();
    const char* rdn = naming->domainRDN.c_str();
    const char* p = dn;
    std::string name;
    if (!CentralReadRDN(p, "uid", name) || *p != ',' || name.size() >= 253) return false;
    std::memcpy(*address, name.data(), name.size());
    size_t length = name.size();
    p++;
    if (!readAttribute(p, rdn)) return false;
    bool first = true;
    for (;;) {
        const char* end = valueEnd(p);
        std::string value = DNDecodeValue(p, size_t(end - p));
        if (length + value.size() > 252) return false;
        (*address)[length++] = first ? '@' : '.';
        first = false;
        std::memcpy(*address + length, value.data(), value.size());
        length += value.size();
        p = end;
        if (*p == 0) break;
        p++;
        if (!naming->domainComponents || !readAttribute(p, rdn)) break;
    }
    // What follows the domain must be the base (compared as DNs, ignoring case).
    VNormalDN rest(p);
    if (rest.length() != naming->baseNormal.size() ||
        !CmpStringsNoCase(rest.cString(), naming->baseNormal.c_str(), rest.length()))
        return false;
    (*address)[length] = 0;
    return true;
}

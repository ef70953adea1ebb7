// The central directory's settings as one immutable snapshot, shared by the VCentralDirectory*.cpp
// files: each operation takes the current snapshot once (CentralNaming) and builds every DN and
// record from it, so a settings change between two DNs of one operation cannot mix forms. The
// snapshot is replaced whole under "central directory settings"; old ones go with their last
// holder. Not for other users: they go through VCentralDirectory. No error objects.
#pragma once

// system
#include <memory>
#include <string>
#include <vector>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTLog.h"

class ZBMutableData;

struct VCentralNaming {
    std::string baseObject;   // as typed, at most 99 bytes
    std::string baseNormal;   // its normal form, for comparisons
    std::string domainRDN;    // at most 49 bytes
    bool domainComponents = false;  // DomainRDN is "dc" in any case
    std::string domainClass;  // at most 49 bytes
    bool directoryDomains = false;
    // Never changed once published.
    ZBRef<ZTArray> customAttributes;
    ZBRef<ZTDictionary> renameMap;  // caseless keys: setting name -> attribute name
    // Lower-case attribute names only the server may write (after the rename map).
    std::vector<std::string> controlled;

    // The attribute a setting name is written as, and the setting an attribute is read as.
    std::string standardName(const char* setting) const;
    std::string nickname(const char* attribute) const;

    // DN builders on this snapshot (values escaped); each leaves a NUL that the length counts.
    void domainPart(ZBMutableData& buffer, const char* domain) const;
    void domainDN(ZBMutableData& buffer, const char* domain) const;
    void objectDN(ZBMutableData& buffer, const char* domain, const char* name) const;
    void settingDN(ZBMutableData& buffer, const char* domain, const char* setting) const;
    void elementDN(ZBMutableData& buffer, const char* domain, const char* setting,
                   const char* elementAttribute, const char* element) const;
    std::string domainDNText(const char* domain) const;
    std::string objectDNText(const char* domain, const char* name) const;
    std::string settingDNText(const char* domain, const char* setting) const;
    std::string elementDNText(const char* domain, const char* setting, const char* elementAttribute,
                              const char* element) const;
};

// The current snapshot (never null once the file is loaded: defaults before init).
std::shared_ptr<const VCentralNaming> CentralNaming();

// The DN text of a builder's buffer (without the NUL it ends with).
std::string CentralDNText(const ZBMutableData& buffer);

// Reads a DN's first RDN "attribute=value" where the attribute is the keyword (any case, blanks
// around it): true with the decoded value and the cursor past the value (at the separating
// comma or the end). Escaped commas stay in the value.
bool CentralReadRDN(const char*& cursor, const char* keyword, std::string& value);

// The value of a one-RDN key of the attribute (a search key relative to its parent), decoded;
// false when the key is of another attribute or holds more than one RDN.
bool CentralKeyValue(const char* key, const char* attribute, std::string& value);

// Attribute lists of the reads.
const ZTArray* CentralWholeRecord();    // ("objectclass", "*")
const ZTArray* CentralClassOnly();      // ("objectclass")
const ZTArray* CentralAliasLookup();    // ("aliasedObjectName", "objectclass", "uid")
const ZTArray* CentralAccountList();    // ("StorageLocation", "objectclass", "uid")

// The central directory's log lines: source "DIRECTORY", name "Central".
void CentralLog(int level, const char* format, ZTLogArgs args);
template <typename... A>
void CentralLogLine(int level, const char* format, const A&... values)
{
    ZTLogArgPack<A...> pack(values...);
    CentralLog(level, format, pack.args());
}

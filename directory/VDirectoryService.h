// The directory service's own state, shared by its source files (VDirectory.cpp: start, stop,
// routing and record operations; VDirectoryStores.cpp: unit management; VDirectoryRights.cpp:
// the rights), and the compiled access-right list. Not for other users: they go through
// VDirectory. The units lock guards the tables and the rights pointer; "VDirectory stores" is
// taken before it by unit management, which writes the storage file outside the units lock.
#pragma once

// system
#include <string>
#include <vector>

// foundation
#include "foundation/ZTObject.h"

// this folder
#include "directory/VDirectory.h"
#include "directory/VDirectoryDN.h"

class ZTLock;

// An access-right list as read (kept for the pages) and in the form the checks walk: patterns
// in their normal DN form, subjects sorted out once. Immutable once made; replaced whole.
class VDirectoryRights : public ZTObject {
public:
    explicit VDirectoryRights(ZTArray* list);
    ~VDirectoryRights() override;

    ZTArray* getList() const { return list.get(); }

    // The checks of VDirectory, for normal DNs.
    bool allowsEntry(const VNormalDN& requester, const VNormalDN& dn, const char* right) const;
    bool allowsAttributes(const VNormalDN& requester, const VNormalDN& dn,
                          VDirectory::rightsList index, ZBArray& names) const;
    bool allowsRead(const VNormalDN& requester, const VNormalDN& dn, const char* name) const;
    ZTDictionary* readable(const VNormalDN& requester, const VNormalDN& dn,
                           const ZBDictionary* attributes) const;

private:
    enum class Subject { anyone, parent, self, child, brother, pattern };
    struct Element {
        const ZTArray* item;
        std::string target;
        Subject subject;
        std::string subjectPattern;
        bool granted;
        // Readable, Searchable, Modifiable; null when missing or of the wrong kind.
        const ZTArray* lists[3];
    };

    bool applies(const Element& element, const VNormalDN& requester, const VNormalDN& dn) const;
    // Whether the element's list decides the name, and so how (through granted).
    static bool decidesRead(const Element& element, const char* name, bool& granted);

    ZBRef<ZTArray> list;
    std::vector<Element> elements;
};

class VDirectoryService {
public:
    // A routed operation's unit (retained), the DN relative to it and the unit's base DN.
    struct Route {
        ZBRef<VDirectory> unit;
        std::string relative;
        std::string mountPoint;
    };

    // False when no unit holds the DN (too long, or no root unit mounted).
    static bool route(const VNormalDN& dn, Route& route);
    // The current list, retained (an empty list before init).
    static ZBRef<VDirectoryRights> currentRights();
    // Makes rights the current list (retained; the old one goes with its last holder).
    static void installRights(VDirectoryRights* rights);

    static void setMountPoint(VDirectory& unit, const char* mountPoint);

    static ZTLock* unitsLock;
    static ZTLock* storesLock;
    // Base DN (normal) -> unit; base DN (normal) -> unit name. Replaced whole under the lock.
    static ZTDictionary* mountTable;
    static VSettings* storageTable;
    static ZTString* storagePath;
    static ZTString* rightsPath;
    static VDirectoryRights* rights;
    static const VDirectoryUnitKind* localKind;
    static const VDirectoryUnitKind* remoteKind;
};

// The list written when the rights file is missing: the passwords ("userPassword", and
// "Password" as accounts store it) hidden from every requester, then everything readable and
// searchable by everyone, nothing changeable. A new plain array.
ZTArray* VDirectoryRightsDefaultList();

// VDirectory: a directory storage unit (the base of the unit kinds) and, in its statics, the
// directory service: units mounted at base DNs ("Directory/Storage"), each record operation
// routed by its normal DN to its unit (retained for the operation) and checked against the
// requester's access rights ("Directory/AccessRights"). The units lock "VDirectory" guards the
// tables and the rights list, never held in a unit operation; "VDirectory stores" serialises
// unit management, taken first. Errors: the ...Error constants below and the units' own.
#pragma once

// system
#include <atomic>
#include <string>
#include <string_view>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTError.h"
#include "foundation/ZTLog.h"
#include "foundation/ZTObject.h"

class VDirectory;
class VDirectorySearch;
class VMutableData;
class VSettings;
class VWebSettings;
class ZBArray;
class ZBDictionary;
class ZTArray;
class ZTDictionary;
class ZTString;

extern const ZTConstantString DirectoryNotFoundError;     // "directory file is not found"
extern const ZTConstantString StorageNotDefinedError;     // "directory subtree storage is not defined"
extern const ZTConstantString CrossUnitMoveError;         // "cannot move directory subtree between ..."
extern const ZTConstantString BaseDNExistsError;          // "Directory Store for this base DN already exists"
extern const ZTConstantString StoreNameExistsError;       // "Directory Store with this name already exists"
extern const ZTConstantString IncorrectStoreNameError;    // "Incorrect Directory Store name"
extern const ZTConstantString ChildrenRemovalError;       // "cannot remove all directory record children"
extern const ZTConstantString UnitKindMissingError;       // "directory storage kind is not available"

// One kind of storage unit: what it keeps at a unit path (the directory folder, "/", the unit
// name) and how it is made and opened. The file unit is the local kind, the LDAP unit the remote
// one; the service uses the kinds installed with setUnitKinds.
struct VDirectoryUnitKind {
    // True when the path holds a unit of this kind.
    bool (*existsAtPath)(const ZTString* path);
    // Makes the storage of a new, empty unit at the path.
    ZTError (*createAtPath)(const ZTString* path);
    // The unit stored at the path, with one reference for the caller, or null with the error.
    VDirectory* (*openAtPath)(const char* name, const ZTString* path, ZTError& error);
    // Run by the service's init and retire; either may be null.
    void (*initKind)();
    void (*retireKind)();
};

class VDirectory : public ZTObject {
public:
    // A plain object: the name copied, no mount point, log level 2, not deleted.
    explicit VDirectory(const char* name);
    ~VDirectory() override;

    // Unit operations. Every DN is in its normal form and relative to the unit's mount point
    // (the unit's top record has the empty DN). The filter may be null (every record); the unit
    // may write into its nodes. Attribute name lists may be null (all attributes).

    // New dictionary (caseless keys): record DN -> attribute dictionary, keyed relative to the
    // unit, or with keysRelative relative to the base. subtree: the base record and the whole
    // subtree below it, else the base's children. limit 0: no limit of the caller's own. Null
    // with the error on failure.
    virtual ZTDictionary* findRecords(const char* baseDN, ZTError& error, VDirectorySearch* filter,
                                      bool keysRelative, const ZBArray* attributes, bool subtree,
                                      unsigned int limit) = 0;
    // New attribute dictionary, or null with the error.
    virtual ZTDictionary* readRecordByDN(const char* dn, ZTError& error,
                                         const ZBArray* attributes) = 0;
    [[nodiscard]] virtual ZTError deleteRecordByDN(const char* dn) = 0;
    [[nodiscard]] virtual ZTError addRecordForDN(const char* dn, const ZBDictionary* attributes) = 0;
    // Each of the three may be null.
    [[nodiscard]] virtual ZTError updateRecordForDN(const char* dn, const ZBDictionary* addValues,
                                                    const ZBDictionary* replaceValues,
                                                    const ZBArray* removeNames) = 0;
    // deleteOldRDN is passed through from the caller (an LDAP modify-DN request's flag).
    [[nodiscard]] virtual ZTError renameRecordForDN(const char* dn, const char* newDN,
                                                    bool deleteOldRDN) = 0;
    // The page for the rest of the URL path, or null when it names none.
    virtual VMutableData* webProcessor(VWebSettings* request, const char* path) = 0;
    [[nodiscard]] virtual ZTError setSettings(VSettings* settings) = 0;
    // New settings object with the unit's settings.
    virtual VSettings* getSettings() = 0;
    // Whether the unit's schema has the attribute; a remote unit's peer judges names itself.
    virtual bool knowsAttribute(std::string_view /*name*/) const { return true; }

    const ZTString* classID() const override;

    const char* getName() const { return name; }
    // The base DN the unit is mounted at (empty for the root unit); null while not mounted.
    // Read under the units lock, since a move changes it.
    ZBRef<ZTString> copyMountPoint() const;
    // The unit removes its storage when it is destroyed.
    void deleteIt() { deleted.store(true, std::memory_order_release); }
    bool isDeleted() const { return deleted.load(std::memory_order_acquire); }
    int getLogLevel() const { return logLevel.load(std::memory_order_relaxed); }
    void setLogLevel(int level) { logLevel.store(level, std::memory_order_relaxed); }

    // One line of the system log with the source "DIRECTORY" and the unit's name, when the level
    // does not pass the unit's log level.
    void log(int level, const char* format, const auto&... values) const
    {
        if (level <= getLogLevel()) logArgs(level, format, ZTLogArgPack(values...));
    }
    void logArgs(int level, const char* format, ZTLogArgs args) const;

    // The service -------------------------------------------------------------------------
    // A requester is the normal or plain DN of the party the operation runs for: every caller
    // outside the server's own code passes one ("anyone" for an LDAP session that has not bound);
    // null is the server itself and skips every rights check.

    // The unit kinds; set before init (null: none of that kind).
    static void setUnitKinds(const VDirectoryUnitKind* local, const VDirectoryUnitKind* remote);
    // Start (creates the folder, the default store when there is no storage file and a local
    // kind is installed, mounts the stores, reads the rights) and stop; safe twice.
    static void init();
    static void retire();

    // The unit at the path, with one reference: the local kind first, then the remote one;
    // DirectoryNotFoundError when neither recognises the path.
    static VDirectory* openDirectory(const char* name, const ZTString* path, ZTError& error);
    static bool directoryExistsAtPath(const ZTString* path);
    // "Directory/name" (autoreleased).
    static ZTString* unitPath(const char* name);

    // Unit management. The storage file is rewritten atomically before the tables change: a
    // failed write is the result and changes nothing.
    [[nodiscard]] static ZTError addStore(const char* name, const char* baseDN, bool remote);
    // The unit's storage goes once the last operation still using the unit is done.
    [[nodiscard]] static ZTError deleteStore(const char* name);
    [[nodiscard]] static ZTError relocateStore(const char* oldBaseDN, const char* newBaseDN);
    // New copies (one reference each): base DN -> unit, and base DN -> unit name.
    static ZTDictionary* readAllUnits();
    static VSettings* readStorageTable();

    // Record operations, routed by DN.
    [[nodiscard]] static ZTError deleteDirectoryRecordByDN(const char* dn, const char* requester);
    [[nodiscard]] static ZTError addDirectoryRecordForDN(const char* dn, const ZBDictionary* attributes,
                                                         const char* requester);
    [[nodiscard]] static ZTError updateDirectoryRecordForDN(const char* dn,
                                                            const ZBDictionary* addValues,
                                                            const ZBDictionary* replaceValues,
                                                            const ZBArray* removeNames,
                                                            const char* requester);
    [[nodiscard]] static ZTError renameDirectoryRecordForDN(const char* dn, const char* newDN,
                                                            const char* requester, bool deleteOldRDN);
    // New attribute dictionary (only what the requester may read), or null with the error.
    static ZTDictionary* readDirectoryRecordByDN(const char* dn, ZTError& error,
                                                 const ZBArray* attributes, const char* requester);
    // New dictionary of the records found: keyed by full normal DN, or with keysRelative by the
    // unit's keys relative to the base (a subtree's base record under the empty key). subtree:
    // the base record and everything below it. For a requester, a record where any attribute the
    // filter names is not searchable is left out, and each record keeps only the attributes
    // readable at its DN.
    static ZTDictionary* findDirectoryRecords(const char* baseDN, ZTError& error,
                                              VDirectorySearch* filter, bool keysRelative,
                                              const ZBArray* attributes, bool subtree,
                                              unsigned int limit, const char* requester);
    // Whether the unit holding the DN knows the attribute (false when no unit holds it).
    static bool knowsDirectoryAttribute(const char* dn, std::string_view name);
    // Deletes every record below the DN, depth levels further down (0: the children only).
    [[nodiscard]] static ZTError deleteRecordChildrenByDN(const char* dn, int depth,
                                                          const char* requester);
    // True when an objectclass value (a string, or an array of strings) names the class.
    static bool checkObjectClass(const ZTObject* value, const char* className);

    // The central directory's rename map (VCentralDirectory.cpp): the attribute a setting name
    // is written as, and the setting name an attribute is read as (the name itself when the map
    // has none).
    static std::string attributeNicknameToStandardName(const char* name);
    static std::string attributeStandardNameToNickname(const char* name);

    // Who besides the server may write the server-controlled attributes of the central
    // directory's records (VCentralDirectory::isServerControlledAttribute): the test the server
    // installs at start-up (a main-domain account holding "Directory" or "Master"); without
    // one, nobody. Checked before the access-right list, for adds and updates.
    using PrivilegedRequesterTest = bool (*)(const char* requester);
    static void setPrivilegedRequesterTest(PrivilegedRequesterTest test);
    // The installed test on the requester (false without one).
    static bool isPrivilegedRequester(const char* requester);

    // Access rights (VDirectoryRights.cpp). An element is an array: name, target pattern,
    // subject ("anyone", "parent", "self", "child", "brother" or a pattern), decision ("Deny"
    // denies), entry rights ("create", "delete"), then the Readable, Searchable and Modifiable
    // attribute lists ("*..." stands for every attribute). Patterns match normal DNs whole,
    // ignoring case, "*" matching any run of bytes.
    enum rightsList { readableList = 5, searchableList = 6, modifiableList = 7 };
    // right: "create" or "delete".
    static bool checkAccessRight(const char* requester, const char* dn, const char* right);
    // Consumes names (a ZBArray of strings): names granted on the way are removed; true when
    // every name is granted.
    static bool checkAttributes(const char* requester, const char* dn, rightsList list, ZBArray& names);
    static bool checkReadAttribute(const char* requester, const char* dn, const char* name);
    // New caseless dictionary of the entries (in order) that the requester may read at the DN.
    static ZTDictionary* leaveReadableAttributes(const char* requester, const char* dn,
                                                 const ZBDictionary* attributes);
    // Writes the list (atomically) and, once written, makes it the current one; the write's
    // error otherwise, with the current list unchanged.
    [[nodiscard]] static ZTError setAccessRights(ZTArray* list);
    // The current list (null before init).
    static ZBRef<ZTArray> readAccessRights();

    static const ZTConstantString ID;                   // "VDirectoryID"
    static const ZTConstantString DirectoryFolder;      // "Directory"
    static const ZTConstantString tObjectClass;         // "objectclass"
    static const ZTConstantString tAllUserAttrs;        // "*"
    static const ZTConstantString tAnyone;              // "anyone"
    static const ZTConstantString tTopClassName;        // "top"
    static const ZTConstantString tMailAttribute;       // "mail"
    static const ZTConstantString tUIDAttribute;        // "uid"
    static const ZTConstantString tPasswordAttribute;   // "userPassword"
    static constexpr unsigned int lMailAttribute = 4;
    static constexpr unsigned int lUIDAttribute = 3;

    static const ZTConstantString RecordDNNotFoundError;     // "directory record with the specified DN is not found"
    static const ZTConstantString RecordLimitExceededError;  // "search record limit exceeded"
    static const ZTConstantString UnknownAttributeError;     // "unknown directory attribute name"
    static const ZTConstantString SchemaCheckError;          // "directory schema check error"
    static const ZTConstantString AccessDeniedError;         // "insufficient access rights"
    static const ZTConstantString ProtocolError;             // "protocol error"

private:
    friend class VDirectoryService;

    char* name;
    // Guarded by the units lock.
    ZBRef<ZTString> mountPoint;
    std::atomic<int> logLevel{2};
    std::atomic<bool> deleted{false};
};

// The rights tests of one element, for the checks and the pages: the decision is not exactly
// "Deny" (an element with fewer than four items, or a decision that is no string, denies), and
// the element's entry rights hold the right (false for a null element or no such list).
bool IsGranted(const ZTArray* element);
bool HasEntryLevel(const ZTArray* element, const char* right);

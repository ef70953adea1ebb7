// VDomainClusterSlave: a shared domain on a cluster member ("--ClusterMember" backend or
// "--ClusterFrontEnd"): its settings and lists are copies fetched from the controller, its
// accounts lie in the shared folder and are locked on the controller before they are opened,
// and every change goes to the controller as a command line; through its statics, the member
// role: the locker connection (numbered CTL requests, one receiver thread), the service
// connection, the keep-alive and update polling thread. The registry retains the domains.
// Locks: "Cluster Slave" (one service command at a time), "VControllerClient" (the locker
// connection, its counter and queue; its condition hands a reply to its waiter), "Cluster
// updates" (one batch of update records at a time, taken before "Cluster Slave" while a batch
// is polled and applied); "Cluster Slave" and "VControllerClient" are never held together;
// a domain's "shared domain lists" guards its list names and is held for nothing else.
// Errors: the constants below, VDomain::AccountShouldProxy (the holder's address handed back),
// VAccount::AccountNotFoundError, VProxyAdmin's and the controller's.
#pragma once

// system
#include <string>
#include <vector>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZBRef.h"
#include "foundation/ZTData.h"

// domains
#include "domains/VDomainFile.h"
#include "domains/VDomainLocal.h"

// this folder
#include "cluster/VCluster.h"

class ZTArray;

class VDomainClusterSlave : public VDomainFile {
public:
    static const ZTConstantString ID;                             // "VDomainClusterSlave"
    static const ZTConstantString ControllerConnectionError;      // "Cluster Controller error"
    static const ZTConstantString ControllerOnlyError;            // "operation is supported on the Cluster Controller only"
    static const ZTConstantString FrontendAccountError;           // "accounts cannot be opened on a frontend server"
    static const ZTConstantString ControllerResponseFormatError;  // "Cluster controller response format error"
    static const ZTConstantString ControllerResponseSyncError;    // "Cluster controller response sync error"
    static const ZTConstantString NotControlledDomainError;       // "Not a controlled Domain"
    static const ZTConstantString BadControllerPathError;         // "Cluster controller sent a bad account path"

    // Longest locker line, either way, without its line feed.
    static constexpr unsigned int lineLimit = 500;

    // One locker request: the line sent, then the reply from its ninth character on (empty
    // when the locker connection ended first). Owned by the requesting thread.
    struct controllerRequestBlock {
        int requestNumber = 0;
        dLink<controllerRequestBlock> link;
        char text[lineLimit] = {};
    };

    // --- The member role, run by the local domains' start-up and shutdown.
    static const VDomainLocal::ClusterRole role;
    static void init();
    static void retire();
    // Ends the keep-alive and polling thread (also done by retire): before the domains go, so
    // no update record is applied to a registry being emptied.
    static void stopPolling();

    [[nodiscard]] static ZTError sendControllerCommand(const char* verb, const char* name,
                                                       const char* domain, controllerRequestBlock* block);
    // Asks the controller to make a shared domain (the name lower-cased and checked).
    [[nodiscard]] static ZTError createSharedDomain(const char* name, VSettings* settings);
    // Polls the controller's update records and applies them.
    static void checkUpdates();
    // The controller's address (0 before the role started).
    static unsigned int controller();
    // Applies records in order, one batch at a time.
    static void processClusterUpdates(ZTArray* records);
    static VDomainClusterSlave* openControlledDomain(const char* name, ZTError& error);

    // --- The readers of the controller's replies (pure, for tests and fuzzing).
    // A locker reply line: "CTL ", four digits and a blank or the end; number and the text from
    // the ninth character on. False for any other line.
    static bool readLockerReply(const char* line, int& number, const char*& text);
    // A 201 reply of LOCK or PATH: the location and the type word. False when either is
    // missing or the location is no safe path inside the domain folder.
    static bool readLocation(const char* text, std::string& location, std::string& type);
    // No leading "/", no empty, "." or hidden component, no "..", no control bytes, no "\".
    static bool safeRelativePath(const std::string& path);
    // One element of a CLUSTERCHECK reply: false (skipped) unless an array whose first element
    // is a string. name may come out null; data is element 2 when a dictionary, text when a
    // string. All borrowed from the element.
    struct UpdateRecord {
        const char* command = nullptr;
        const char* name = nullptr;
        ZTDictionary* data = nullptr;
        const char* text = nullptr;
    };
    static bool readUpdateRecord(ZTObject* element, UpdateRecord& record);
    // The code of a reply text (blanks skipped), -1 when none.
    static int replyCode(const char*& text);
    // Test seam (VCluster::init): the receiver's read time-out (0: 120 s); the keep-alive runs
    // at an eighth of it and the update poll at a quarter, so their order stays.
    static void setReceiverTimeout(int seconds);

    // Its cluster log lines: source "SLAVE".
    static constexpr VClusterLog clusterLog{"SLAVE"};

    // --- One shared domain: fetched from the controller and installed (the creator's hold
    // ends with close()).
    explicit VDomainClusterSlave(const char* name);
    ~VDomainClusterSlave() override;
    const ZTString* classID() const override;
    const ZTString* folder() const { return folderPath.get(); }

    [[nodiscard]] ZTError lockAccount(const char* name, unsigned int& address, std::string& location,
                                      const ZTString*& extension);
    [[nodiscard]] ZTError getAccountLocation(const char* name, std::string& location,
                                             const ZTString*& extension);
    [[nodiscard]] ZTError checkAccountExists(const char* name, char (*realName)[255]);
    void unlockAccount(const char* name);
    void renamedByController(const char* newName);

    // --- Domain slots.
    int accountsInDomain() override;
    void uninstallAndRelease() override;
    VDomainAccount* openPhysicalAccount(const char* name, ZTError& error,
                                        unsigned int* memberAddress) override;
    bool needsHeavyClose(VDomainAccount* account) override;
    void closeAccountHeavy(VDomainAccount* account) override;
    [[nodiscard]] ZTError deleteAllAccounts() override;
    [[nodiscard]] ZTError renameDomainData(const char* newName) override;
    [[nodiscard]] ZTError removeDomainData() override;
    [[nodiscard]] ZTError checkNewObjectName(const char* name, lockFlag lock) override;
    bool accountOrAliasExists(const char* name, char (*realName)[255]) override;
    AccountLookup lookUpAccountOrAlias(const char* name, char (*realName)[255]) override;
    void synchronizeSettings() override;
    ZTDictionary* listAccounts(const char* filter, int limit, int* total) override;
    [[nodiscard]] ZTError createAccount(const char* name, const char* kind, ZTDictionary* settings,
                                        bool externalInbox) override;
    [[nodiscard]] ZTError renameAccount(const char* oldName, const char* newName) override;
    [[nodiscard]] ZTError removeAccount(const char* name) override;
    [[nodiscard]] ZTError setSettings(VSettings* settings) override;
    ZTDictionary* getAccountSettings(const char* account, ZTError& error, bool proxy) override;
    VSettings* readAccountTemplate(ZTError& error) override;
    [[nodiscard]] ZTError setAccountTemplate(VSettings* accountTemplate) override;
    [[nodiscard]] ZTError setAccountDefaults(VSettings* defaults) override;
    [[nodiscard]] ZTError setDefaultWebUserSettings(VSettings* settings) override;
    std::string getListDirectory() const override;
    ZTMutableData* getWebInterfaceFile(const char* file, const ZTString* folder, ZTError& error,
                                       webInterface which) override;
    ZTDictionary* listWebInterfaceFiles(const ZTString* folder, ZTError& error,
                                        webInterface which) override;
    [[nodiscard]] ZTError putWebInterfaceFileOnDisk(const char* name, const ZTString* folder,
                                                    const void* bytes, std::size_t length,
                                                    webInterface which) override;
    [[nodiscard]] ZTError deleteWebInterfaceFileFromDisk(const char* name, const ZTString* folder,
                                                         webInterface which) override;
    void flushWebUserCache() override;
    ZTArray* getAccessRights(const char* account) override;
    [[nodiscard]] ZTError setAccessRights(const char* account, ZTArray* rights) override;
    ZTArray* getAccountAliases(const char* name) override;
    [[nodiscard]] ZTError setAccountAliases(const char* name, ZTArray* aliases) override;
    [[nodiscard]] ZTError setAliasesForMultipleAccounts(ZTDictionary* aliases) override;
    ZTDictionary* getAccountLists(const char* account, ZTError& error) override;
    // The per-list commands for a list of this domain, run by the controller, which holds the
    // domain's lists: GETLIST's settings (a new dictionary), UPDATELIST's changes, and LIST
    // with its words (mode and keywords) and the address as the caller wrote them.
    ZTDictionary* getList(const char* listName, ZTError& error);
    // The names of the domain's lists as the controller last told them: asked when the domain
    // is made, after every poll of the update records and by refreshListNames, so that
    // routing reads them without waiting for the controller.
    std::vector<std::string> listNames() const;
    void refreshListNames();
    [[nodiscard]] ZTError updateList(const char* listName, ZTDictionary* changes);
    [[nodiscard]] ZTError listSubscriber(const char* listName, const char* words, const char* address);
    [[nodiscard]] ZTError createList(const char* listName, const char* owner) override;
    [[nodiscard]] ZTError removeList(const char* listName) override;
    [[nodiscard]] ZTError renameList(const char* oldName, const char* newName) override;
    [[nodiscard]] ZTError setGroups(ZTDictionary* groups) override;
    [[nodiscard]] ZTError createGroup(const char* name, ZTDictionary* settings) override;
    [[nodiscard]] ZTError renameGroup(const char* oldName, const char* newName) override;
    [[nodiscard]] ZTError removeGroup(const char* name) override;
    [[nodiscard]] ZTError setGroup(const char* name, ZTDictionary* record) override;
    [[nodiscard]] ZTError setForwarders(ZTDictionary* forwarders) override;
    [[nodiscard]] ZTError createForwarder(const char* name, const char* address) override;
    [[nodiscard]] ZTError removeForwarder(const char* name) override;
    [[nodiscard]] ZTError replaceForwarder(const char* oldName, const char* newName,
                                           const char* address) override;
    ZTArray* readDomainRPOPRecords() override;
    [[nodiscard]] ZTError updateDomainRPOPRecords(ZTArray* records) override;
    ZTArray* getAccountRPOP(const char* account, ZTError& error) override;
    [[nodiscard]] ZTError setAccountRPOP(const char* account, ZTArray* records, int editor) override;
    [[nodiscard]] ZTError setAlerts(ZTDictionary* alerts) override;
    ZTDictionary* getDomainInfo(ZTError& error) override;

    // The member's state (VDomainClusterSlavePrivate.h).
    struct Private;

private:
    // One service command about an account of this domain (null: about the domain).
    ZTObject* getAccountData(const char* command, const char* account, const ZTString* expectedClass,
                             ZTError& error, const ZBData* parameters = nullptr);
    [[nodiscard]] ZTError setAccountData(const char* command, const char* account, const char* word1,
                                         const char* word2, ZTObject* object);
    [[nodiscard]] ZTError readLocationReply(const char* verb, const char* name, const char* text,
                                            std::string& location, const ZTString*& extension);

    ZBRef<ZTString> folderPath;
    mutable ZBLock listNamesLock{"shared domain lists"};
    std::vector<std::string> knownLists;
};

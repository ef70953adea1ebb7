// VAdminCommander: the administration command interpreter. One line in, an error object or a
// result object out, run on behalf of one administrator account; argument readers, rights
// tests and the command-name table shared with the cluster code. Owned by one session and used
// by its thread only; no lock. The rights reader hook is installed at start-up (atomic).
// Errors: SyntaxError, UnknownCommandError, CannotMoveAccountsError, UnknownModuleError,
// IllegalSettingsValueError, AccessDeniedError, and whatever a reader or operation returns.
#pragma once

// system
#include <atomic>
#include <string>

// foundation
#include "foundation/ZBOpened.h"
#include "foundation/ZBRef.h"
#include "foundation/ZTError.h"
#include "foundation/ZTObject.h"

// accounts
#include "accounts/VAccountMailboxes.h"

class ZBArray;
class ZTArray;
class ZTDictionary;
class ZTString;
class VAccount;
class VDomain;
class VAdminCommander;

// One command of the interface above the interpreter: its word, short form and body. result:
// empty on entry; a body that answers with an object leaves it there.
using VCLIBody = ZTError (*)(VAdminCommander& commander, ZBRef<ZTObject>& result);

struct VCLICommand {
    const char* word;
    // Null when the command has no short form.
    const char* alias;
    VCLIBody body;
};

// Command words the interpreter and the cluster code share.
struct VCLICode {
    static const char createDomain[], createSharedDomain[], renameDomain[], removeDomain[],
        getDomain[], setDomain[], getAccountDefaults[], setAccountDefaults[],
        getAccountTemplate[], setAccountTemplate[], getWebUserDefaults[], setWebUserDefaults[],
        getDomainInfo[], clearWebCache[], getWebUserInterface[], getWebAdminInterface[],
        putWebUserInterface[], putWebAdminInterface[], listWebUserInterface[],
        listWebAdminInterface[], deleteWebUserInterface[], deleteWebAdminInterface[],
        getDomainAlerts[], setDomainAlerts[], getDomainGroups[], setDomainGroups[],
        getDomainForwarders[], setDomainForwarders[], createAccount[], renameAccount[],
        removeAccount[], getAccount[], setAccount[], updateAccount[], getAccountAliases[],
        setAccountAliases[], getAccountRights[], setAccountRights[], getAccountRPOP[],
        setAccountRPOP[], getAccountRules[], setAccountRules[], getAccountWebUser[],
        setAccountWebUser[], getGroup[], setGroup[], createGroup[], renameGroup[], removeGroup[],
        getForwarder[], createForwarder[], removeForwarder[];
};

class VAdminCommander : public ZTObject {
public:
    static const ZTConstantString ID;
    static const ZTConstantString SyntaxError;                // "Syntax Error"
    static const ZTConstantString UnknownCommandError;        // "Unknown Command"
    static const ZTConstantString CannotMoveAccountsError;    // "Cannot move accounts between domains"
    static const ZTConstantString UnknownModuleError;         // "Unknown Module"
    static const ZTConstantString IllegalSettingsValueError;  // "Illegal Settings Value"
    static const ZTConstantString WebInterfaceFileNotFoundError;  // "Web Interface File Not Found"
    // "you do not have the required access right": the account layer's object.
    static constexpr const ZTConstantString& AccessDeniedError =
        VAccountMailboxes::SystemAccessDeniedError;

    // The rights of an account (a new array, or null for none) and whether it belongs to the
    // main domain; by default those its file-stored domain keeps.
    using RightsReader = ZBRef<ZTArray> (*)(VAccount* account, bool& mainDomain);
    static void setRightsReader(RightsReader reader);
    // The command interface lies above the cluster code that uses the interpreter: its tables
    // (0, then 1) come through this hook, installed at start-up; without it every command is
    // unknown.
    using CommandTables = const VCLICommand* (*)(int table, int& count);
    static void setCommandTables(CommandTables tables);

    // The administrator is not retained: its session keeps it open for the commander's life.
    explicit VAdminCommander(VAccount* administrator);

    void prohibitProxing() { proxyingAllowed = false; }
    bool proxyingIsAllowed() const { return proxyingAllowed; }
    // line: without its line end. result: emptied first, then the command's answer if any.
    [[nodiscard]] ZTError executeCommand(const char* line, ZBRef<ZTObject>& result);
    const ZTString* classID() const override;
    // The command words of both tables, comma-separated, for HELP; each checks its rights
    // when run (several serve an account's own user or a list's owner too).
    static std::string commandWords();

    // --- For the command bodies.
    VAccount* getAdministrator() const { return administrator; }
    // Server right: a main-domain account holding the right or "Master".
    bool hasServerAccessRight(const char* right) const;
    [[nodiscard]] ZTError checkServerRight(const char* right) const;
    // Domain right: server administrators everywhere, a domain administrator in its domain.
    // rights (optional) receives a domain administrator's rights array (+1).
    [[nodiscard]] ZTError checkDomainRight(VDomain* domain, const char* right,
                                           ZTArray** rights) const;
    bool checkWord(const char* word);
    // Readers of the argument forms; each object read is new and the caller's.
    [[nodiscard]] ZTError readString(ZTString*& out);
    [[nodiscard]] ZTError readArray(ZTArray*& out);
    [[nodiscard]] ZTError readDictionary(ZTDictionary*& out);
    // The same for the value that ends the line, taken into a holder, and then checkEnd.
    [[nodiscard]] ZTError readLastArray(ZBRef<ZTArray>& out);
    [[nodiscard]] ZTError readLastDictionary(ZBRef<ZTDictionary>& out);
    int readNumber();
    // SyntaxError when anything but blanks is left on the line.
    [[nodiscard]] ZTError checkEnd();
    const char*& position() { return cursor; }
    // What a refusal names beyond its error (a key and its value, an alias's holder); the
    // session puts it after the error's text. Cleared by every command.
    void setErrorDetail(std::string text) { detail = std::move(text); }
    const std::string& errorDetail() const { return detail; }

    // A key naming the system user programs run as ("OSUserName", "ProgramUser"): only a Master
    // administrator changes it. AccessDeniedError when changes give it, in any case of the key,
    // a value other than current's (null: none); with keepCurrent an absent key takes current's value instead of
    // removing it (a whole replacement).
    [[nodiscard]] ZTError checkMasterKey(ZTDictionary* changes, const ZTDictionary* current,
                                         const ZTString* key, bool keepCurrent) const;

    // Removes every key the allowed list lacks (compared with case), last to first.
    static ZTDictionary* filterSettingsKeys(ZTDictionary* settings, ZBArray* allowed);
    // A domain administrator's filter: the keys it holds as rights, and with "BasicSettings"
    // also "RealName" and "Password". Null settings or rights: unchanged.
    static ZTDictionary* restrictAccountSettings(ZTDictionary* settings, ZTArray* rights);

private:
    VAccount* administrator;
    const char* cursor = nullptr;
    std::string detail;
    bool proxyingAllowed = true;
    static std::atomic<RightsReader> rightsReader;
    static std::atomic<CommandTables> commandTables;
};

// An account argument: a name with an optional "@domain"; closes the domain it opened.
class domainedAccount {
public:
    explicit domainedAccount(VDomain* defaultDomain) : domain(defaultDomain) {}
    ~domainedAccount();
    domainedAccount(const domainedAccount&) = delete;
    domainedAccount& operator=(const domainedAccount&) = delete;
    [[nodiscard]] ZTError readName(const char*& cursor);
    // Names an account without reading it (the administrator's own, for "*").
    void useAccount(const char* accountName, VDomain* accountDomain);
    const char* getName() const { return name; }
    VDomain* getDomain() const { return domain; }

private:
    ZBOpened<VDomain> opened;
    char name[256] = {};
    VDomain* domain;
};

// An optional domain argument: nothing or "*" keeps the default; closes the domain it opened.
class optionedDomain {
public:
    explicit optionedDomain(VDomain* defaultDomain) : domain(defaultDomain) {}
    ~optionedDomain();
    optionedDomain(const optionedDomain&) = delete;
    optionedDomain& operator=(const optionedDomain&) = delete;
    [[nodiscard]] ZTError readDomain(const char*& cursor);
    VDomain* getDomain() const { return domain; }

private:
    ZBOpened<VDomain> opened;
    VDomain* domain;
};

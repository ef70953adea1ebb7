// A shared domain on a member: fetched from the controller, its accounts locked there before
// they are opened from the shared folder, its changes sent there as command lines. A local copy
// changes only once the controller took the change (or from its update record).

// system
#include <cstring>
#include <string>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZBRef.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/MailUtils.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VSettings.h"

// domains
#include "domains/VDomainObjects.h"
#include "domains/VDomainRegistry.h"
#include "domains/VDomainWebFiles.h"

// accounts
#include "accounts/VAccount.h"

// admin
#include "admin/VAdminCommander.h"
#include "admin/VProxyAdmin.h"

// this folder
#include "cluster/VDomainClusterController.h"
#include "cluster/VDomainClusterSlave.h"
#include "cluster/VDomainClusterSlavePrivate.h"

constinit const ZTConstantString VDomainClusterSlave::ID{"VDomainClusterSlave"};
constinit const ZTConstantString VDomainClusterSlave::ControllerOnlyError{
    "operation is supported on the Cluster Controller only"};
constinit const ZTConstantString VDomainClusterSlave::FrontendAccountError{
    "accounts cannot be opened on a frontend server"};
constinit const ZTConstantString VDomainClusterSlave::NotControlledDomainError{"Not a controlled Domain"};
constinit const ZTConstantString VDomainClusterSlave::BadControllerPathError{
    "Cluster controller sent a bad account path"};

namespace {

// The word of text at cursor (blanks skipped first), ending at a blank or the end.
std::string nextWord(const char*& cursor)
{
    while (*cursor == ' ') cursor++;
    // The cursor is left at the end of the word, so repeated calls walk through a line: "a bc"
    // gives "a", then "bc", then an empty string, which also stands for a missing word.
    const char* start = cursor;
    while (*cursor != 0 && *cursor != ' ') cursor++;
    return std::string(start, size_t(cursor - start));
}

// "name@domain" in double quotes, the form of the words that name a second object.
std::string quotedAddress(const char* name, const char* domain)
{
    // Puts the quotes on without escaping anything, so the name has to be checked with plainName
    // first.
    return std::string("\"") + name + "@" + domain + "\"";
}

// Guards names that are placed in command lines as bare or simply quoted words. It adds to the
// domain's own name check that two dots in a row are refused, and so is null.
bool plainName(const char* name)
{
    return name != nullptr && VDomain::checkAccountName(name) == nullptr && std::strstr(name, "..") == nullptr;
}

// The file reference of the interface-file lines: the name, or folder "/" name, as a string.
std::string fileReference(const char* name, const ZTString* folder)
{
    std::string path = folder != nullptr ? std::string(folder->cString()) + "/" + name : std::string(name);
    ZTString text(path.c_str(), ZTObject::plainObject);
    ZBMutableData out;
    // The path is written in the string's own text form and not pasted in raw, as folder names are
    // not checked here.
    text.dumpAsText(out);
    return std::string(out.bytes(), out.length());
}

const char* interfaceCommand(VDomain::webInterface which, const char* user, const char* admin)
{
    // Any value other than webUserInterface selects the administrator's command.
    return which == VDomain::webUserInterface ? user : admin;
}

}  // namespace

// Builds the local copy from six requests to the controller, then the list names. The domain is
// put in the registry after the copy is filled, so that other threads do not find it half read.
VDomainClusterSlave::VDomainClusterSlave(const char* domainName) : VDomainFile(domainName, true)
{
    setName(domainName);
    // A frontend keeps no folder path. openPhysicalAccount tests for that, and the methods that
    // build paths turn frontends away first.
    if (!isClusterFrontEnd) folderPath.set(sharedDomainsDirectoryName->stringByAppendingPathComponent(domainName));
    ZBAutoreleasePool pool;
    struct Fetch {
        const char* command;
        const char* what;
    };
    // The order is tied to the switch below, which picks the reader by index. A new entry needs
    // its own case and a higher loop bound, or it lands in the default branch.
    static constexpr Fetch fetches[] = {
        {"GETDOMAIN", "settings"},         {"GETACCOUNTDEFAULTS", "default account settings"},
        {"GETDOMAINALERTS", "alerts"},     {"GETDOMAINGROUPS", "groups"},
        {"GETDOMAINFORWARDERS", "forwarders"}, {"GETWEBUSERDEFAULTS", "default WebUser settings"},
    };
    bool failed = false;
    for (int i = 0; i < 6 && !failed; i++) {
        ZTError error = nullptr;
        ZBRef<ZTObject> object = ZBRef<ZTObject>::adopt(getAccountData(fetches[i].command, nullptr, &ZTDictionary::ID, error));
        auto* dictionary = static_cast<ZTDictionary*>(object.get());
        // A reply that is empty without an error leaves that part of the domain as it was and does
        // not count as a failure.
        if (error == nullptr && dictionary != nullptr) {
            switch (i) {
            case 0: error = settings().initDomainSettings(VSettings::Of(dictionary)); break;
            case 1: settings().initAccountDefaultSettings(VSettings::Of(dictionary)); break;
            case 2: error = objects().initAlerts(dictionary); break;
            case 3: error = objects().initGroups(dictionary); break;
            case 4: error = objects().initForwarders(dictionary); break;
            default: settings().initDefaultWebUserSettings(VSettings::Of(dictionary)); break;
            }
        }
        // Catches both a failed request and data that the local reader refuses. The first failure
        // ends the loop.
        if (error != nullptr) {
            clusterLog(0, "failed to read %s %s. %X", getName(), fetches[i].what, error);
            failed = true;
        }
    }
    // A member must not serve a domain with part of its settings missing, so the server is
    // stopped. A failure to read the list names is milder: refreshListNames logs it and goes on.
    if (failed) AbendServer();
    else refreshListNames();
    VDomainRegistry::installDomain(this);
    Private::noteDomain(getName(), true);
}

// Undoes the note made at the end of the constructor.
VDomainClusterSlave::~VDomainClusterSlave() { Private::noteDomain(getName(), false); }

const ZTString* VDomainClusterSlave::classID() const { return &ID; }

// The object returned belongs to the caller, and the callers here adopt it or pass it on. They
// cast it to expectedClass without a further test, so they depend on the class being checked
// before it comes back.
ZTObject* VDomainClusterSlave::getAccountData(const char* command, const char* account,
                                              const ZTString* expectedClass, ZTError& error,
                                              const ZBData* parameters)
{
    return Private::get(command, getName(), account, expectedClass, error, parameters);
}

// Each of word1 and word2 may carry several words already put together, such as a FILE reference
// followed by DATA. Any quoting is the caller's work.
ZTError VDomainClusterSlave::setAccountData(const char* command, const char* account, const char* word1,
                                            const char* word2, ZTObject* object)
{
    return Private::set(command, getName(), account, word1, word2, object);
}

// --- Locker requests.

int VDomainClusterSlave::replyCode(const char*& text)
{
    while (*text == ' ') text++;
    // A reply that does not start with a digit gives -1, which matches none of the codes the
    // callers know. Otherwise text moves past the number: for "201 x y" the result is 201 and the
    // rest is " x y".
    if (*text < '0' || *text > '9') return -1;
    return ZTReadNumberFromString(&text);
}

// Accepts a path made of plain names joined by single slashes, so that appending it to the
// domain's folder cannot lead out of that folder. "a/b" passes; "/a", "a//b" and "a/" fail on an
// empty part, and "a/../b" on a part that starts with a dot.
bool VDomainClusterSlave::safeRelativePath(const std::string& path)
{
    if (path.empty() || path.size() > 1024) return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = path.find('/', start);
        std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // Empty parts (a leading "/", "//"), hidden ones and "." or ".." all start with a dot
        // or are empty.
        if (part.empty() || part[0] == '.') return false;
        // Read as unsigned, so bytes of 0x80 and above, as in UTF-8 names, are not mistaken for
        // control characters.
        for (unsigned char c : part)
            if (c < ' ' || c == 0x7F || c == '\\') return false;
        if (slash == std::string::npos) return true;
        // After a trailing slash start equals the length of the path. The next part is then empty
        // and is refused.
        start = slash + 1;
    }
}

// The reply has the location first and the type second, separated by blanks, so a location cannot
// contain a blank. Both must be there.
bool VDomainClusterSlave::readLocation(const char* text, std::string& location, std::string& type)
{
    location = nextWord(text);
    type = nextWord(text);
    if (type.size() > 19) type.resize(19);
    return !type.empty() && safeRelativePath(location);
}

ZTError VDomainClusterSlave::readLocationReply(const char* verb, const char* name, const char* text,
                                               std::string& location, const ZTString*& extension)
{
    std::string type;
    if (!readLocation(text, location, type)) {
        // readLocation advanced its own copy of the pointer, so the line shows the reply from its
        // first word, cut to 80 characters.
        clusterLog(0, "%s for %s@%s: refused the reply '%s'", verb, name, getName(), std::string(text).substr(0, 80).c_str());
        location.clear();
        return &BadControllerPathError;
    }
    // The result points at an extension known to this server, which stays valid without being
    // released. On an error the location is cleared, so that no caller uses half an answer.
    extension = VAccount::extensionForAccountType(type.c_str());
    if (extension == nullptr) {
        clusterLog(1, "unknown account type for: %s@%s", name, getName());
        location.clear();
        return &ControllerConnectionError;
    }
    return nullptr;
}

// Asks the controller for the account and turns its reply code into an error: 201 grants the lock
// and brings the location, 400 names the server that has the account, 550 means no such account.
// Other codes count as a broken connection. After a null result the caller has to call
// unlockAccount at some point.
ZTError VDomainClusterSlave::lockAccount(const char* name, unsigned int& address, std::string& location,
                                         const ZTString*& extension)
{
    // The reply text lies in this block, so the block has to live until the parsing is done.
    controllerRequestBlock block;
    ZT_TRY(sendControllerCommand("LOCK", name, getName(), &block));
    const char* text = block.text;
    int code = replyCode(text);
    if (code == 201) {
        ZTError error = readLocationReply("LOCK", name, text, location, extension);
        // The controller holds it for us now; an answer we cannot use (a bad path, a type
        // this server has no files for) must not keep it.
        if (error != nullptr) unlockAccount(name);
        return error;
    }
    if (code == 400) {
        while (*text == ' ') text++;
        const char* cursor = text;
        address = ZTTextToInetAddress(&cursor);
        // Zero means that no address could be read. Without one there is nowhere to proxy to, so
        // the answer counts as a connection error.
        return address != 0 ? &AccountShouldProxy : &ControllerConnectionError;
    }
    if (code == 550) return &VAccount::AccountNotFoundError;
    return &ControllerConnectionError;
}

// PATH reads the location without locking, so unlike lockAccount there is nothing to give back on
// a bad reply.
ZTError VDomainClusterSlave::getAccountLocation(const char* name, std::string& location,
                                                const ZTString*& extension)
{
    if (isClusterFrontEnd) return &FrontendAccountError;
    controllerRequestBlock block;
    ZT_TRY(sendControllerCommand("PATH", name, getName(), &block));
    const char* text = block.text;
    int code = replyCode(text);
    if (code == 201) return readLocationReply("PATH", name, text, location, extension);
    if (code == 550) return &VAccount::AccountNotFoundError;
    return &ControllerConnectionError;
}

ZTError VDomainClusterSlave::checkAccountExists(const char* name, char (*realName)[255])
{
    controllerRequestBlock block;
    ZT_TRY(sendControllerCommand("EXISTS", name, getName(), &block));
    const char* text = block.text;
    int code = replyCode(text);
    if (code == 201) {
        std::string word = nextWord(text);
        // The upper bound lets the word and its closing zero fit the caller's 255 bytes: 253 and 1
        // make 254. A reply without a name is treated as no account.
        if (word.empty() || word.size() > 253) return &VAccount::AccountNotFoundError;
        if (realName != nullptr) {
            std::memcpy(*realName, word.c_str(), word.size() + 1);
        }
        return nullptr;
    }
    if (code == 550) return &VAccount::AccountNotFoundError;
    return &ControllerConnectionError;
}

// Reports nothing to the caller, which is already closing the account or giving up on it and could
// not act on an error.
void VDomainClusterSlave::unlockAccount(const char* name)
{
    controllerRequestBlock block;
    if (sendControllerCommand("UNLOCK", name, getName(), &block) != nullptr) return;
    const char* text = block.text;
    // A refusal leaves the controller's record as it was; the locker connection is still sound.
    if (replyCode(text) != 200) clusterLog(0, "bad response on UNLOCK for %s@%s", name, getName());
}

// --- Domain slots.

int VDomainClusterSlave::accountsInDomain()
{
    // A limit of 0 asks for the total without needing any names. The total is set to 0 before the
    // request, so a failed request counts as an empty domain.
    int total = 0;
    ZBRef<ZTDictionary> list = ZBRef<ZTDictionary>::adopt(listAccounts("", 0, &total));
    return total;
}

void VDomainClusterSlave::uninstallAndRelease()
{
    // Leaves the registry before the reference is given up, so that no new user can find an object
    // that is about to go.
    VDomainRegistry::uninstallDomain(this);
    release();
}

// Locks at the controller first and opens the files from the shared folder after that. Each
// failure past the lock gives the lock back before returning, since the controller would otherwise
// keep the account for a server that does not have it open.
VDomainAccount* VDomainClusterSlave::openPhysicalAccount(const char* name, ZTError& error,
                                                         unsigned int* memberAddress)
{
    unsigned int address = VDomainClusterController::localAddress();
    std::string location;
    const ZTString* extension = nullptr;
    error = lockAccount(name, address, location, extension);
    // Set before the error is looked at: with AccountShouldProxy it is the address the caller has
    // to go to, and on success it is this server's own.
    if (memberAddress != nullptr) *memberAddress = address;
    if (error != nullptr) return nullptr;
    // The controller normally sends a frontend elsewhere. Should it grant the lock all the same,
    // the lock is returned, because there is no folder here to open files from.
    if (isClusterFrontEnd || !folderPath) {
        error = &FrontendAccountError;
        unlockAccount(name);
        return nullptr;
    }
    ZBAutoreleasePool pool;
    ZTString* path = folderPath->stringByAppendingPathComponentAndExtension(location.c_str(), extension);
    VDomainAccount* account =
        VDomainLocal::openAccountFiles(name, this, path->cString(), extension->cString(), error);
    if (account == nullptr) unlockAccount(name);
    return account;
}

// Makes each close go through closeAccountHeavy, which sends the UNLOCK.
bool VDomainClusterSlave::needsHeavyClose(VDomainAccount*) { return true; }

void VDomainClusterSlave::closeAccountHeavy(VDomainAccount* account)
{
    unlockAccount(account->getName());
    VDomainFile::closeAccountHeavy(account);
}

// These slots would change the shared files or names directly. They refuse at once, without a
// request to the controller.
ZTError VDomainClusterSlave::deleteAllAccounts() { return &ControllerOnlyError; }
ZTError VDomainClusterSlave::renameDomainData(const char*) { return &ControllerOnlyError; }
ZTError VDomainClusterSlave::removeDomainData() { return &ControllerOnlyError; }
ZTError VDomainClusterSlave::checkNewObjectName(const char*, lockFlag) { return &ControllerOnlyError; }

bool VDomainClusterSlave::accountOrAliasExists(const char* name, char (*realName)[255])
{
    // Any error reads as false here, a lost connection included. A caller that has to tell the two
    // apart uses lookUpAccountOrAlias.
    return checkAccountExists(name, realName) == nullptr;
}

VDomain::AccountLookup VDomainClusterSlave::lookUpAccountOrAlias(const char* name, char (*realName)[255])
{
    ZTError error = checkAccountExists(name, realName);
    if (error == nullptr) return AccountLookup::found;
    // Errors are told apart by address. Only the controller's own answer that the account does not
    // exist gives missing; a failed request says nothing about the account and gives unknown.
    return error == &VAccount::AccountNotFoundError ? AccountLookup::missing : AccountLookup::unknown;
}

void VDomainClusterSlave::synchronizeSettings() { checkUpdates(); }

// Sends the filter text and a limit, with a null filter sent as empty text and a negative limit as
// 0. The reply is an array holding the total and then the dictionary of accounts. The total may be
// larger than the number of entries, since the limit applies to the names.
ZTDictionary* VDomainClusterSlave::listAccounts(const char* filter, int limit, int* total)
{
    if (total != nullptr) *total = 0;
    ZTString filterText(filter != nullptr ? filter : "", plainObject);
    ZBMutableData parameters;
    parameters.appendCString("FILTER ");
    filterText.dumpAsText(parameters);
    parameters.appendCString(" ");
    parameters.appendCString(std::to_string(limit > 0 ? limit : 0).c_str());
    ZTError error = nullptr;
    ZBRef<ZTObject> reply =
        ZBRef<ZTObject>::adopt(getAccountData("LISTACCOUNTSANDTOTAL", nullptr, &ZTArray::ID, error, &parameters));
    ZBRef<ZTDictionary> accounts;
    if (reply) {
        auto* array = static_cast<ZTArray*>(reply.get());
        ZTObject* count = array->objectAtIndexOfClass(0, &ZTString::ID);
        auto* dictionary = static_cast<ZTDictionary*>(array->objectAtIndexOfClass(1, &ZTDictionary::ID));
        // Both parts are required. A reply that lacks one is treated like a failed request, and
        // total stays 0.
        if (count == nullptr || dictionary == nullptr) error = &ControllerConnectionError;
        else {
            int n = ZTStringToNum(array->cStringAtIndex(0));
            if (total != nullptr) *total = n > 0 ? n : 0;
            // The dictionary belongs to the reply array, which is released on return, so it is
            // shared here and not adopted.
            accounts.set(dictionary);
        }
    }
    if (error != nullptr) clusterLog(1, "Failed to read '%s' account list. %X", getName(), error);
    // A caller that asked for names gets an empty dictionary on failure and need not test for
    // null. With a limit of 0 the result may be null.
    if (!accounts && limit > 0) return new ZTDictionary(plainObject);
    return accounts.pass();
}

ZTError VDomainClusterSlave::createAccount(const char* name, const char* kind, ZTDictionary* settings,
                                           bool externalInbox)
{
    const char* type = nullptr;
    // The caller gives a file extension while the command takes an account type, so it is
    // translated. An extension without a type leaves the word out, as if no kind were given.
    if (kind != nullptr) {
        ZTString extension(kind, plainObject);
        const ZTString* found = VAccount::typeForAccountExtension(&extension);
        type = found != nullptr ? found->cString() : nullptr;
    }
    return setAccountData("CREATEACCOUNT", name, type, externalInbox ? "EXTERNAL" : nullptr, settings);
}

ZTError VDomainClusterSlave::renameAccount(const char* oldName, const char* newName)
{
    // The new name goes into a quoted word without escaping, so it is checked here before the line
    // is put together.
    if (!plainName(newName)) return &BadAccountNameError;
    std::string into = " INTO " + quotedAddress(newName, getName());
    return setAccountData("RENAMEACCOUNT", oldName, into.c_str(), nullptr, nullptr);
}

ZTError VDomainClusterSlave::removeAccount(const char* name)
{
    return setAccountData("DELETEACCOUNT", name, nullptr, nullptr, nullptr);
}

ZTError VDomainClusterSlave::setSettings(VSettings* settings)
{
    // There are three outcomes: the controller took the settings and they are applied here; it
    // refused them or never got them, and nothing changes; or its answer is unknown, in which case
    // the error is returned but the staged key is kept.
    ZTError forwarded = setAccountData("SETDOMAIN", nullptr, nullptr, nullptr, settings);
    // Short of the controller's own refusal, or a request that never left (no connection, a
    // line that cannot be formed), it may have stored the change (its answer lost, the
    // connection gone): a new key stays beside ours until the certificate arrives, or the
    // certificate would find its key nowhere.
    bool notStored = VProxyAdmin::leftUndone(forwarded) || forwarded == &ControllerConnectionError;
    if (forwarded != nullptr && !notStored) keys().keepStagedKey();
    ZT_TRY(forwarded);
    (void)this->settings().initDomainSettings(settings);
    return nullptr;
}

// A backend finds the path at the controller and reads the settings file from the shared folder,
// without locking or opening the account. The dictionary returned belongs to the caller.
ZTDictionary* VDomainClusterSlave::getAccountSettings(const char* account, ZTError& error, bool proxy)
{
    // A frontend has no folder to read: the server that holds or is given the account answers.
    if (isClusterFrontEnd) {
        ZTObject* read = accountGetCommand(
            account,
            [](VDomainAccount& opened, ZTError& failed) -> ZTObject* {
                // An opened object that is not a VAccount has no settings to offer and gives
                // AccountNotHereError.
                auto* held = dynamic_cast<VAccount*>(&opened);
                const VSettings* settings = held != nullptr ? held->getSettings() : nullptr;
                if (settings == nullptr) failed = &VDomain::AccountNotHereError;
                // A copy, because the original belongs to the account, which may be closed before
                // the caller is done.
                return settings != nullptr ? new ZTDictionary(*settings, plainObject) : nullptr;
            },
            VCLICode::getAccount, &ZTDictionary::ID, error, proxy);
        return static_cast<ZTDictionary*>(read);
    }
    std::string location;
    const ZTString* extension = nullptr;
    error = getAccountLocation(account, location, extension);
    if (error != nullptr) return nullptr;
    std::string path = std::string(folderPath->cString()) + "/" + location;
    // A folder account keeps its settings inside its folder, other types beside their file. For
    // location "a/bob" and the folder extension E this gives "a/bob.E/account.settings", otherwise
    // "a/bob.settings", both below the domain's folder.
    path += extension == &VAccount::FolderAccountExtension ? "." + std::string(extension->cString()) + "/account.settings"
                                                            : ".settings";
    ZBRef<ZTString> file = ZBRef<ZTString>::adopt(new ZTString(path.c_str(), plainObject));
    return VSettings::settingsWithFile(file.get(), plainObject);
}

VSettings* VDomainClusterSlave::readAccountTemplate(ZTError& error)
{
    ZBRef<ZTObject> reply = ZBRef<ZTObject>::adopt(getAccountData("GETACCOUNTTEMPLATE", nullptr, &ZTDictionary::ID, error));
    if (!reply) return nullptr;
    // Copied into a VSettings of its own, as the reply is a plain dictionary that is released on
    // return.
    return new VSettings(*static_cast<ZTDictionary*>(reply.get()), plainObject);
}

ZTError VDomainClusterSlave::setAccountTemplate(VSettings* accountTemplate)
{
    return setAccountData("SETACCOUNTTEMPLATE", nullptr, nullptr, nullptr, accountTemplate);
}

ZTError VDomainClusterSlave::setAccountDefaults(VSettings* defaults)
{
    // The controller goes first. If it refuses, the method returns here and the local copy still
    // agrees with the controller's.
    ZT_TRY(setAccountData("SETACCOUNTDEFAULTS", nullptr, nullptr, nullptr, defaults));
    settings().initAccountDefaultSettings(defaults);
    return nullptr;
}

ZTError VDomainClusterSlave::setDefaultWebUserSettings(VSettings* settings)
{
    ZT_TRY(setAccountData("SETWEBUSERDEFAULTS", nullptr, nullptr, nullptr, settings));
    this->settings().initDefaultWebUserSettings(settings);
    return nullptr;
}

std::string VDomainClusterSlave::getListDirectory() const { return std::string(); }

// Fetches one file as a Base64 string and decodes it into data owned by the caller. A name that
// fails the check is refused here, before a command line is made of it.
ZTMutableData* VDomainClusterSlave::getWebInterfaceFile(const char* file, const ZTString* folder, ZTError& error,
                                                        webInterface which)
{
    error = nullptr;
    if (file == nullptr || !VDomainWebFiles::checkWebInterfaceSimpleFileName(file)) {
        error = &VDomainWebFiles::IllegalInterfaceFileNameError;
        return nullptr;
    }
    std::string words = "FILE " + fileReference(file, folder);
    ZBMutableData parameters;
    parameters.appendCString(words.c_str());
    ZBRef<ZTObject> reply = ZBRef<ZTObject>::adopt(getAccountData(
        interfaceCommand(which, "GETWEBUSERINTERFACE", "GETWEBADMININTERFACE"), nullptr, &ZTString::ID, error,
        &parameters));
    if (!reply) return nullptr;
    auto* text = static_cast<ZTString*>(reply.get());
    unsigned int length = unsigned(std::strlen(text->cString()));
    // Sized for the longest possible result, as the true length is known after decoding: 4
    // characters give 3 bytes, fewer with padding. The decoder is told a limit one byte below the
    // buffer's size, and setLength then cuts the data to what was written.
    auto* data = new ZTMutableData(Base64DecodedMaxLength(length) + 1, plainObject);
    unsigned int decoded = DecodeBase64(text->cString(), length, data->mutableBytes(), Base64DecodedMaxLength(length));
    data->setLength(decoded);
    return data;
}

ZTDictionary* VDomainClusterSlave::listWebInterfaceFiles(const ZTString* folder, ZTError& error,
                                                         webInterface which)
{
    ZBMutableData parameters;
    // Without a folder no PATH word is sent and the parameters stay empty.
    if (folder != nullptr) {
        parameters.appendCString("PATH ");
        folder->dumpAsText(parameters);
    }
    ZTObject* reply = getAccountData(interfaceCommand(which, "LISTWEBUSERINTERFACE", "LISTWEBADMININTERFACE"),
                                     nullptr, &ZTDictionary::ID, error, &parameters);
    return static_cast<ZTDictionary*>(reply);
}

ZTError VDomainClusterSlave::putWebInterfaceFileOnDisk(const char* name, const ZTString* folder,
                                                       const void* bytes, std::size_t length,
                                                       webInterface which)
{
    // Checked before encoding, which spares the work and keeps the length within the unsigned type
    // used below.
    if (length > VDomainWebFiles::maxWebInterfaceFile) return &VDomainWebFiles::WebFileTooLargeError;
    std::string encoded(Base64EncodedLength(unsigned(length)), 0);
    // The string starts at the computed size and is then cut to the number of characters written,
    // so no zero bytes get into the command line.
    encoded.resize(EncodeBase64(bytes, unsigned(length), encoded.data(), unsigned(encoded.size())));
    // The Base64 alphabet has no quote and no backslash, so plain quotes are enough around the
    // data.
    std::string words = "FILE " + fileReference(name, folder) + " DATA \"" + encoded + "\"";
    return setAccountData(interfaceCommand(which, "PUTWEBUSERINTERFACE", "PUTWEBADMININTERFACE"), nullptr,
                          words.c_str(), nullptr, nullptr);
}

ZTError VDomainClusterSlave::deleteWebInterfaceFileFromDisk(const char* name, const ZTString* folder,
                                                            webInterface which)
{
    std::string words = "FILE " + fileReference(name, folder);
    return setAccountData(interfaceCommand(which, "DELETEWEBUSERINTERFACE", "DELETEWEBADMININTERFACE"), nullptr,
                          words.c_str(), nullptr, nullptr);
}

void VDomainClusterSlave::flushWebUserCache()
{
    // The method has no result, so a failure shows in the log alone.
    if (ZTError error = setAccountData("CLEARWEBUSERCACHE", nullptr, nullptr, nullptr, nullptr))
        clusterLog(1, "CLEARWEBUSERCACHE(%s) failed. %X", getName(), error);
}

ZTArray* VDomainClusterSlave::getAccessRights(const char* account)
{
    ZTError error = nullptr;
    ZTObject* reply = getAccountData("GETACCOUNTRIGHTS", account, &ZTArray::ID, error);
    // There is no way to report an error here, so a failed request looks like an account without
    // rights. The array belongs to the caller in both cases.
    return reply != nullptr ? static_cast<ZTArray*>(reply) : new ZTArray(0, plainObject);
}

ZTError VDomainClusterSlave::setAccessRights(const char* account, ZTArray* rights)
{
    return setAccountData("SETACCOUNTRIGHTS", account, nullptr, nullptr, rights);
}

ZTArray* VDomainClusterSlave::getAccountAliases(const char* name)
{
    ZTError error = nullptr;
    ZTObject* reply = getAccountData("GETACCOUNTALIASES", name, &ZTArray::ID, error);
    // As with the rights, a failure gives an empty array that the caller owns.
    return reply != nullptr ? static_cast<ZTArray*>(reply) : new ZTArray(0, plainObject);
}

ZTError VDomainClusterSlave::setAccountAliases(const char* name, ZTArray* aliases)
{
    return setAccountData("SETACCOUNTALIASES", name, nullptr, nullptr, aliases);
}

// Sends one command per account and stops at the first failure; the accounts before it keep their
// new aliases. Entries whose value is not an array are passed over, and a null dictionary is a
// success with nothing to do.
ZTError VDomainClusterSlave::setAliasesForMultipleAccounts(ZTDictionary* aliases)
{
    if (aliases == nullptr) return nullptr;
    for (unsigned int i = 0; i < aliases->count(); i++) {
        ZTArray* list = aliases->arrayAtIndex(i);
        const char* key = aliases->keyAtIndex(i);
        if (list == nullptr || key == nullptr) continue;
        ZT_TRY(setAccountAliases(key, list));
    }
    return nullptr;
}

ZTDictionary* VDomainClusterSlave::getAccountLists(const char* account, ZTError& error)
{
    if (account != nullptr)
        return static_cast<ZTDictionary*>(getAccountData("GETACCOUNTLISTS", account, &ZTDictionary::ID, error));
    // Every list of the domain: GETACCOUNTLISTS needs an owner, so the controller is asked for
    // the names alone; their subscriber counts are not known here.
    ZBRef<ZTObject> reply = ZBRef<ZTObject>::adopt(getAccountData("LISTLISTS", nullptr, &ZTArray::ID, error));
    if (!reply) return nullptr;
    auto* names = static_cast<ZTArray*>(reply.get());
    auto* lists = new ZTDictionary(plainObject);
    // The names become the keys, and the value "-1" takes the place of a count that was not
    // fetched.
    for (int i = 0; i < names->count(); i++)
        if (const char* name = names->cStringAtIndex(i)) lists->setCStringForKey("-1", name);
    return lists;
}

std::vector<std::string> VDomainClusterSlave::listNames() const
{
    ZBLockHolder hold(listNamesLock);
    // Returns a copy made under the lock, so the caller can walk it while refreshListNames
    // replaces the original.
    return knownLists;
}

// Asks the controller first and takes listNamesLock just for the swap, so readers of the names do
// not wait for the network.
void VDomainClusterSlave::refreshListNames()
{
    ZTError error = nullptr;
    ZBRef<ZTObject> reply = ZBRef<ZTObject>::adopt(getAccountData("LISTLISTS", nullptr, &ZTArray::ID, error));
    if (!reply) {
        // The names known before serve until the next poll.
        clusterLog(1, "failed to read %s lists. %X", getName(), error);
        return;
    }
    auto* array = static_cast<ZTArray*>(reply.get());
    std::vector<std::string> names;
    for (int i = 0; i < array->count(); i++)
        if (const char* name = array->cStringAtIndex(i)) names.emplace_back(name);
    ZBLockHolder hold(listNamesLock);
    // The former names end up in the local vector, which was declared before the lock holder and
    // so is freed after the lock is released.
    knownLists.swap(names);
}

ZTDictionary* VDomainClusterSlave::getList(const char* listName, ZTError& error)
{
    return static_cast<ZTDictionary*>(getAccountData("GETLIST", listName, &ZTDictionary::ID, error));
}

ZTError VDomainClusterSlave::updateList(const char* listName, ZTDictionary* changes)
{
    return setAccountData("UPDATELIST", listName, nullptr, nullptr, changes);
}

ZTError VDomainClusterSlave::listSubscriber(const char* listName, const char* words, const char* address)
{
    return setAccountData("LIST", listName, words, address, nullptr);
}

ZTError VDomainClusterSlave::createList(const char* listName, const char* owner)
{
    // The owner is sent as a bare word, so a name that could break up the line is refused here.
    if (!plainName(owner)) return &BadAccountNameError;
    return setAccountData("CREATELIST", listName, "FOR", owner, nullptr);
}

ZTError VDomainClusterSlave::removeList(const char* listName)
{
    return setAccountData("DELETELIST", listName, nullptr, nullptr, nullptr);
}

ZTError VDomainClusterSlave::renameList(const char* oldName, const char* newName)
{
    // Likewise a bare word after INTO. The old name is passed in the account's place and is not
    // checked here.
    if (!plainName(newName)) return &BadAccountNameError;
    return setAccountData("RENAMELIST", oldName, "INTO", newName, nullptr);
}

// The whole set cannot be replaced from a member. Single groups are changed with the methods
// below, each a command of its own.
ZTError VDomainClusterSlave::setGroups(ZTDictionary*) { return &ControllerOnlyError; }

ZTError VDomainClusterSlave::createGroup(const char* name, ZTDictionary* settings)
{
    return setAccountData("CREATEGROUP", name, nullptr, nullptr, settings);
}

ZTError VDomainClusterSlave::renameGroup(const char* oldName, const char* newName)
{
    // The same check as for accounts, reported with the error that belongs to groups.
    if (!plainName(newName)) return &BadGroupNameError;
    return setAccountData("RENAMEGROUP", oldName, "INTO", newName, nullptr);
}

ZTError VDomainClusterSlave::removeGroup(const char* name)
{
    return setAccountData("DELETEGROUP", name, nullptr, nullptr, nullptr);
}

ZTError VDomainClusterSlave::setGroup(const char* name, ZTDictionary* record)
{
    return setAccountData("SETGROUP", name, nullptr, nullptr, record);
}

// As with groups, forwarders are changed one at a time from a member.
ZTError VDomainClusterSlave::setForwarders(ZTDictionary*) { return &ControllerOnlyError; }

ZTError VDomainClusterSlave::createForwarder(const char* name, const char* address)
{
    if (address == nullptr) return &BadForwarderNameError;
    ZTString target(address, plainObject);
    ZBMutableData word;
    // An address may hold characters that do not fit a bare word, so it is sent in the text form
    // of a string.
    target.dumpAsText(word);
    std::string text(word.bytes(), word.length());
    return setAccountData("CREATEFORWARDER", name, "TO", text.c_str(), nullptr);
}

ZTError VDomainClusterSlave::removeForwarder(const char* name)
{
    return setAccountData("DELETEFORWARDER", name, nullptr, nullptr, nullptr);
}

ZTError VDomainClusterSlave::replaceForwarder(const char* oldName, const char* newName, const char* address)
{
    // Two commands at the controller: the new one first, so a refusal leaves the old in place.
    if (oldName != nullptr && newName != nullptr && std::strcmp(oldName, newName) == 0) {
        ZT_TRY(removeForwarder(oldName));
        return createForwarder(newName, address);
    }
    ZT_TRY(createForwarder(newName, address));
    return removeForwarder(oldName);
}

ZTArray* VDomainClusterSlave::readDomainRPOPRecords() { return nullptr; }
ZTError VDomainClusterSlave::updateDomainRPOPRecords(ZTArray*) { return &ControllerOnlyError; }

ZTArray* VDomainClusterSlave::getAccountRPOP(const char* account, ZTError& error)
{
    return static_cast<ZTArray*>(getAccountData("GETACCOUNTRPOP", account, &ZTArray::ID, error));
}

ZTError VDomainClusterSlave::setAccountRPOP(const char* account, ZTArray* records, int editor)
{
    // The editor goes along: the controller applies the narrower of it and its own session's.
    if (records == nullptr) return &ControllerConnectionError;
    ZBMutableData text;
    records->dumpAsText(text);
    std::string list(text.bytes(), text.length());
    // A negative editor is sent as 0, and 2 is sent as "EDITOR 2". The list goes before it as
    // ready text in the first word, because an object argument would leave no say over this order.
    std::string kind = "EDITOR " + std::to_string(editor < 0 ? 0 : editor);
    return setAccountData("SETACCOUNTRPOP", account, list.c_str(), kind.c_str(), nullptr);
}

ZTError VDomainClusterSlave::setAlerts(ZTDictionary* alerts)
{
    // The local alerts change after the controller has accepted them. The result of the local step
    // is ignored, as the change is already stored where it counts.
    ZT_TRY(setAccountData("SETDOMAINALERTS", nullptr, nullptr, nullptr, alerts));
    (void)objects().initAlerts(alerts);
    return nullptr;
}

ZTDictionary* VDomainClusterSlave::getDomainInfo(ZTError& error)
{
    return static_cast<ZTDictionary*>(getAccountData("GETDOMAININFO", nullptr, &ZTDictionary::ID, error));
}

ZTError VDomainClusterSlave::createSharedDomain(const char* name, VSettings* settings)
{
    // The name goes out as a plain word and not as the command's domain, which does not exist yet.
    // No local domain object is made here.
    if (!plainName(name)) return &BadDomainNameError;
    return Private::set("CREATESHAREDDOMAIN", nullptr, nullptr, name, nullptr, settings);
}

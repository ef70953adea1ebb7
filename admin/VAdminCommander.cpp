// The interpreter frame: dispatch, rights and the argument readers.

// system
#include <cstring>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/TextProtocol.h"

// directory
#include "directory/VCentralDirectory.h"

// accounts
#include "accounts/VAccount.h"
#include "accounts/VAccountAdminRules.h"

// domains
#include "domains/VDomain.h"
#include "domains/VDomainLocal.h"

// this folder
#include "admin/VAdminCommander.h"

// Interprets one text command of an administrator: it finds the command word in the installed
// tables and runs its body, which calls back for rights checks and arguments. The readers share
// one cursor into the line and move it on, so a body must read its arguments in the order they are
// written. Errors are constant objects returned by address, with null for success. The source of
// rights and the command tables are function pointers shared by all commanders, each with a
// default.
constinit const ZTConstantString VAdminCommander::ID{"VAdminCommander"};
constinit const ZTConstantString VAdminCommander::SyntaxError{"Syntax Error"};
constinit const ZTConstantString VAdminCommander::UnknownCommandError{"Unknown Command"};
constinit const ZTConstantString VAdminCommander::CannotMoveAccountsError{
    "Cannot move accounts between domains"};
constinit const ZTConstantString VAdminCommander::UnknownModuleError{"Unknown Module"};
constinit const ZTConstantString VAdminCommander::IllegalSettingsValueError{"Illegal Settings Value"};
constinit const ZTConstantString VAdminCommander::WebInterfaceFileNotFoundError{
    "Web Interface File Not Found"};


namespace {

// The rights the account's domain keeps for it (none for a kind that keeps none).
ZBRef<ZTArray> storedRights(VAccount* account, bool& mainDomain)
{
    VDomain* domain = account->getDomain();
    // Reported beside the rights because the same right counts for the whole server only when the
    // account sits in the main domain.
    mainDomain = domain != nullptr && domain->isMainDomain();
    return domain != nullptr ? ZBRef<ZTArray>::adopt(domain->getAccessRights(account->getName())) : nullptr;
}

}  // namespace

std::atomic<VAdminCommander::RightsReader> VAdminCommander::rightsReader{storedRights};

void VAdminCommander::setRightsReader(RightsReader reader)
{
    // Null puts the default back, so the checks can call the stored pointer without testing it.
    rightsReader.store(reader != nullptr ? reader : storedRights);
}

namespace {

// The default until tables are installed: with a count of 0, every line ends as an unknown
// command.
const VCLICommand* noCommands(int, int& count)
{
    count = 0;
    return nullptr;
}

}  // namespace

std::atomic<VAdminCommander::CommandTables> VAdminCommander::commandTables{noCommands};

void VAdminCommander::setCommandTables(CommandTables tables)
{
    commandTables.store(tables != nullptr ? tables : noCommands);
}

VAdminCommander::VAdminCommander(VAccount* administrator)
    : ZTObject(plainObject), administrator(administrator)
{
}

const ZTString* VAdminCommander::classID() const { return &ID; }

// Table 0 is searched before table 1 and the first match wins, so a word present in both runs from
// table 0. The result is null unless the body sets it.
ZTError VAdminCommander::executeCommand(const char* line, ZBRef<ZTObject>& result)
{
    ZBAutoreleasePool pool;
    result = nullptr;
    detail.clear();
    // Points into the caller's text, which must last for the whole call; the cursor is cleared on
    // each way out so that it does not outlast that text.
    cursor = line;
    for (int table = 0; table < 2; table++) {
        int count = 0;
        const VCLICommand* commands = commandTables.load()(table, count);
        for (int i = 0; i < count; i++) {
            const VCLICommand& command = commands[i];
            if (CheckKey(&cursor, command.word) ||
                (command.alias != nullptr && CheckKey(&cursor, command.alias))) {
                ZTError error = command.body(*this, result);
                cursor = nullptr;
                return error;
            }
        }
    }
    cursor = nullptr;
    return &UnknownCommandError;
}

// Lists the words in the order executeCommand tries them; aliases are left out.
std::string VAdminCommander::commandWords()
{
    std::string words;
    for (int table = 0; table < 2; table++) {
        int count = 0;
        const VCLICommand* commands = commandTables.load()(table, count);
        for (int i = 0; i < count; i++) {
            if (!words.empty()) words += ", ";
            words += commands[i].word;
        }
    }
    return words;
}

bool VAdminCommander::hasServerAccessRight(const char* right) const
{
    bool mainDomain = false;
    ZBRef<ZTArray> rights = rightsReader.load()(administrator, mainDomain);
    // Outside the main domain no right counts for the server, not even the master right, which
    // otherwise stands for any other.
    if (!mainDomain || rights.get() == nullptr) return false;
    return rights->containsCString(VAccount::keyMasterRights) || rights->containsCString(right);
}

ZTError VAdminCommander::checkServerRight(const char* right) const
{
    return hasServerAccessRight(right) ? nullptr : &AccessDeniedError;
}

// Success with a null handedOut means a server-wide administrator, whose rights set no limits
// here. An administrator of a single domain gets the rights array handed out, so that the caller
// can narrow the settings by it.
ZTError VAdminCommander::checkDomainRight(VDomain* domain, const char* right,
                                          ZTArray** handedOut) const
{
    if (handedOut != nullptr) *handedOut = nullptr;
    bool mainDomain = false;
    ZBRef<ZTArray> rights = rightsReader.load()(administrator, mainDomain);
    if (rights.get() == nullptr) return &AccessDeniedError;
    // Comes before the domain is looked at, so these administrators pass for any domain, even a
    // null one.
    if (mainDomain && (rights->containsCString(VAccount::keyMasterRights) || rights->containsCString(VAccount::keyAllDomainsRights)))
        return nullptr;
    // From here on only the administrator's own domain will do, and it takes the single-domain
    // right as well as the one asked for; a null right asks for nothing more.
    if (domain == nullptr || administrator->getDomain() != domain) return &AccessDeniedError;
    if (!rights->containsCString(VAccount::keySingleDomainRights)) return &AccessDeniedError;
    if (right != nullptr && !rights->containsCString(right)) return &AccessDeniedError;
    if (handedOut != nullptr) *handedOut = rights.pass();
    return nullptr;
}

// Lets an administrator without the master right send this key only with the value it already has.
// If the current value is "a", sending "a" passes and "b" is denied; if there is no current value,
// sending any is denied.
ZTError VAdminCommander::checkMasterKey(ZTDictionary* changes, const ZTDictionary* current,
                                        const ZTString* key, bool keepCurrent) const
{
    if (changes == nullptr || hasServerAccessRight(VAccount::keyMasterRights)) return nullptr;
    // Settings take their keys without case: "programuser" sets the same value.
    const char* name = key->cString();
    int at = current != nullptr ? current->indexForKeyIgnoringCase(name) : -1;
    ZTObject* held = at >= 0 ? current->objectAtIndex(unsigned(at)) : nullptr;
    bool given = false;
    // Goes through every spelling of the key: the dictionary may hold it more than once in
    // different case, and a check of the first alone would let a different value through under the
    // second.
    for (int i = changes->indexForKeyIgnoringCase(name); i >= 0; i = changes->indexForKeyIgnoringCase(name, unsigned(i) + 1)) {
        given = true;
        if (held == nullptr || !changes->objectAtIndex(unsigned(i))->isEqualTo(held)) return &AccessDeniedError;
    }
    // With keepCurrent, a key left out is filled in with the held value, so the changes carry it
    // on.
    if (!given && keepCurrent && held != nullptr) changes->setObjectForKey(held, key);
    return nullptr;
}

bool VAdminCommander::checkWord(const char* word) { return CheckKey(&cursor, word); }

namespace {

// One value of the command line in its text form; a reader that fails without saying why is
// taken for a syntax error.
template <class Value>
ZTError readValue(const char*& cursor, Value*& out)
{
    ZTScanWhiteSpaces(&cursor);
    ZTError error = nullptr;
    out = Value::readFromCString(&cursor, error, ZTObject::plainObject);
    // A null object, not the error, decides that reading failed.
    if (out == nullptr) return error != nullptr ? error : &VAdminCommander::SyntaxError;
    return nullptr;
}

}  // namespace

ZTError VAdminCommander::readString(ZTString*& out) { return readValue(cursor, out); }

ZTError VAdminCommander::readArray(ZTArray*& out) { return readValue(cursor, out); }

ZTError VAdminCommander::readDictionary(ZTDictionary*& out) { return readValue(cursor, out); }

// For the last argument of a command. The array is adopted before the end is checked, so it is
// released properly even when trailing text makes this a syntax error; out is then already set.
ZTError VAdminCommander::readLastArray(ZBRef<ZTArray>& out)
{
    ZTArray* read = nullptr;
    ZT_TRY(readArray(read));
    out = ZBRef<ZTArray>::adopt(read);
    return checkEnd();
}

ZTError VAdminCommander::readLastDictionary(ZBRef<ZTDictionary>& out)
{
    ZTDictionary* read = nullptr;
    ZT_TRY(readDictionary(read));
    out = ZBRef<ZTDictionary>::adopt(read);
    return checkEnd();
}

int VAdminCommander::readNumber() { return ZTReadNumberFromString(&cursor); }

ZTError VAdminCommander::checkEnd()
{
    // Trailing white space is accepted, anything else after the last argument is not.
    return ZTScanWhiteSpaces(&cursor) != 0 ? &SyntaxError : nullptr;
}

ZTDictionary* VAdminCommander::filterSettingsKeys(ZTDictionary* settings, ZBArray* allowed)
{
    return VAccountAdminRules::FilterSettingsKeys(settings, allowed);
}

ZTDictionary* VAdminCommander::restrictAccountSettings(ZTDictionary* settings, ZTArray* rights)
{
    return VAccountAdminRules::RestrictAccountSettings(settings, rights);
}

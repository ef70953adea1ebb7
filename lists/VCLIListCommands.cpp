// The list commands. Creating, renaming and deleting go through the list's domain; the other
// three find the list with its lock and are open to the list's owner too. An owner without
// domain rights may change its list but not vouch for other people's addresses: its LIST
// asks the address to confirm, unless it bans or removes one, which needs nobody's consent
// (and a banned address could not confirm by mail). On a cluster member a shared domain's
// lists are the controller's: the rights are tested here, then the command goes there.

// system
#include <strings.h>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/AddressListSyntax.h"
#include "mailformats/RFC822Parser.h"
#include "mailformats/TextProtocol.h"

// kernel
#include "kernel/VSettings.h"

// domains
#include "domains/VDomain.h"

// accounts
#include "accounts/VAccount.h"

// admin
#include "admin/VAdminCommander.h"

// cluster
#include "cluster/VDomainClusterSlave.h"

// pwd
#include "pwd/VCLICommands.h"

// this folder
#include "lists/VCLIListCommands.h"
#include "lists/VMailList.h"
#include "lists/VSharedDomainLists.h"
#include "lists/VSubscriberLine.h"

constinit const ZTConstantString VCLIListCommands::UnknownDistributionModeError{"Unknown Distribution Mode"};

namespace {

using Commander = VAdminCommander;

constexpr VCLICommand listCommands[] = {
    {"LISTLISTS", nullptr, VCLIListCommands::listLists},
    {"CREATELIST", nullptr, VCLIListCommands::createList},
    {"RENAMELIST", nullptr, VCLIListCommands::renameList},
    {"DELETELIST", nullptr, VCLIListCommands::deleteList},
    {"GETLIST", nullptr, VCLIListCommands::getList},
    {"UPDATELIST", nullptr, VCLIListCommands::updateList},
    {"LIST", nullptr, VCLIListCommands::list},
};

VDomain* ownDomain(Commander& commander) { return commander.getAdministrator()->getDomain(); }

// The owner's own list, or a list in a domain the administrator may manage. owned tells which.
ZTError checkListAccess(Commander& commander, VMailList* list, bool& owned)
{
    VAccount* admin = commander.getAdministrator();
    owned = list->getDomain() == admin->getDomain() && strcasecmp(list->getOwnerName(), admin->getName()) == 0;
    if (commander.checkDomainRight(list->getDomain(), nullptr, nullptr) == nullptr) {
        owned = false;
        return nullptr;
    }
    return owned ? nullptr : &Commander::AccessDeniedError;
}

// The same test for a list of a shared domain on a member, which asks the controller for the
// lists the administrator owns only when the domain right is not enough.
ZTError checkSharedListAccess(Commander& commander, VDomain* domain, const char* listName, bool& owned)
{
    owned = false;
    if (commander.checkDomainRight(domain, nullptr, nullptr) == nullptr) return nullptr;
    VAccount* admin = commander.getAdministrator();
    if (admin->getDomain() != domain) return &Commander::AccessDeniedError;
    ZTError error = nullptr;
    ZBRef<ZTDictionary> lists = ZBRef<ZTDictionary>::adopt(domain->getAccountLists(admin->getName(), error));
    for (unsigned int i = 0; lists && i < lists->count(); i++)
        if (const char* name = lists->keyAtIndex(i); name != nullptr && strcasecmp(name, listName) == 0) owned = true;
    return owned ? nullptr : &Commander::AccessDeniedError;
}

// The list of a shared domain on a member, when the controller has it: the relay goes ahead.
ZTError sharedList(Commander& commander, domainedAccount& target, bool& owned)
{
    if (!VSharedDomainLists::hasList(target.getDomain(), target.getName())) return &VMailList::UnknownMailingListError;
    return checkSharedListAccess(commander, target.getDomain(), target.getName(), owned);
}

VDomainClusterSlave* slaveOf(domainedAccount& target) { return static_cast<VDomainClusterSlave*>(target.getDomain()); }

// A list name, a word, a string, then the end of the line.
ZTError nameWordString(Commander& commander, domainedAccount& target, const char* word, ZBRef<ZTString>& value)
{
    ZT_TRY(target.readName(commander.position()));
    if (!commander.checkWord(word)) return &Commander::SyntaxError;
    ZTString* read = nullptr;
    ZT_TRY(commander.readString(read));
    value = ZBRef<ZTString>::adopt(read);
    return commander.checkEnd();
}

}  // namespace

void VCLIListCommands::install()
{
    VCLISetCommandExtension(listCommands, int(sizeof listCommands / sizeof listCommands[0]));
}

void VCLIListCommands::remove() { VCLISetCommandExtension(nullptr, 0); }

ZTError VCLIListCommands::listLists(Commander& commander, ZBRef<ZTObject>& result)
{
    optionedDomain target(ownDomain(commander));
    ZT_TRY(target.readDomain(commander.position()));
    ZT_TRY(commander.checkEnd());
    ZT_TRY(commander.checkDomainRight(target.getDomain(), nullptr, nullptr));
    ZTError error = nullptr;
    ZBRef<ZTDictionary> lists = ZBRef<ZTDictionary>::adopt(target.getDomain()->getAccountLists(nullptr, error));
    if (!lists) return error;
    ZTArray* names = new ZTArray(lists->count() + 1, ZTObject::plainObject);
    for (unsigned int i = 0; i < lists->count(); i++) names->addCString(lists->keyAtIndex(i));
    result = ZBRef<ZTObject>::adopt(names);
    return nullptr;
}

ZTError VCLIListCommands::createList(Commander& commander, ZBRef<ZTObject>&)
{
    domainedAccount target(ownDomain(commander));
    ZBRef<ZTString> ownerName;
    ZT_TRY(nameWordString(commander, target, "FOR", ownerName));
    ZT_TRY(commander.checkDomainRight(target.getDomain(), VDomain::keyCanCreateLists.cString(), nullptr));
    ZTError error = target.getDomain()->createList(target.getName(), ownerName->cString());
    VSharedDomainLists::refresh(target.getDomain());
    return error;
}

ZTError VCLIListCommands::renameList(Commander& commander, ZBRef<ZTObject>&)
{
    domainedAccount target(ownDomain(commander));
    ZBRef<ZTString> newName;
    ZT_TRY(nameWordString(commander, target, "INTO", newName));
    ZT_TRY(commander.checkDomainRight(target.getDomain(), VDomain::keyCanCreateLists.cString(), nullptr));
    ZTError error = target.getDomain()->renameList(target.getName(), newName->cString());
    VSharedDomainLists::refresh(target.getDomain());
    return error;
}

ZTError VCLIListCommands::deleteList(Commander& commander, ZBRef<ZTObject>&)
{
    domainedAccount target(ownDomain(commander));
    ZT_TRY(target.readName(commander.position()));
    ZT_TRY(commander.checkEnd());
    ZT_TRY(commander.checkDomainRight(target.getDomain(), VDomain::keyCanCreateLists.cString(), nullptr));
    ZTError error = target.getDomain()->removeList(target.getName());
    VSharedDomainLists::refresh(target.getDomain());
    return error;
}

ZTError VCLIListCommands::getList(Commander& commander, ZBRef<ZTObject>& result)
{
    domainedAccount target(ownDomain(commander));
    ZT_TRY(target.readName(commander.position()));
    ZT_TRY(commander.checkEnd());
    bool owned = false;
    if (VSharedDomainLists::isShared(target.getDomain())) {
        ZT_TRY(sharedList(commander, target, owned));
        ZTError error = nullptr;
        result = ZBRef<ZTObject>::adopt(slaveOf(target)->getList(target.getName(), error));
        return error;
    }
    VLockedList list(VMailList::findListByName(target.getName(), nullptr, target.getDomain(), VMailList::withLock, 0, false));
    if (!list) return &VMailList::UnknownMailingListError;
    ZT_TRY(checkListAccess(commander, list.get(), owned));
    result = ZBRef<ZTObject>::adopt(list->getSettings());
    return nullptr;
}

ZTError VCLIListCommands::updateList(Commander& commander, ZBRef<ZTObject>&)
{
    domainedAccount target(ownDomain(commander));
    ZT_TRY(target.readName(commander.position()));
    ZBRef<ZTDictionary> changes;
    ZT_TRY(commander.readLastDictionary(changes));
    bool owned = false;
    if (VSharedDomainLists::isShared(target.getDomain())) {
        ZT_TRY(sharedList(commander, target, owned));
        return slaveOf(target)->updateList(target.getName(), changes.get());
    }
    VLockedList list(VMailList::findListByName(target.getName(), nullptr, target.getDomain(), VMailList::withLock, 0, false));
    if (!list) return &VMailList::UnknownMailingListError;
    ZT_TRY(checkListAccess(commander, list.get(), owned));
    return list->updateSettings(changes.get());
}

ZTError VCLIListCommands::list(Commander& commander, ZBRef<ZTObject>&)
{
    domainedAccount target(ownDomain(commander));
    ZT_TRY(target.readName(commander.position()));
    const char* operation = nullptr;
    for (int i = 0; VMailList::allOperations[i] != nullptr && operation == nullptr; i++)
        if (commander.checkWord(VMailList::allOperations[i])) operation = VMailList::allOperations[i];
    if (operation == nullptr) return &UnknownDistributionModeError;
    bool silently = commander.checkWord("SILENTLY");
    bool confirm = commander.checkWord("CONFIRM");
    ZTScanWhiteSpaces(&commander.position());
    AddressBuffer address, comment;
    const char* start = commander.position();
    const char* after = ParseEmailAddress(start, &address, nullptr, &comment, nullptr, true);
    if (after == nullptr) return &Commander::SyntaxError;
    commander.position() = after;
    ZT_TRY(commander.checkEnd());
    // An address with a byte that could break a subscribers line or an envelope never gets
    // that far, nor does one whose text held a control byte the parser passed over.
    for (const char* p = start; p < after; p++)
        if (static_cast<unsigned char>(*p) < ' ' || *p == 0x7F) return &Commander::SyntaxError;
    if (!SubscriberAddressIsSafe(address)) return &Commander::SyntaxError;
    // The reader joins words apart ("x y@d" as xy@d): another address would be subscribed.
    if (FindAddressListFault(std::string_view(start, after - start)) != std::string_view::npos)
        return &Commander::SyntaxError;
    bool owned = false;
    const bool removes = operation == VMailList::bannedOperation || operation == VMailList::unsubscribeOperation;
    if (VSharedDomainLists::isShared(target.getDomain())) {
        ZT_TRY(sharedList(commander, target, owned));
        // The controller runs it as a cluster peer: an owner's request still asks to confirm.
        std::string words = operation;
        if (silently) words += " SILENTLY";
        if (confirm || (owned && !removes)) words += " CONFIRM";
        return slaveOf(target)->listSubscriber(target.getName(), words.c_str(), std::string(start, after).c_str());
    }
    VLockedList list(VMailList::findListByName(target.getName(), nullptr, target.getDomain(), VMailList::withLock, 0, false));
    if (!list) return &VMailList::UnknownMailingListError;
    ZT_TRY(checkListAccess(commander, list.get(), owned));
    const char* confirmation = confirm || (owned && !removes) ? nullptr : VMailList::PreConfirmedString;
    return list->subscribe(list->qualifyTypedAddress(address).c_str(), comment, !silently, true, operation,
                           confirmation, nullptr);
}

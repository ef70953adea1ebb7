// Domain object commands: the domain's alerts, its groups and its forwarders, one item at a
// time or as a whole set.

// system
#include <string>
#include <strings.h>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// domains
#include "domains/VDomain.h"
#include "domains/VDomainObjects.h"

// accounts
#include "accounts/VAccount.h"

// admin
#include "admin/VAdminCommander.h"

// this folder
#include "pwd/VCLICommandsDomain.h"

namespace {

using Commander = VAdminCommander;

VDomain* ownDomain(Commander& commander) { return commander.getAdministrator()->getDomain(); }

char peek(Commander& commander) { return ZTScanWhiteSpaces(&commander.position()); }

using VCLIDomainCommands::domainAndDictionary;
using VCLIDomainCommands::domainForRight;

// An item name, then the end of the line, then the domain right on the item's domain.
[[nodiscard]] ZTError itemForRight(Commander& commander, domainedAccount& item, const char* right)
{
    ZT_TRY(item.readName(commander.position()));
    ZT_TRY(commander.checkEnd());
    return commander.checkDomainRight(item.getDomain(), right, nullptr);
}

// The keys of a whole set, as a new array.
ZTArray* namesOf(ZTDictionary* set)
{
    ZBRef<ZTDictionary> held = ZBRef<ZTDictionary>::adopt(set);
    ZTArray* names = new ZTArray(held ? held->count() + 1 : 1, ZTObject::plainObject);
    for (unsigned int i = 0; held && i < held->count(); i++) names->addCString(held->keyAtIndex(i));
    return names;
}

// An item name, the word, a string (the value), then the end of the line, then the domain right.
[[nodiscard]] ZTError itemWordStringForRight(Commander& commander, domainedAccount& item, const char* word,
                                             ZBRef<ZTString>& value, const char* right)
{
    ZT_TRY(item.readName(commander.position()));
    if (!commander.checkWord(word)) return &Commander::SyntaxError;
    ZTString* read = nullptr;
    ZT_TRY(commander.readString(read));
    value = ZBRef<ZTString>::adopt(read);
    ZT_TRY(commander.checkEnd());
    return commander.checkDomainRight(item.getDomain(), right, nullptr);
}

using SetReader = ZTDictionary* (VDomainObjects::*)() const;
using SetReplacer = ZTError (VDomainObjects::*)(ZTDictionary*);

ZTObject* wholeSet(ZTDictionary* set) { return set; }
ZTObject* namesOfSet(ZTDictionary* set) { return namesOf(set); }

// A whole set of an optional domain, shaped for the reply (the set itself or its names).
[[nodiscard]] ZTError readSet(Commander& commander, SetReader read, ZTObject* (*shape)(ZTDictionary*),
                              ZBRef<ZTObject>& result)
{
    optionedDomain domain(ownDomain(commander));
    ZT_TRY(domainForRight(commander, domain, nullptr));
    result = ZBRef<ZTObject>::adopt(shape((domain.getDomain()->objects().*read)()));
    return nullptr;
}

// A group's members are a list of names or addresses and its switches are texts: anything
// else was stored, and every message to the group then failed with no recipients.
[[nodiscard]] ZTError checkGroupRecord(Commander& commander, const ZTDictionary* record)
{
    for (unsigned int i = 0; record != nullptr && i < record->count(); i++) {
        const char* key = record->keyAtIndex(i);
        const ZTObject* value = record->objectAtIndex(i);
        if (key == nullptr) continue;
        if (strcasecmp(key, VDomain::keyGroupMembers.cString()) == 0) {
            const auto* members = value != nullptr && ZTArray::inClass(value) ? static_cast<const ZTArray*>(value) : nullptr;
            bool names = members != nullptr;
            for (int m = 0; names && m < members->count(); m++) names = members->cStringAtIndex(m) != nullptr;
            if (names) continue;
            commander.setErrorDetail(std::string(key) + " is no list of addresses");
            return &Commander::IllegalSettingsValueError;
        }
        for (const ZTConstantString* flag : {&VDomain::keyGroupExpandGroups, &VDomain::keyGroupSetReplyTo,
                                             &VDomain::keyGroupRemoveToAndCc, &VDomain::keyGroupFinalDelivery}) {
            if (strcasecmp(key, flag->cString()) != 0 || record->stringAtIndex(i) != nullptr) continue;
            commander.setErrorDetail(std::string(key) + " = (not a string)");
            return &Commander::IllegalSettingsValueError;
        }
    }
    return nullptr;
}

ZTError noRecordCheck(Commander&, const ZTDictionary*) { return nullptr; }

// Replaces a whole set of an optional domain: a server right, not a domain one. Each record
// that is a dictionary passes check first.
[[nodiscard]] ZTError replaceSet(Commander& commander, SetReplacer replace,
                                 ZTError (*check)(Commander&, const ZTDictionary*) = noRecordCheck)
{
    optionedDomain domain(ownDomain(commander));
    ZBRef<ZTDictionary> set;
    ZT_TRY(domainAndDictionary(commander, domain, set));
    ZT_TRY(commander.checkServerRight(VAccount::keyAllDomainsRights));
    for (unsigned int i = 0; set && i < set->count(); i++) ZT_TRY(check(commander, set->dictionaryAtIndex(i)));
    return (domain.getDomain()->objects().*replace)(set.get());
}

const char* canPostAlerts() { return VDomain::keyCanPostAlerts.cString(); }
const char* canCreateGroups() { return VDomain::keyCanCreateGroups.cString(); }
const char* canCreateForwarders() { return VDomain::keyCanCreateForwarders.cString(); }

}  // namespace

namespace VCLIDomainObjectCommands {

ZTError getDomainAlerts(Commander& commander, ZBRef<ZTObject>& result)
{
    optionedDomain domain(ownDomain(commander));
    ZT_TRY(domainForRight(commander, domain, nullptr));
    result = ZBRef<ZTObject>::adopt(domain.getDomain()->objects().readAlerts());
    return nullptr;
}

ZTError setDomainAlerts(Commander& commander, ZBRef<ZTObject>&)
{
    optionedDomain domain(ownDomain(commander));
    ZBRef<ZTDictionary> alerts;
    ZT_TRY(domainAndDictionary(commander, domain, alerts));
    ZT_TRY(commander.checkDomainRight(domain.getDomain(), canPostAlerts(), nullptr));
    return domain.getDomain()->setAlerts(alerts.get());
}

ZTError listGroups(Commander& commander, ZBRef<ZTObject>& result)
{
    return readSet(commander, &VDomainObjects::readGroups, namesOfSet, result);
}

ZTError getGroup(Commander& commander, ZBRef<ZTObject>& result)
{
    domainedAccount item(ownDomain(commander));
    ZT_TRY(itemForRight(commander, item, nullptr));
    ZTDictionary* group = item.getDomain()->objects().readGroup(item.getName());
    if (group == nullptr) return &VDomain::UnknownGroupError;
    result = ZBRef<ZTObject>::adopt(group);
    return nullptr;
}

ZTError createGroup(Commander& commander, ZBRef<ZTObject>&)
{
    domainedAccount item(ownDomain(commander));
    ZT_TRY(item.readName(commander.position()));
    ZBRef<ZTDictionary> settings;
    if (peek(commander) == '{') {
        ZTDictionary* read = nullptr;
        ZT_TRY(commander.readDictionary(read));
        settings = ZBRef<ZTDictionary>::adopt(read);
    }
    ZT_TRY(commander.checkEnd());
    ZT_TRY(commander.checkDomainRight(item.getDomain(), canCreateGroups(), nullptr));
    ZT_TRY(checkGroupRecord(commander, settings.get()));
    return item.getDomain()->createGroup(item.getName(), settings.get());
}

ZTError setGroup(Commander& commander, ZBRef<ZTObject>&)
{
    domainedAccount item(ownDomain(commander));
    ZT_TRY(item.readName(commander.position()));
    ZBRef<ZTDictionary> record;
    ZT_TRY(commander.readLastDictionary(record));
    ZT_TRY(commander.checkDomainRight(item.getDomain(), canCreateGroups(), nullptr));
    ZT_TRY(checkGroupRecord(commander, record.get()));
    return item.getDomain()->setGroup(item.getName(), record.get());
}

ZTError renameGroup(Commander& commander, ZBRef<ZTObject>&)
{
    domainedAccount item(ownDomain(commander));
    ZBRef<ZTString> newName;
    ZT_TRY(itemWordStringForRight(commander, item, "INTO", newName, canCreateGroups()));
    return item.getDomain()->renameGroup(item.getName(), newName->cString());
}

ZTError removeGroup(Commander& commander, ZBRef<ZTObject>&)
{
    domainedAccount item(ownDomain(commander));
    ZT_TRY(itemForRight(commander, item, canCreateGroups()));
    return item.getDomain()->removeGroup(item.getName());
}

ZTError getDomainGroups(Commander& commander, ZBRef<ZTObject>& result)
{
    return readSet(commander, &VDomainObjects::readGroups, wholeSet, result);
}

ZTError setDomainGroups(Commander& commander, ZBRef<ZTObject>&)
{
    return replaceSet(commander, &VDomainObjects::replaceGroups, checkGroupRecord);
}

ZTError listForwarders(Commander& commander, ZBRef<ZTObject>& result)
{
    return readSet(commander, &VDomainObjects::readForwarders, namesOfSet, result);
}

ZTError getForwarder(Commander& commander, ZBRef<ZTObject>& result)
{
    domainedAccount item(ownDomain(commander));
    ZT_TRY(itemForRight(commander, item, nullptr));
    char address[255];
    if (!item.getDomain()->objects().hasForwarder(item.getName(), &address))
        return &VDomain::UnknownForwarderError;
    result = ZBRef<ZTObject>::adopt(new ZTString(address, ZTObject::plainObject));
    return nullptr;
}

ZTError createForwarder(Commander& commander, ZBRef<ZTObject>&)
{
    domainedAccount item(ownDomain(commander));
    ZBRef<ZTString> address;
    ZT_TRY(itemWordStringForRight(commander, item, "TO", address, canCreateForwarders()));
    return item.getDomain()->createForwarder(item.getName(), address->cString());
}

ZTError removeForwarder(Commander& commander, ZBRef<ZTObject>&)
{
    domainedAccount item(ownDomain(commander));
    ZT_TRY(itemForRight(commander, item, canCreateForwarders()));
    return item.getDomain()->removeForwarder(item.getName());
}

ZTError getDomainForwarders(Commander& commander, ZBRef<ZTObject>& result)
{
    return readSet(commander, &VDomainObjects::readForwarders, wholeSet, result);
}

ZTError setDomainForwarders(Commander& commander, ZBRef<ZTObject>&)
{
    return replaceSet(commander, &VDomainObjects::replaceForwarders);
}

}  // namespace VCLIDomainObjectCommands

// A domain's alerts, forwarders and groups (VDomainObjects, and the base bodies of VDomain's
// slots that change them by name), and the server-wide alerts. Each set is one dictionary
// installed whole; every change copies it, edits the copy and hands it to the storage kind.
// Group and forwarder changes run under the domain content lock from the name check to the
// store; alert changes (domain and server-wide) under "domain objects", file write included,
// so no two changes of one set can lose each other. Alert keys are ACAP dates: two alerts of
// one second get the next free second, so neither replaces the other.

// system
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTLock.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/MailDates.h"
#include "mailformats/RFC822Parser.h"
#include "mailformats/TextProtocol.h"

// kernel
#include "kernel/Server.h"
#include "kernel/ServerTasks.h"
#include "kernel/VSettings.h"

// this folder
#include "domains/VDomainObjects.h"
#include "domains/VDomainPrivate.h"

// Errors are returned by address and a null ZTError means success, so callers can tell them apart
// by comparing pointers, not texts. constinit has them initialized at compile time, so no other
// static object can meet them half built.
constinit const ZTConstantString VDomain::BadGroupNameError{"illegal name for a group"};
constinit const ZTConstantString VDomain::UnknownGroupError{"group is not found"};
constinit const ZTConstantString VDomain::BadForwarderNameError{"illegal name for a forwarder"};
constinit const ZTConstantString VDomain::UnknownForwarderError{"forwarder is not found"};
constinit const ZTConstantString VDomain::AccountExistsError{"account with this name already exists"};
constinit const ZTConstantString VDomain::AliasExistsError{
    "account alias with this name already exists"};
constinit const ZTConstantString VDomain::MailListExistsError{
    "mailing list with this name already exists"};
constinit const ZTConstantString VDomain::GroupExistsError{"group with this name already exists"};
constinit const ZTConstantString VDomain::ForwarderExistsError{
    "forwarder with this name already exists"};

namespace {

// A retained reference to the installed dictionary (null when none). Installing takes the
// registry lock exclusively, so a reference is taken before the old object can go.
ZBRef<ZTDictionary> current(const std::atomic<ZTDictionary*>& slot)
{
    ZBSLocker shared(Registry().registryLock);
    return ZBRef<ZTDictionary>(slot.load());
}

// Publishes next in the slot, or empties the slot when next is null. The slot takes its own
// reference, so the caller still has to release the one it holds.
void install(std::atomic<ZTDictionary*>& slot, ZTDictionary* next)
{
    // Retained before the exchange: once published, the object must already be held by the slot.
    if (next != nullptr) next->retain();
    ZTDictionary* old;
    {
        ZBXLocker exclusive(Registry().registryLock);
        Registry().noteChange();
        old = slot.exchange(next);
    }
    // The old object is given up only after the exclusive lock is dropped, so its release does not
    // run under that lock.
    if (old != nullptr) DelayedRelease(old);
}

// The result is a new object that the caller owns and may edit; it is never null, so a first
// change works on an empty set the same way as later ones.
ZTDictionary* copyOrEmpty(const ZBRef<ZTDictionary>& d)
{
    return d ? new ZTDictionary(*d, ZTObject::plainObject) : new ZTDictionary(ZTObject::plainObject);
}

// The lower-cased name, false when it is longer than 254 characters.
bool objectName(const char* text, char (*out)[255])
{
    // At most 254 characters plus the terminating zero fit the 255-byte buffer. strnlen stops at
    // 255, so an overlong text is not scanned to its end.
    if (text == nullptr || strnlen(text, 255) > 254) return false;
    CopyLowerCase(out, text);
    return true;
}

std::string dateKey(unsigned int time)
{
    // The limit passed on is the last byte of the buffer, which leaves room for the zero written
    // at the returned position.
    char key[20];
    *PutACAPDateInBuffer(time, key, key + sizeof key - 1) = 0;
    return key;
}

// The newest second any alert of any list was given. A user's place in the merged alerts of
// its domain and of all domains is one time stamp, so two alerts of one second, one in each
// list, would hide one of them: every new alert takes a second after all the others.
std::atomic<unsigned int> latestAnyAlert{0};

// Only ever moves the mark up.
void raiseLatestAnyAlert(unsigned int time)
{
    unsigned int seen = latestAnyAlert.load();
    // A failed exchange reloads seen. With time 100 and seen 90, if another thread stores 120
    // first, the exchange fails, seen becomes 120 and the loop ends with the higher mark kept.
    while (seen < time && !latestAnyAlert.compare_exchange_weak(seen, time)) {
    }
}

// The posting time: now, or the next second after every alert so far; the caller holds the
// "domain objects" lock.
unsigned int freeSecond(const ZTDictionary& alerts, unsigned int latest)
{
    // Three marks count: the newest alert of this list, of any list, and of the server-wide list.
    unsigned int floor = std::max({latest, latestAnyAlert.load(), Layer().latestAllDomainsAlert.load()});
    unsigned int time = ZTGMTNonExactTime();
    // With a floor of 1000 and a clock at 998 the alert gets 1001; with the clock at 1005 it gets
    // 1005. A floor of 0 means no alert has been seen, so the clock is used as it is. The loop
    // below then steps over seconds already used as keys in this list.
    if (floor != 0 && time <= floor) time = floor + 1;
    while (alerts.objectForKey(dateKey(time).c_str()) != nullptr) time++;
    // The second is claimed before the set is stored; if the store fails, it is simply skipped.
    raiseLatestAnyAlert(time);
    return time;
}

}  // namespace

// The alerts slot starts with an empty dictionary and owns the reference that came with its
// creation.
VDomainObjects::VDomainObjects(VDomain& domain)
    : domain(domain), alerts(new ZTDictionary(ZTObject::plainObject))
{
}

// Each slot's reference is dropped at once, without the registry lock, so nothing may still be
// reading through this object.
VDomainObjects::~VDomainObjects()
{
    ZTObject::release(alerts.exchange(nullptr));
    ZTObject::release(groups.exchange(nullptr));
    ZTObject::release(forwarders.exchange(nullptr));
}

// Installs a whole alerts set and derives the newest-alert mark from it. Malformed entries are
// logged but stay in the set, and the result is null even then.
ZTError VDomainObjects::initAlerts(ZTDictionary* d)
{
    unsigned int latest = 0;
    for (unsigned int i = 0; d != nullptr && i < d->count(); i++) {
        unsigned int date = ReadACAPDateFromBuffer(d->keyAtIndex(i));
        // latest ends as the date of the last well-formed entry, which is the newest one only
        // while the keys stand in date order. getAlert depends on the same order.
        if (date == 0 || d->stringAtIndex(i) == nullptr) domain.log(0, "incorrect alerts data format");
        else latest = date;
    }
    // A null set is installed as an empty one, so the slot holds a dictionary afterwards.
    ZBRef<ZTDictionary> next = d != nullptr ? ZBRef<ZTDictionary>(d)
                                            : ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    install(alerts, next.get());
    // Set after the install, so a reader that sees the new mark also finds a set at least that
    // new.
    latestAlert = latest;
    raiseLatestAnyAlert(latest);
    return nullptr;
}

ZTError VDomainObjects::initForwarders(ZTDictionary* d)
{
    // A null dictionary is installed as null; readers take an empty slot as no forwarders.
    install(forwarders, d);
    return nullptr;
}

ZTError VDomainObjects::initGroups(ZTDictionary* d)
{
    install(groups, d);
    return nullptr;
}

// These three return a separate dictionary that the caller owns, empty when nothing is installed.
ZTDictionary* VDomainObjects::readAlerts() const { return copyOrEmpty(current(alerts)); }
ZTDictionary* VDomainObjects::readForwarders() const { return copyOrEmpty(current(forwarders)); }
ZTDictionary* VDomainObjects::readGroups() const { return copyOrEmpty(current(groups)); }

// Null stands for a name that is null or too long, for an unknown group and for a domain without
// groups. Otherwise the caller owns the returned dictionary.
ZTDictionary* VDomainObjects::readGroup(const char* text) const
{
    char key[255];
    if (!objectName(text, &key)) return nullptr;
    ZBRef<ZTDictionary> all = current(groups);
    // The record is borrowed from all, which has to stay referenced until the copy is made.
    ZTDictionary* record = all ? all->dictionaryForKey(key) : nullptr;
    return record != nullptr ? new ZTDictionary(*record, ZTObject::plainObject) : nullptr;
}

bool VDomainObjects::hasForwarder(const char* text, char (*address)[255]) const
{
    char key[255];
    CopyLowerCase(&key, text);
    ZBRef<ZTDictionary> all = current(forwarders);
    const char* target = all ? all->cStringForKey(key) : nullptr;
    if (target == nullptr) return false;
    // Copied out while all still holds the string that target points to; a longer address would be
    // cut to 254 characters.
    if (address != nullptr) snprintf(*address, sizeof *address, "%s", target);
    return true;
}

bool VDomainObjects::hasGroup(const char* text) const
{
    char key[255];
    CopyLowerCase(&key, text);
    ZBRef<ZTDictionary> all = current(groups);
    return all && all->objectForKey(key) != nullptr;
}

// Finds the oldest alert later than since in the domain's list and the server-wide list, and moves
// since to its time. Repeated calls with the same variable therefore step through both lists in
// date order until false is returned.
bool VDomainObjects::getAlert(unsigned int& since, bool* fromDomain, char* text, unsigned int size) const
{
    // The usual case, nothing new, is settled from the two marks without taking the registry lock
    // or walking the lists.
    if (since >= latestAlert.load() && since >= Layer().latestAllDomainsAlert.load()) return false;
    ZBRef<ZTDictionary> own = current(alerts);
    ZBRef<ZTDictionary> all = ZBRef<ZTDictionary>::adopt(Layer().copyAllDomainsAlerts());
    unsigned int i = 0, j = 0;
    unsigned int ni = own ? own->count() : 0, nj = all ? all->count() : 0;
    for (;;) {
        // A list that has run out counts as the largest time, so the other one is used up first.
        // Example: own alerts at 100 and 130, a server-wide one at 120, since 100. The 100 is
        // passed over, then 120 is returned; the next call returns 130.
        unsigned int di = i < ni ? ReadACAPDateFromBuffer(own->keyAtIndex(i)) : 0xFFFFFFFFu;
        unsigned int dj = j < nj ? ReadACAPDateFromBuffer(all->keyAtIndex(j)) : 0xFFFFFFFFu;
        if (i >= ni && j >= nj) return false;
        const char* found = nullptr;
        if (di < dj) {
            // Entries already seen, with an unreadable date (0) or without a text are stepped
            // over.
            if (di != 0 && di > since) found = own->cStringAtIndex(i);
            if (found == nullptr) { i++; continue; }
            since = di;
        } else {
            // Equal times land here too. The domain's alert of that second would then fail the
            // "later than since" test on the next call, which is why new alerts get a second of
            // their own.
            if (dj != 0 && dj > since) found = all->cStringAtIndex(j);
            if (found == nullptr) { j++; continue; }
            since = dj;
        }
        if (fromDomain != nullptr) *fromDomain = di < dj;
        if (text != nullptr && size != 0) snprintf(text, size, "%s", found);
        return true;
    }
}

// A non-null addText selects adding; otherwise the alert under removeKey is dropped. The lock is
// held from the copy to the end of setAlerts, so a second change starts from the result of the
// first.
ZTError VDomainObjects::storeAlertsChange(const char* addText, const char* removeKey)
{
    ZBLockHolder serial(VDomain::Private::objectsLock);
    ZBRef<ZTDictionary> copy = ZBRef<ZTDictionary>::adopt(copyOrEmpty(current(alerts)));
    if (addText != nullptr) {
        // The time is chosen while the copy is still complete. The loop below then drops entries
        // from index 0, the oldest in date order, until one more fits within maxAlerts.
        unsigned int time = freeSecond(*copy, latestAlert.load());
        while (copy->count() >= (unsigned int)VDomain::maxAlerts) copy->removeObjectAtIndex(0);
        copy->setCStringForKey(addText, dateKey(time).c_str());
    } else {
        copy->removeObjectForKey(removeKey);
    }
    return domain.setAlerts(copy.get());
}

ZTError VDomainObjects::addAlert(const char* text)
{
    // A null text becomes an empty alert, because null would select the removal branch.
    return storeAlertsChange(text != nullptr ? text : "", nullptr);
}

ZTError VDomainObjects::removeAlert(unsigned int time)
{
    // With no set installed there is nothing to remove, and that counts as success.
    if (!current(alerts)) return nullptr;
    return storeAlertsChange(nullptr, dateKey(time).c_str());
}

// Returns the installed object itself with one more reference, not a copy, or null when there is
// none. The caller must release it and must not edit it.
ZTDictionary* VDomainLayer::State::copyAllDomainsAlerts()
{
    ZBSLocker shared(Registry().registryLock);
    ZTDictionary* all = allDomainsAlerts.load();
    if (all != nullptr) all->retain();
    return all;
}

// Takes a non-null set. Callers hold objectsLock, so files are written in the same order as the
// sets are installed.
void VDomainLayer::State::storeAllDomainsAlerts(ZTDictionary* next)
{
    next->retain();
    ZTDictionary* old;
    {
        ZBXLocker exclusive(Registry().registryLock);
        Registry().noteChange();
        old = allDomainsAlerts.exchange(next);
    }
    if (old != nullptr) DelayedRelease(old);
    // The file is written after the registry lock is released, so readers do not wait for the
    // disk. A failed write is only logged: the new alerts stay in force in memory.
    ZBRef<ZTString> path = ZBRef<ZTString>(SettingsFilePath("Alerts", &DataExtension));
    if (ZTError error = next->writeToFileOneLevel(*path, writeAtomically))
        ServerLog(1, "failed to store the server-wide alerts. %X", error);
}

ZTDictionary* VDomainLayer::readAllDomainsAlerts() { return Layer().copyAllDomainsAlerts(); }

void VDomainLayer::addAllDomainsAlert(const char* text)
{
    ZBLockHolder serial(VDomain::Private::objectsLock);
    ZBRef<ZTDictionary> old = ZBRef<ZTDictionary>::adopt(Layer().copyAllDomainsAlerts());
    ZBRef<ZTDictionary> copy = ZBRef<ZTDictionary>::adopt(copyOrEmpty(old));
    // Chosen before old entries are dropped, as in storeAlertsChange.
    unsigned int time = freeSecond(*copy, Layer().latestAllDomainsAlert.load());
    while (copy->count() >= (unsigned int)maxAllDomainsAlerts) copy->removeObjectAtIndex(0);
    copy->setCStringForKey(text != nullptr ? text : "", dateKey(time).c_str());
    // The mark moves before the set is installed. A reader in between passes the quick test in
    // getAlert, finds nothing and keeps its since, so its next call can still find the alert.
    Layer().latestAllDomainsAlert = time;
    Layer().storeAllDomainsAlerts(copy.get());
}

void VDomainLayer::removeAllDomainsAlert(unsigned int time)
{
    ZBLockHolder serial(VDomain::Private::objectsLock);
    ZBRef<ZTDictionary> old = ZBRef<ZTDictionary>::adopt(Layer().copyAllDomainsAlerts());
    ZBRef<ZTDictionary> copy = ZBRef<ZTDictionary>::adopt(copyOrEmpty(old));
    // latestAllDomainsAlert is not lowered, so a later alert can't reuse the second of a removed
    // one.
    copy->removeObjectForKey(dateKey(time).c_str());
    Layer().storeAllDomainsAlerts(copy.get());
}

ZTError VDomain::createForwarder(const char* text, const char* address)
{
    return replaceForwarder(nullptr, text, address);
}

// With a null oldText this adds a forwarder; otherwise it renames or redirects the old one,
// removing the old name and setting the new one in a single store.
ZTError VDomain::replaceForwarder(const char* oldText, const char* text, const char* address)
{
    char key[255], old[255];
    if (!objectName(text, &key)) return &BadForwarderNameError;
    if (oldText != nullptr && !objectName(oldText, &old)) return &BadForwarderNameError;
    AddressBuffer parsed;
    if (!ReadForwarderAddress(address, &parsed)) return &IncorrectEMailAddressError;
    // Compared after lower-casing, so a change from "Info" to "info" counts as the same name. Such
    // a name is not new and skips the new-name check.
    bool same = oldText != nullptr && strcmp(old, key) == 0;
    // On success the check returns with the content lock held, so the name can't be taken before
    // the store. On an error no lock is released here.
    ZTError error = same ? nullptr : checkNewObjectName(key, keepContentLocked);
    if (error == nullptr) {
        // A new name's check keeps the content lock; the same name takes it here.
        std::unique_lock<ZBLock> content = same ? std::unique_lock<ZBLock>(domainContentLock())
                                                : std::unique_lock<ZBLock>(domainContentLock(), std::adopt_lock);
        ZBRef<ZTDictionary> copy = ZBRef<ZTDictionary>::adopt(copyOrEmpty(current(objects().forwarders)));
        // Looked up under the lock, so a forwarder removed meanwhile is reported and not created
        // again under the new name.
        if (oldText != nullptr && copy->objectForKey(old) == nullptr) {
            error = &UnknownForwarderError;
        } else {
            if (oldText != nullptr) copy->removeObjectForKey(old);
            // The parsed form of the address is stored, while the log line below shows the text as
            // given.
            copy->setCStringForKey(parsed, key);
            error = setForwarders(copy.get());
        }
    }
    if (error == nullptr) log(2, "forwarder '%s' created (%s)", key, address);
    else log(1, "failed to create forwarder '%s'. %X", key, error);
    return error;
}

ZTError VDomain::removeForwarder(const char* text)
{
    char key[255];
    if (!objectName(text, &key)) return &BadForwarderNameError;
    // Held from the copy to the store; a change made by another thread in between would otherwise
    // be overwritten.
    ZBLockHolder content(domainContentLock());
    ZBRef<ZTDictionary> copy = ZBRef<ZTDictionary>::adopt(copyOrEmpty(current(objects().forwarders)));
    ZTError error = nullptr;
    if (copy->objectForKey(key) == nullptr) error = &UnknownForwarderError;
    else {
        copy->removeObjectForKey(key);
        error = setForwarders(copy.get());
    }
    if (error == nullptr) log(2, "forwarder '%s' removed", key);
    else log(1, "failed to remove forwarder '%s'. %X", key, error);
    return error;
}

// Builds a group record with default settings, lets extra add to it, and stores it with the other
// groups.
ZTError VDomain::createGroup(const char* text, ZTDictionary* extra)
{
    char key[255];
    if (!objectName(text, &key)) return &BadGroupNameError;
    ZTError error = checkNewObjectName(key, keepContentLocked);
    if (error == nullptr) {
        // adopt_lock takes over the lock checkNewObjectName left held; locking again here would be
        // a second acquisition, and not adopting it would leave it locked.
        std::unique_lock<ZBLock> content(domainContentLock(), std::adopt_lock);
        ZBRef<ZTDictionary> copy = ZBRef<ZTDictionary>::adopt(copyOrEmpty(current(objects().groups)));
        ZBRef<ZTDictionary> record = ZBRef<ZTDictionary>::adopt(new ZTDictionary(plainObject));
        ZBRef<ZTArray> members = ZBRef<ZTArray>::adopt(new ZTArray(1, plainObject));
        record->setObjectForKey(members.get(), &keyGroupMembers);
        record->setCStringForKey("YES", &keyGroupExpandGroups);
        record->setCStringForKey("YES", &keyGroupSetReplyTo);
        record->setCStringForKey("YES", &keyGroupRemoveToAndCc);
        // Applied after the defaults, so they can't overwrite what extra sets.
        if (extra != nullptr) record->setDictionary(extra);
        copy->setObjectForKey(record.get(), key);
        error = setGroups(copy.get());
    }
    if (error == nullptr) log(2, "group '%s' created", key);
    else log(1, "failed to create group '%s'. %X", key, error);
    return error;
}

ZTError VDomain::renameGroup(const char* oldText, const char* newText)
{
    char old[255], key[255];
    if (!objectName(oldText, &old) || !objectName(newText, &key)) return &BadGroupNameError;
    // Unlike replaceForwarder, this has no exception for an unchanged name: the new name goes
    // through the check in each case.
    ZTError error = checkNewObjectName(key, keepContentLocked);
    if (error == nullptr) {
        std::unique_lock<ZBLock> content(domainContentLock(), std::adopt_lock);
        ZBRef<ZTDictionary> all = current(objects().groups);
        // Borrowed from all, which keeps the record alive while it is put into the copy.
        ZTObject* record = all ? all->objectForKey(old) : nullptr;
        if (record == nullptr) {
            error = &UnknownGroupError;
        } else {
            // The group and the members naming it change in one store, or not at all.
            ZBRef<ZTDictionary> copy = ZBRef<ZTDictionary>::adopt(copyOrEmpty(all));
            // Renaming "staff" to "team" files the record under "team", drops "staff", and then
            // turns a member "staff" in the groups of the copy into "team".
            copy->setObjectForKey(record, key);
            copy->removeObjectForKey(old);
            (void)objects().editMembers(*copy, old, key);
            error = setGroups(copy.get());
        }
    }
    if (error == nullptr) log(2, "group '%s' renamed to '%s'", old, key);
    else log(1, "failed to rename group '%s' to '%s'. %X", old, key, error);
    return error;
}

ZTError VDomain::removeGroup(const char* text)
{
    char key[255];
    if (!objectName(text, &key)) return &BadGroupNameError;
    // The name's form is checked before the lock is taken, so a malformed name gets that error and
    // not UnknownGroupError.
    ZTError error = checkAccountName(key);
    if (error == nullptr) {
        ZBLockHolder content(domainContentLock());
        ZBRef<ZTDictionary> all = current(objects().groups);
        if (!all || all->objectForKey(key) == nullptr) {
            error = &UnknownGroupError;
        } else {
            ZBRef<ZTDictionary> copy = ZBRef<ZTDictionary>::adopt(copyOrEmpty(all));
            // The group goes first, so editMembers has only the remaining groups to clear of its
            // name.
            copy->removeObjectForKey(key);
            (void)objects().editMembers(*copy, key, nullptr);
            error = setGroups(copy.get());
        }
    }
    if (error == nullptr) log(2, "group '%s' removed", key);
    else log(1, "failed to remove group '%s'. %X", key, error);
    return error;
}

// Replaces the whole record of an existing group and never creates one; a null record gives the
// same error as an unknown name.
ZTError VDomain::setGroup(const char* text, ZTDictionary* record)
{
    char key[255];
    if (!objectName(text, &key)) return &BadGroupNameError;
    ZBLockHolder content(domainContentLock());
    ZTError error = nullptr;
    ZBRef<ZTDictionary> all = current(objects().groups);
    if (!all || all->objectForKey(key) == nullptr || record == nullptr) {
        error = &UnknownGroupError;
    } else {
        ZBRef<ZTDictionary> copy = ZBRef<ZTDictionary>::adopt(copyOrEmpty(all));
        copy->setObjectForKey(record, key);
        error = setGroups(copy.get());
    }
    return error;
}

// Carries a member's rename into the groups, or its removal when newText is null. Names are
// lower-cased first, so a renamed member is stored in lower case.
ZTError VDomainObjects::renameOrRemoveMemberInGroups(const char* memberText, const char* newText)
{
    char member[255], target[255];
    if (!objectName(memberText, &member)) return &VDomain::BadAccountNameError;
    if (newText != nullptr && !objectName(newText, &target)) return &VDomain::BadAccountNameError;
    // Serialised with the other group changes, which hold the lock only until they store.
    ZBLockHolder content(domain.domainContentLock());
    ZBRef<ZTDictionary> all = current(groups);
    ZBRef<ZTDictionary> changed = ZBRef<ZTDictionary>::adopt(copyOrEmpty(all));
    ZTError error = nullptr;
    // Nothing is stored when no group names the member, and the result is then null, a success.
    if (editMembers(*changed, member, newText != nullptr ? target : nullptr))
        error = domain.setGroups(changed.get());
    return error;
}

// Edits the caller's private copy of the set and returns whether a group was changed; storing it
// is left to the caller, which must hold the content lock.
bool VDomainObjects::editMembers(ZTDictionary& set, const char* member, const char* target) const
{
    bool changed = false;
    for (unsigned int g = 0; g < set.count(); g++) {
        ZTDictionary* record = set.dictionaryAtIndex(g);
        ZTArray* members = record != nullptr ? record->arrayForKey(&VDomain::keyGroupMembers) : nullptr;
        // The member is matched without regard to case. A group with no record, no member list or
        // no match is left as it is.
        int index = members != nullptr ? members->indexForCStringNoCase(member) : -1;
        if (index < 0) continue;
        changed = true;
        // Kept as a string of its own, since the set is written under this name below.
        std::string group = set.keyAtIndex(g);
        // Record and member list are copied before the edit, so objects also reachable from the
        // installed set stay unchanged for its readers.
        ZBRef<ZTDictionary> copy = ZBRef<ZTDictionary>::adopt(new ZTDictionary(*record, ZTObject::plainObject));
        ZBRef<ZTArray> list = ZBRef<ZTArray>::adopt(new ZTArray(*members, ZTObject::plainObject));
        std::string was = members->cStringAtIndex(index);
        if (target == nullptr) {
            domain.log(2, "group '%s' member '%s' is removed", group.c_str(), was.c_str());
            list->removeObjectAtIndex(index);
        } else if (list->containsCString(target)) {
            domain.log(2, "group '%s' member '%s' is renamed into '%s' and removed as a duplicate",
                       group.c_str(), was.c_str(), target);
            // With members "ann" and "bob", renaming "ann" to "bob" drops the first entry and
            // leaves one "bob".
            list->removeObjectAtIndex(index);
        } else {
            domain.log(2, "group '%s' member '%s' is renamed into '%s'", group.c_str(), was.c_str(), target);
            // Written at the same index, so the order of the members is kept.
            list->setCStringForIndex(target, index);
        }
        copy->setObjectForKey(list.get(), &VDomain::keyGroupMembers);
        // Replaces the value under an existing key, so the number of groups the loop runs over
        // does not change.
        set.setObjectForKey(copy.get(), group.c_str());
    }
    return changed;
}

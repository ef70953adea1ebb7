// The file-stored account as the owner of its mailboxes: their info records in the account's
// info data, the storage described to VAccountMailboxes per operation, and info records kept in
// step with every creation, rename and removal.

// system
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"

// kernel
#include "kernel/VSettings.h"

// domains
#include "domains/VDomain.h"
#include "domains/VDomainSettings.h"

// this folder
#include "accounts/VAccountLocal.h"
#include "accounts/VMailbox.h"
#include "accounts/VMailboxClass.h"
#include "accounts/VMailboxLocal.h"

namespace {

// Makes the account the owner of its mailboxes. Files are handled by a VAccountMailboxes that
// mailboxStorage() describes anew for each operation, info records by the VAccount calls.
// Creation, rename and removal change the storage first and let the records follow, since a record
// must not move for a mailbox that stayed. Access lists are kept in the same records, and listing
// and rights checks read them for users who do not act as the owner. A null mailbox name stands
// for the INBOX throughout.
bool isInbox(const char* name) { return name == nullptr || strcasecmp(name, "INBOX") == 0; }

// The name a creation request ends up as: the format suffix cut, the INBOX form applied;
// empty for a folder request ("a/b/").
std::string createdName(const char* given)
{
    // The result must be the name the storage will use, because the info record is filed under it.
    std::string name(given != nullptr ? given : "INBOX");
    if (!name.empty() && name.back() == '/') return {};
    // Only a dot in the last part of the name can start a suffix, and only when it names a mailbox
    // class: "Work/Notes.mbox" becomes "Work/Notes", while the dot in "a.b/c" is left alone
    // because a slash follows it.
    std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && name.find('/', dot) == std::string::npos &&
        VAccountMailboxes::mailboxExtension(name.c_str()) != nullptr)
        name.resize(dot);
    // This comes after the cut so that "inbox.mbox" ends up as "INBOX" too.
    if (isInbox(name.c_str())) name = "INBOX";
    return name;
}

}  // namespace

// The first level that has a value decides, even when that value names no class: the search does
// not go on to the next level then, and the result is "mbox".
const char* VAccountLocal::defaultMailboxExtension(const ZTDictionary* own, VDomain* domain)
{
    ZTObject* value = own != nullptr ? own->objectForKey(&keyDefaultMailboxType) : nullptr;
    VSettings* defaults = domain != nullptr ? domain->settings().accountDefaultsObject() : nullptr;
    if (value == nullptr && defaults != nullptr) value = defaults->objectForKey(&keyDefaultMailboxType);
    if (value == nullptr && VDomainSettings::allAccountsDefaultSettings != nullptr)
        value = VDomainSettings::allAccountsDefaultSettings->objectForKey(&keyDefaultMailboxType);
    const ZTString* text = value != nullptr && ZTString::inClass(value) ? static_cast<const ZTString*>(value) : nullptr;
    const char* type = SettingTableEntry(VMailboxLocalClass::mailboxTypeNames, text);
    const VMailboxLocalClass* kind = type[0] != 0 ? VMailboxLocalClass::classForName(type) : nullptr;
    return kind != nullptr ? kind->getExtension() : "mbox";
}

// Built per operation, so that changed settings and domain defaults count from the next call on.
// The result points to this account's mailboxList and its isOpen captures this, so it must not
// outlive the account object.
VAccountMailboxes VAccountLocal::mailboxStorage()
{
    VAccountMailboxes::Account a;
    a.path = accountPath->cString();
    a.singleMailbox = !folder;
    a.owner = getName();
    bool external = false;
    VDomain* domain = getDomain();
    // An external INBOX needs the setting to be present and true, and a domain, since the location
    // and lock type come from the domain's settings.
    if (getSettings()->getBoolean(&external, &keyExternalINBOX) && external && domain != nullptr) {
        char location[256];
        domain->settings().getStringSetting(location, sizeof location, &VDomain::keyExternalLocation);
        // An unusable location keeps the INBOX inside the account.
        (void)VAccountMailboxes::composeExternalMailboxFilePath(location, getName(), a.external,
                                                                a.externalPrefix);
        char lockType[32];
        domain->settings().getStringSetting(lockType, sizeof lockType, &VDomain::keyExternalLockType);
        if (lockType[0] != 0) a.externalLockType = lockType;
    }
    a.defaultExtension = defaultMailboxExtension(getSettings(), domain);
    a.list = &mailboxList;
    a.isOpen = [this](const std::string& name, bool prefix) {
        if (prefix) return hasOpenMailboxesStartingWith(name.c_str());
        // The mailbox is looked up without a retain, so the pointer may only be compared with null
        // here and not used.
        VMailbox* open = findOpenMailbox(name.c_str(), false);
        return open != nullptr;
    };
    return VAccountMailboxes(std::move(a));
}

bool VAccountLocal::mailboxExists(const char* name) { return mailboxExists(name, nullptr); }

bool VAccountLocal::mailboxExists(const char* name, bool* folderOnly)
{
    return mailboxStorage().mailboxExists(name, folderOnly);
}

// A missing INBOX is made through createAccountMailbox, so it also gets its UID validity, and is
// then opened a second time. Any other missing mailbox is simply reported.
VMailbox* VAccountLocal::openPhysicalMailbox(const char* name, ZTError& error)
{
    VMailbox* mailbox = mailboxStorage().openMailbox(this, name, error);
    // A stop between an INBOX's rename and the making of the new one leaves a folder account
    // without an INBOX, and its mail would wait for it until it bounced.
    if (mailbox == nullptr && error == &MailboxDoesNotExistButCanBeCreatedError && isInbox(name)) {
        ZTError made = createAccountMailbox("INBOX");
        // An INBOX that exists by now was made by someone else in the meantime, which serves as
        // well. On a real failure the caller still sees the error of the first opening, and the
        // cause goes to the log.
        if (made != nullptr && made != &MailboxAlreadyExistsError) {
            log(1, "failed to create the missing INBOX. %X", made);
            return nullptr;
        }
        if (made == nullptr) log(2, "the missing INBOX is created anew");
        mailbox = mailboxStorage().openMailbox(this, name, error);
    }
    return mailbox;
}

// Creates the mailbox and then its first info record. A folder request such as "a/b/" leaves made
// empty and gets no record, as a plain folder has no UIDs.
ZTError VAccountLocal::createAccountMailbox(const char* name)
{
    VAccountMailboxes storage = mailboxStorage();
    std::string made = createdName(name);
    // Asked before the creation, as afterwards the answer would be yes in any case. A mailbox that
    // was there already must keep its UID validity, or mail clients would discard what they hold
    // of it.
    bool existed = !made.empty() && storage.mailboxExists(made.c_str());
    ZT_TRY(storage.createMailbox(name != nullptr ? name : "INBOX"));
    if (!made.empty() && !existed) {
        // A record may remain from an earlier mailbox of this name. The new validity must lie
        // above it: with 1700 on record the new mailbox gets more than 1700. With no record old
        // stays 0.
        int64_t old = 0;
        (void)readMailboxInfo(made.c_str(), VMailboxLocal::keyUIDValidity, old);
        addInitialInfoForMailbox(made.c_str(), newMailboxValidity(old));
    }
    return nullptr;
}

// Moves the files, then the info records. For an INBOX it also gives the new, empty INBOX a fresh
// record, and it can return an error although the old mailbox and its record have moved.
ZTError VAccountLocal::renameAccountMailbox(const char* oldName, const char* newName,
                                            bool withSubmailboxes)
{
    bool inbox = isInbox(oldName);
    // Read before the rename, because the record then goes to the new name and the new INBOX needs
    // a validity above the old one.
    int64_t validity = 0;
    if (inbox) (void)readMailboxInfo("INBOX", VMailboxLocal::keyUIDValidity, validity);
    ZTError error = mailboxStorage().renameMailbox(oldName, newName, withSubmailboxes);
    // The storage re-creates a renamed INBOX; a failure there still moved the old one.
    bool moved = error == nullptr || (inbox && !mailboxExists("INBOX") && mailboxExists(newName));
    if (!moved) return error;
    // The caller may have written the INBOX in another case or passed null, but its record is
    // filed under "INBOX".
    const char* from = inbox ? "INBOX" : oldName;
    if (withSubmailboxes && !inbox) renameOrRemoveMailboxInfo(from, newName, true);
    renameOrRemoveMailboxInfo(from, newName, false);
    // Skipped when making the new INBOX failed. openPhysicalMailbox then creates it at the next
    // opening, and newMailboxValidity still gives a value above those handed out before.
    if (inbox && error == nullptr)
        addInitialInfoForMailbox("INBOX", newMailboxValidity(validity));
    return error;
}

// The records follow only once the storage has finished, so a failure leaves them for the next
// attempt.
ZTError VAccountLocal::finishAccountMailboxRename(const char* oldName, const char* newName)
{
    ZT_TRY(mailboxStorage().finishRename(oldName, newName));
    renameOrRemoveMailboxInfo(oldName, newName, true);
    renameOrRemoveMailboxInfo(oldName, newName, false);
    return nullptr;
}

// The info records are dropped only after full success, while the size is settled from what the
// storage reports in removed, whatever the outcome.
ZTError VAccountLocal::removeAccountMailbox(const char* name, bool withSubmailboxes)
{
    uint64_t removed = 0;
    ZTError error = mailboxStorage().removeMailbox(name, withSubmailboxes, removed);
    if (error == nullptr) {
        renameOrRemoveMailboxInfo(name, nullptr, false);
        if (withSubmailboxes) renameOrRemoveMailboxInfo(name, nullptr, true);
    }
    // Whatever was removed leaves the account's total, even when a later step failed.
    if (removed != 0) {
        forgetCountedSize({});
        // The count of -1 carries the sign that makes the total go down; removed itself is
        // unsigned.
        VAccount::sizeModified(-1, removed);
    }
    return error;
}

// Builds the listing as the given user may see it: 'l' decides whether a name appears and 'r'
// whether its record is shown. Nothing found gives an empty dictionary, not null.
ZTDictionary* VAccountLocal::listAccountMailboxes(const char* pattern, const VMailboxOwner* who)
{
    ZBAutoreleasePool pool;
    ZBRef<ZTDictionary> found = ZBRef<ZTDictionary>::adopt(mailboxStorage().listMailboxes(pattern));
    ZTDictionary* result = new ZTDictionary(plainObject);
    if (found == nullptr) return result;
    bool owner = who == nullptr || who == this || actsAsMailboxOwner(who);
    // A mailbox's entry: its record when readable, else an empty array.
    auto entryOf = [&](const char* name) -> ZTObject* {
        // The right to look a mailbox up does not include reading its record, so 'r' is asked
        // separately. Each result is a new reference that the caller adopts.
        if (owner || getEffectiveMailboxAccess(name, who, 'r')) {
            ZBRef<VSettings> record = ZBRef<VSettings>::adopt(VAccount::readMailboxInfo(name));
            ZTDictionary* copy = new ZTDictionary(plainObject);
            copy->setDictionary(record.get());
            return copy;
        }
        return new ZTArray(0, plainObject);
    };
    ZTArray* keys = found->allKeys(ZTObject::autoreleasedObject);
    for (int i = 0; i < keys->count(); i++) {
        const char* name = keys->cStringAtIndex(i);
        ZTObject* value = found->objectForKey(name);
        // Rights and records are looked up under "INBOX", but the result keeps the name as the
        // storage listed it.
        std::string inner = isInbox(name) ? std::string("INBOX") : std::string(name);
        // An array from the storage marks a folder, and a non-empty one a folder with a mailbox of
        // the same name.
        ZTArray* folderValue = dynamic_cast<ZTArray*>(value);
        // A folder's rights are filed under its name with a slash, apart from those of the
        // mailbox. A user with 'l' on "Work" but not on "Work/" gets "Work" as a mailbox; one with
        // neither does not see it.
        if (!owner && !getEffectiveMailboxAccess((folderValue != nullptr ? inner + "/" : inner).c_str(),
                                                 who, 'l')) {
            // A folder the user may not look up still leaves its same-named mailbox, which he
            // may, listed as a mailbox alone.
            if (folderValue == nullptr || folderValue->count() == 0 ||
                !getEffectiveMailboxAccess(inner.c_str(), who, 'l'))
                continue;
            folderValue = nullptr;
        }
        ZBRef<ZTObject> entry;
        // For a folder "Work" the entry is an empty array when no mailbox of that name may be
        // shown, an array holding the record when it is readable, and an array holding an empty
        // array when it may only be looked up.
        if (folderValue != nullptr) {
            ZTArray* array = new ZTArray(1, plainObject);
            entry = ZBRef<ZTObject>::adopt(array);
            if (folderValue->count() != 0 &&
                (owner || getEffectiveMailboxAccess(inner.c_str(), who, 'l'))) {
                ZBRef<ZTObject> inside = ZBRef<ZTObject>::adopt(entryOf(inner.c_str()));
                array->addObject(inside.get());
            }
        } else {
            entry = ZBRef<ZTObject>::adopt(entryOf(inner.c_str()));
        }
        result->setObjectForKey(entry.get(), name);
    }
    return result;
}

uint64_t VAccountLocal::calculateAccountSize()
{
    return mailboxStorage().calculateSize();
}

uint64_t VAccountLocal::countAccountSize(CountedSizes& each)
{
    return mailboxStorage().calculateSize(&each);
}

// --- Info records.

bool VAccountLocal::readMailboxInfo(const char* mailbox, const char* key, int64_t& value)
{
    ZBRef<VSettings> record = ZBRef<VSettings>::adopt(VAccount::readMailboxInfo(mailbox));
    ZTString* text = record->stringForKey(key);
    if (text == nullptr) return false;
    char* end = nullptr;
    long long read = std::strtoll(text->cString(), &end, 10);
    // Text that does not start with a number gives false and leaves value alone.
    // createAccountMailbox and renameAccountMailbox rely on this: they preset 0 and ignore the
    // result.
    if (end == text->cString()) return false;
    value = read;
    return true;
}

// A null value is passed on as a null text. The override returns nothing, so a caller that must
// know whether the record reached the disk needs commitMailboxInfoAfter instead.
void VAccountLocal::updateMailboxInfo(const char* mailbox, const char* key, const int64_t* value,
                                      bool immediate)
{
    ZBRef<ZTString> text;
    if (value != nullptr)
        text = ZBRef<ZTString>::adopt(new ZTString(std::to_string(*value).c_str(), plainObject));
    ZTObject::release(VAccount::updateMailboxInfo(mailbox, text.get(), key, immediate ? 1 : 0));
}

ZTError VAccountLocal::commitMailboxInfoAfter(const char* mailbox, const char* key, int64_t value,
                                              const std::function<ZTError()>& makeDurable)
{
    ZBRef<ZTString> text = ZBRef<ZTString>::adopt(new ZTString(std::to_string(value).c_str(), plainObject));
    // The others need no copy of the info.
    if (!writesInfoAhead()) {
        // The mailbox's own data comes first: if making it durable fails, the record is not
        // written and so never tells of something the disk does not hold.
        ZT_TRY(makeDurable());
        return writeMailboxInfoItem(mailbox, text.get(), key);
    }
    return VAccount::commitMailboxInfoAfter(mailbox, text.get(), key, makeDurable);
}

// Gives an empty list when the mailbox has no stored one. Entries whose identifiers differ only in
// case are merged: "Bob" with "lr" and "bob" with "rw" become "bob" with "lrw".
VMailboxAccessList VAccountLocal::readAccessList(const char* mailbox)
{
    VMailboxAccessList list;
    ZBRef<VSettings> record = ZBRef<VSettings>::adopt(VAccount::readMailboxInfo(mailbox));
    ZTDictionary* stored = record->dictionaryForKey(VMailboxLocal::keyAccessList);
    for (unsigned i = 0; stored != nullptr && i < stored->count(); i++) {
        ZTString* rights = stored->stringAtIndex(i);
        if (rights == nullptr) continue;
        // Identifiers are kept in lower case; one written by hand in another case still
        // names its account, as at every login.
        std::string identifier = stored->keyAtIndex(i);
        for (char& c : identifier) c = (char)std::tolower((unsigned char)c);
        std::string& letters = list[identifier];
        for (const char* c = rights->cString(); *c != 0; c++)
            if (letters.find(*c) == std::string::npos) letters += *c;
    }
    return list;
}

// An empty list is handed on as null rather than as an empty dictionary.
ZTError VAccountLocal::writeAccessList(const char* mailbox, const VMailboxAccessList& list)
{
    ZBRef<ZTDictionary> stored;
    if (!list.empty()) {
        stored = ZBRef<ZTDictionary>::adopt(new ZTDictionary(plainObject));
        for (const auto& [identifier, rights] : list)
            stored->setCStringForKey(rights.c_str(), identifier.c_str());
    }
    // Rights granted or taken back must not look done while the disk holds the old ones.
    return writeMailboxInfoItem(mailbox, stored.get(), VMailboxLocal::keyAccessList);
}

ZTError VAccountLocal::canAddMessage(uint64_t size)
{
    return VAccount::canAddMessage(size);
}

// Turns a signed byte change into the count and unsigned size the account's total takes, where the
// count's sign gives the direction. The sign of bytes wins over that of messages: 0 messages and
// -500 bytes become -1 and 500, and so do 2 messages and -500 bytes.
void VAccountLocal::sizeModified(const std::string& path, int messages, int64_t bytes)
{
    if (messages == 0 && bytes == 0) return;
    // A counted size kept for this path no longer holds once its bytes change; a change of the
    // message count alone leaves it valid.
    if (bytes != 0) forgetCountedSize(path);
    // The account's total takes a count's sign and an unsigned size.
    uint64_t size = bytes < 0 ? uint64_t(-bytes) : uint64_t(bytes);
    if (bytes >= 0) VAccount::sizeModified(messages > 0 ? messages : 1, size);
    else VAccount::sizeModified(messages < 0 ? messages : -1, size);
}

void VAccountLocal::sizeCorrected(const std::string& path, uint64_t found)
{
    // One recount serves a pass over many mailboxes found so (an account laid down by hand):
    // each of them then moves the total by its own difference from what the count found.
    if (settleCountedSize(path, found)) return;
    (void)recountAccountSize(3);
    (void)settleCountedSize(path, found);
}

int VAccountLocal::mailboxesLogLevel() const
{
    VDomain* domain = getDomain();
    return domain != nullptr ? domain->getMailboxesLogLevel() : 2;
}

// True for the account itself and for a local account whose domain grants it "CanAccessMailboxes"
// over this domain. A null user gives false here, so callers that take null for the owner must
// test for it first.
bool VAccountLocal::actsAsMailboxOwner(const VMailboxOwner* user) const
{
    if (user == this) return true;
    const VAccountLocal* other = dynamic_cast<const VAccountLocal*>(user);
    if (other == nullptr) return false;
    VDomain* home = other->getDomain();
    if (home == nullptr) return false;
    ZBRef<ZTArray> rights = ZBRef<ZTArray>::adopt(home->getAccessRights(other->getName()));
    // The check returns an error, so null means that the right is held.
    return VAccountMailboxes::getDomainSettingsAccessRight(home->isMainDomain(), other->inDomainName(),
                                                           rights.get(), inDomainName(),
                                                           "CanAccessMailboxes") == nullptr;
}

// Gives the identifier under which this account's access lists know the user: the bare name within
// the same domain, compared without regard to case, and otherwise the name with "@" and the
// domain. An owner that is not an account goes by its mailboxOwnerName.
std::string VAccountLocal::composeEffectiveMailboxAccessName(const VMailboxOwner* user) const
{
    const VAccount* other = dynamic_cast<const VAccount*>(user);
    if (other == nullptr) return user != nullptr ? user->mailboxOwnerName() : "";
    if (strcasecmp(other->inDomainName(), inDomainName()) == 0) return other->getName();
    return std::string(other->getName()) + "@" + other->inDomainName();
}

// A null user counts as the owner, and owners pass whatever right is asked. Everyone else is
// judged by the access list, where a right of 0 is never held.
bool VAccountLocal::getEffectiveMailboxAccess(const char* name, const VMailboxOwner* user,
                                              char right)
{
    if (user == nullptr || actsAsMailboxOwner(user)) return true;
    return mailboxAccessForIdentifier(name, composeEffectiveMailboxAccessName(user), right, nullptr);
}

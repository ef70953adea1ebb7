// VAccount: the address book, a data set under the account's root data set.

// system
#include <mutex>
#include <string>

// foundation
#include "foundation/ZBOpened.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTTime.h"

// directory
#include "directory/VDataSet.h"

// this folder
#include "accounts/VAccount.h"
#include "accounts/VAccountLocal.h"

namespace {

const char addressBookName[] = "addressbook";
constexpr int namesPerStamp = 1000;

// "E" and the digits of the halved clock after its first digit.
std::string EntryNameForTime(unsigned int time)
{
    std::string name = std::to_string(time / 2);
    name[0] = 'E';
    return name;
}

}  // namespace

VDataSet* VAccount::openAddressBookSet(ZTError& error, bool create)
{
    error = nullptr;
    VAccountLocal* local = localAccount();
    if (local == nullptr) {
        error = &VDataSet::DataSetNotFoundError;
        return nullptr;
    }
    ZBOpened<VDataSet> root(local->openRootDataSet(error, create));
    if (!root) return nullptr;
    return root->openSubSet(addressBookName, error, create);
}

ZTError VAccount::addAddressToAddressBook(const char* email, const char* name)
{
    std::string base = EntryNameForTime(ZTGMTNonExactTime());
    ZTError error = nullptr;
    ZBOpened<VDataSet> book(openAddressBookSet(error, true));
    if (!book) return error;
    ZBRef<ZTDictionary> attributes = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    attributes->setCStringForKey(name != nullptr ? name : "", "addressbook.CommonName");
    attributes->setCStringForKey(email != nullptr ? email : "", "addressbook.Email");
    book->beginUpdate();
    // An entry of the clock's name may already exist (another address added in the same two
    // seconds): the new one takes the next free name with a counter rather than replacing it.
    std::string entry = base;
    for (int n = 1; n <= namesPerStamp; n++) {
        error = book->createDataEntry(entry.c_str());
        if (error != &VDataSet::DuplicateEntryNameError) break;
        entry = base + "-" + std::to_string(n);
    }
    if (error == nullptr) error = book->updateEntry(entry.c_str(), attributes.get(), true, nullptr);
    ZTError stored = book->endUpdate();
    return error != nullptr ? error : stored;
}

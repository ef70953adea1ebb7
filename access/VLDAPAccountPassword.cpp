// An account's record is known by its DN (uid=name under its domain's entry); the account's own
// settings, then its domain's defaults, name the encryption.

// system
#include <cstring>

// foundation
#include "foundation/ZBOpened.h"
#include "foundation/ZBRef.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"

// directory
#include "directory/VCentralDirectory.h"
#include "directory/VDirectory.h"

// domains
#include "domains/VDomain.h"

// accounts
#include "accounts/VAccount.h"

// this folder
#include "access/VLDAPAccountPassword.h"

namespace {

// The stored form of one value (a clear text, or a form already encoded, which stays).
ZBRef<ZTObject> encoded(ZTObject* value, const ZTDictionary* own, const VDomain* domain)
{
    if (!ZTString::inClass(value)) return ZBRef<ZTObject>(value);
    ZBRef<ZTDictionary> change = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    change->setObjectForKey(value, &VAccount::keyAccountPassword);
    (void)VAccount::encodeGivenPassword(change.get(), own, domain);
    return ZBRef<ZTObject>(change->objectForKey(&VAccount::keyAccountPassword));
}

}  // namespace

void EncodeAccountRecordPassword(const char* dn, ZTDictionary* attributes)
{
    const char* key = VDirectory::tPasswordAttribute.cString();
    ZTObject* value = attributes != nullptr ? attributes->objectForKey(key) : nullptr;
    char address[254];
    if (value == nullptr || !VCentralDirectory::mailAddressFromDN(dn, &address)) return;
    char* at = std::strrchr(address, '@');
    if (at == nullptr) return;
    *at = 0;
    ZTError error = nullptr;
    ZBOpened<VDomain> domain(VDomain::openDomain(at + 1, error));
    if (!domain) return;
    ZBRef<ZTDictionary> own = ZBRef<ZTDictionary>::adopt(domain->getAccountSettings(address, error, false));
    if (ZTArray::inClass(value)) {
        auto* values = static_cast<ZTArray*>(value);
        ZBRef<ZTArray> stored = ZBRef<ZTArray>::adopt(new ZTArray(values->count(), ZTObject::plainObject));
        for (int i = 0; i < values->count(); i++)
            stored->addObject(encoded(values->objectAtIndex(i), own.get(), domain.get()).get());
        attributes->setObjectForKey(stored.get(), key);
        return;
    }
    ZBRef<ZTObject> form = encoded(value, own.get(), domain.get());
    attributes->setObjectForKey(form.get(), key);
}

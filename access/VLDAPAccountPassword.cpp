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

// The stored form of one value: a clear text in the account's form, an encoded one as it is.
ZBRef<ZTObject> encoded(ZTObject* value, const ZTDictionary* own, const VDomain* domain)
{
    if (!ZTString::inClass(value)) return nullptr;
    if (VAccount::isEncodedUserPassword(static_cast<ZTString*>(value)->cString())) return ZBRef<ZTObject>(value);
    ZBRef<ZTDictionary> change = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    change->setObjectForKey(value, &VAccount::keyAccountPassword);
    (void)VAccount::encodeGivenPassword(change.get(), own, domain);
    return ZBRef<ZTObject>(change->objectForKey(&VAccount::keyAccountPassword));
}

}  // namespace

bool EncodeAccountRecordPassword(const char* dn, ZBDictionary& attributes)
{
    const char* key = VDirectory::tPasswordAttribute.cString();
    ZTObject* value = attributes.objectForKey(key);
    char address[254];
    if (value == nullptr) return true;
    if (!VCentralDirectory::mailAddressFromDN(dn, &address)) return false;
    char* at = std::strrchr(address, '@');
    ZTError error = nullptr;
    // Without its domain the server-wide defaults name the form.
    ZBOpened<VDomain> domain(at != nullptr ? VDomain::openDomain(at + 1, error) : nullptr);
    if (at != nullptr) *at = 0;
    ZBRef<ZTDictionary> own;
    if (domain) own = ZBRef<ZTDictionary>::adopt(domain->getAccountSettings(address, error, false));
    if (ZTArray::inClass(value)) {
        auto* values = static_cast<ZTArray*>(value);
        ZBRef<ZTArray> stored = ZBRef<ZTArray>::adopt(new ZTArray(values->count(), ZTObject::plainObject));
        for (int i = 0; i < values->count(); i++) {
            ZBRef<ZTObject> form = encoded(values->objectAtIndex(i), own.get(), domain.get());
            if (!form) return false;
            stored->addObject(form.get());
        }
        attributes.setObjectForKey(stored.get(), key);
        return true;
    }
    ZBRef<ZTObject> form = encoded(value, own.get(), domain.get());
    if (!form) return false;
    attributes.setObjectForKey(form.get(), key);
    return true;
}

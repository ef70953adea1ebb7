// The service names, the stored form of a set, and the domain layer's reader of a domain's
// "DomainAccessModes".

// foundation
#include "foundation/ZTStringConv.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/Utils.h"

// kernel
#include "kernel/ServerTasks.h"

// domains
#include "domains/VDomain.h"
#include "domains/VDomainLayer.h"

// this folder
#include "accounts/VAccessMode.h"

// The position of a name is the numeric value of its service, as getSettings and setSettings cast
// the index straight to the enumeration. The names are also the stored form: after a rename, older
// stored lists would no longer match in findKey.
const char* const VAccessMode::serviceNames[serviceCount + 1] = {
    "Mail", "POP", "IMAP", "PWD", "ACAP", "WebMail", "WebSite", "Relay", "Mobile", nullptr};
const char VAccessMode::allServicesText[] = "All";
const char VAccessMode::formFieldName[] = "Access";

namespace {

constinit const ZTConstantString allServices{VAccessMode::allServicesText};

}  // namespace

// Ignores case; null and unknown names both give -1, which setSettings counts as not understood.
int VAccessMode::findKey(const char* name)
{
    if (name == nullptr) return -1;
    for (int s = serviceCount - 1; s >= 0; s--)
        if (ZTEqualStringsNoCase(name, serviceNames[s])) return s;
    return -1;
}

ZBRef<ZTObject> VAccessMode::getSettings() const
{
    if (allEnabled()) return ZBRef<ZTObject>::adopt(const_cast<ZTConstantString*>(&allServices));
    ZBRef<ZTArray> list = ZBRef<ZTArray>::adopt(new ZTArray(serviceCount + 1, ZTObject::plainObject));
    // Tells setSettings that the list is recent: 9 is above 7, so the element is skipped as a
    // name, and not below 9, so a missing "Mobile" stays disabled.
    list->addCString("9");
    for (int s = 0; s < serviceCount; s++)
        if (enabled(static_cast<service>(s))) list->addCString(serviceNames[s]);
    return list;
}

// Null or a string of any content gives the default set. Unknown names make the result false, but
// the recognised ones still take effect.
bool VAccessMode::setSettings(const ZTObject* stored)
{
    VAccessMode fresh;
    bool understood = true;
    if (stored != nullptr && !ZTString::inClass(stored)) {
        if (ZTArray::inClass(stored)) {
            const ZTArray* list = static_cast<const ZTArray*>(stored);
            fresh.disableAll();
            int known = list->count() > 0 && list->objectAtIndex(0) != nullptr
                            ? list->objectAtIndex(0)->intValue()
                            : 0;
            for (int i = known > 7 ? 1 : 0; i < list->count(); i++) {
                int s = findKey(list->cStringAtIndex(i));
                if (s < 0) understood = false;
                else fresh.enable(static_cast<service>(s));
            }
            // Written before "Mobile" existed: those accounts could log in from anywhere.
            if (known < 9) {
                // Relay must be derived before Mobile is switched on for everyone, or each old
                // list would gain Relay. For example, 8, "Mail" becomes Mail and Mobile, while 8,
                // "Mobile" becomes Relay and Mobile.
                if (fresh.enabled(Mobile)) fresh.enable(Relay);
                fresh.enable(Mobile);
            }
        } else {
            understood = false;
        }
    }
    bits = fresh.bits;
    return understood;
}

namespace {

bool readDomainAccessModes(const ZTObject* stored, uint32_t& services)
{
    VAccessMode modes;
    bool understood = modes.setSettings(stored);
    // Filled in even when the result is false.
    services = modes.getFlag();
    return understood;
}

void installReader() { VDomainLayer::setAccessModeReader(readDomainAccessModes); }
void removeReader() { VDomainLayer::setAccessModeReader(nullptr); }

// Before any subsystem starts, so that the domains read their access modes through it.
InitRetire domainReader(installReader, removeReader);

}  // namespace

void VAccessMode::installDomainReader() { installReader(); }

// The service names, in the order of the service numbers, the stored form of a set, and the
// domain layer's reader of a domain's "DomainAccessModes".

// system
#include <cstdlib>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/Utils.h"

// domains
#include "domains/VDomain.h"

// kernel
#include "kernel/ServerTasks.h"

// this folder
#include "accounts/VAccessMode.h"

const char* const VAccessMode::serviceNames[serviceCount + 1] = {
    "Mail", "POP", "IMAP", "PWD", "ACAP", "WebMail", "WebSite", "Relay", "Mobile", nullptr};

bool VAccessMode::setSettings(const ZTObject* stored)
{
    if (stored == nullptr || ZTString::inClass(stored)) {
        enableAll();
        return true;
    }
    if (!ZTArray::inClass(stored)) return false;
    const ZTArray* list = static_cast<const ZTArray*>(stored);
    uint32_t next = 0;
    int first = 0;
    const char* head = list->cStringAtIndex(0);
    if (head != nullptr && head[0] >= '0' && head[0] <= '9') {
        // The number of services the writing version knew: the later ones are new to it.
        int known = atoi(head);
        for (int s = known < 0 ? 0 : known; s < serviceCount; s++) next |= 1u << s;
        first = 1;
    }
    for (int i = first; i < list->count(); i++) {
        const char* word = list->cStringAtIndex(i);
        if (word == nullptr) return false;
        int s = 0;
        while (s < serviceCount && !EqualStringsNoCase(word, serviceNames[s])) s++;
        if (s == serviceCount) return false;
        next |= 1u << s;
    }
    bits = next;
    return true;
}

namespace {

bool readDomainAccessModes(const ZTObject* stored, uint32_t& services)
{
    VAccessMode modes;
    if (!modes.setSettings(stored)) return false;
    services = modes.bitSet();
    return true;
}

void installReader() { VDomain::setAccessModeReader(readDomainAccessModes); }
void removeReader() { VDomain::setAccessModeReader(nullptr); }

}  // namespace

void VAccessMode::installDomainReader() { installReader(); }

// Before any subsystem starts, so that the domains read their access modes through it.
static InitRetire domainReader(installReader, removeReader);

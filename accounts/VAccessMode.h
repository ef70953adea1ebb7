// VAccessMode: the set of services an account or a domain may use, one 32-bit word of flags
// (bit n: service n). A new set has every bit set; only the nine service bits are ever cleared,
// so "every service" is exactly the full word. A plain value: copied, never shared, no lock.
// Its reader of the stored form also serves the domain layer, as a hook installed at start-up.
// No error objects: setSettings answers false for a form it did not fully understand.
#pragma once

// system
#include <cstdint>

// foundation
#include "foundation/ZBRef.h"

class ZTObject;

class VAccessMode {
public:
    enum service {
        Mail = 0,
        POP = 1,
        IMAP = 2,
        PWD = 3,
        ACAP = 4,
        WebMail = 5,
        WebSite = 6,
        Relay = 7,
        Mobile = 8,
        // Passed by logins that make no service check (SMTP authentication, LDAP binds).
        NoServiceCheck = 9,
    };
    static constexpr int serviceCount = 9;
    // "Mail", "POP", "IMAP", "PWD", "ACAP", "WebMail", "WebSite", "Relay", "Mobile", null.
    static const char* const serviceNames[serviceCount + 1];
    static const char allServicesText[];  // "All", the stored form of every service
    static const char formFieldName[];    // "Access", the WebAdmin form field

    // Every service enabled.
    VAccessMode() = default;
    uint32_t getFlag() const { return bits; }
    bool enabled(service s) const
    {
        int n = static_cast<int>(s);
        return n >= 0 && n < 32 && (bits >> n & 1u) != 0;
    }
    void enable(service s, bool on = true)
    {
        if (s < 0 || s >= serviceCount) return;
        bits = on ? bits | 1u << s : bits & ~(1u << s);
    }
    // Clears the nine service bits.
    void disableAll() { bits &= ~serviceBits; }
    void enableAll() { bits = ~0u; }
    bool allEnabled() const { return bits == ~0u; }
    // The service whose name equals the text ignoring case (searched from the last), or -1.
    static int findKey(const char* name);

    // The stored form: the constant "All" string, or a new array of the count "9" and the
    // enabled services' names.
    ZBRef<ZTObject> getSettings() const;
    // From the stored form: null or any string enables everything; an array lists service
    // names after an optional count (a first element above 7), and a list written before
    // "Mobile" existed gets it (and "Relay" with it when it had "Mobile"). False for an element
    // that names no service, or for another kind of object (which enables everything).
    bool setSettings(const ZTObject* stored);

    // Installs the reader of domains' "DomainAccessModes" (also done at start-up).
    static void installDomainReader();

private:
    static constexpr uint32_t serviceBits = (1u << serviceCount) - 1;
    uint32_t bits = ~0u;
};

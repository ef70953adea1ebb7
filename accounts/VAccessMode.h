// VAccessMode: the set of services an account or domain may use. A plain value; no lock.
// Its reader of the stored form serves the domain layer as a hook installed at start-up.
#pragma once

// system
#include <cstdint>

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

    // Nothing is enabled until set.
    VAccessMode() = default;
    bool enabled(service s) const { return s >= 0 && s < serviceCount && (bits >> s & 1u) != 0; }
    void enable(service s, bool on = true)
    {
        if (s < 0 || s >= serviceCount) return;
        bits = on ? bits | 1u << s : bits & ~(1u << s);
    }
    void enableAll() { bits = (1u << serviceCount) - 1; }
    uint32_t bitSet() const { return bits; }
    void setBitSet(uint32_t set) { bits = set & ((1u << serviceCount) - 1); }
    // From the stored form: null or a string enables everything; an array lists service names
    // after an optional count of the services its writer knew (the later ones are enabled).
    // False, the set unchanged, for an unknown name or another kind of value.
    bool setSettings(const ZTObject* stored);
    // Installs the reader of domains' "DomainAccessModes" (also done at start-up).
    static void installDomainReader();

private:
    uint32_t bits = 0;
};

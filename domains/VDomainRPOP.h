// VDomainRPOP: the storage kinds' remote-POP calls of one domain, part of its VDomain
// (domain->rpop()). The records live in the mail transfer subsystem, reached through the hooks
// it installs (VDomainLayer::RPOPHooks); without them every call does nothing. No lock of its own.
// Errors: none returned; a list that cannot be rewritten is logged.
#pragma once

class VDomain;

class VDomainRPOP {
public:
    explicit VDomainRPOP(VDomain& domain) : domain(domain) {}

    // At the domain's start, after an account's rename and removal, and as the domain goes.
    void restoreRPOPRecords();
    void renameRPOPRecords(const char* oldName, const char* newName);
    void removeRPOPRecords(const char* accountName);
    void dropRPOPRecords() const;

private:
    VDomain& domain;
};

// VDomainAliases: the server-wide Domain Alias Database, which maps other names to domains (the
// router maps every domain part through it), and each domain's aliases in it. Statics only: the
// base is opened at the domain layer's start and closed at its stop.
// Locks: readers hold the base's shared lock for one scan; changes run in its update.
// Errors: VDomain's BadDomainNameError, DomainExistsError, DomainAliasExistsError and
// AliasDatabaseClosedError; the data base passes its own through.
#pragma once

// system
#include <string>
#include <vector>

// foundation
#include "foundation/ZTError.h"

class VDomain;
class ZTArray;
class ZTDictionary;

class VDomainAliases {
public:
    static constexpr unsigned int maxAliasLength = 64;

    static void initAliasDatabase();
    static void retireAliasDatabase();

    // The domain an alias names, copied over the alias; false when the name is no alias.
    static bool mapDomain(char (*domain)[255]);
    // Alias -> domain name ("" for the main domain), aliases containing filter: the first limit
    // of them by name.
    static ZTDictionary* listAllAliases(const char* filter, int limit);
    // The domain's aliases (caller releases; empty when the base is closed).
    static ZTArray* getDomainAliases(const VDomain& domain);
    // A domain name of at most maxAliasLength characters (letters, digits, ".", "-", "_").
    static bool aliasNameForm(const char* alias);
    // The refusal setDomainAliases would give, nothing stored: BadDomainNameError for a name
    // of the wrong form, DomainExistsError for a domain's name, DomainAliasExistsError for an
    // alias of another domain.
    [[nodiscard]] static ZTError checkDomainAliases(const VDomain& domain, ZTArray* aliases);
    // Replaces the domain's aliases; a list with one refused name stores none of it.
    [[nodiscard]] static ZTError setDomainAliases(const VDomain& domain, ZTArray* aliases);
    [[nodiscard]] static ZTError renameDomainAliases(const char* oldName, const char* newName);

private:
    // The lower-cased, distinct names of a list in its order, checked for form and against the
    // domains (and an alias base to keep them in).
    [[nodiscard]] static ZTError checkAliasList(ZTArray* aliases, std::vector<std::string>& wanted);
};

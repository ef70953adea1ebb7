// VDomainFile: the base of the domain kinds whose account files lie on this server. It places
// new and renamed accounts in subfolders by the domain's "Foldering" method and checks every
// name that becomes part of a file path. No state of its own, so no lock.
// Errors: VDomain::BadAccountNameError from checkPathName.
#pragma once

// system
#include <string>

// this folder
#include "domains/VDomain.h"

class VDomainFile : public VDomain {
public:
    static const ZTConstantString DomainSubFolderExtension;  // "sub"

    VDomainFile(const char* name, bool shared) : VDomain(name, shared) {}

    // The relative path for a new account: subfolder "/" lower-cased name, or the name alone.
    std::string newAccountFileName(const char* name) const;
    // The same for a given method ("Foldering" value; null: flat).
    static std::string accountFileName(const char* name, const char* method);

    // A name that becomes one path component: 1 to 254 bytes, no "/", no leading ".", no
    // control bytes, not "." or "..".
    [[nodiscard]] static ZTError checkPathName(const char* name);
};

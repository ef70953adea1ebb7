// VDomainFile: the base of the domain kinds whose account files lie on this server. It places
// new and renamed accounts in subfolders by the domain's "Foldering" method and checks every
// name that becomes part of a file path. No state of its own, so no lock.
// An account that lives on another cluster server is reached by an administration command to
// its home server, through the hooks the administration layer installs (none: never asked).
// Errors: VDomain::BadAccountNameError from checkPathName; AccountShouldProxy after the last
// try; the account's and the home server's errors unchanged.
#pragma once

// system
#include <functional>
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

    // The administration connection to a home server (the cluster installs it at start-up).
    struct HomeServer {
        // A set command with its data; null on success.
        ZTError (*setAccountData)(unsigned int server, const char* command, const char* domain,
                                  const char* account, ZTObject* data);
        // A get command: the object (owned by the caller) of that class, or null with the error.
        ZTObject* (*getAccountData)(unsigned int server, const char* command, const char* domain,
                                    const char* account, const ZTString* classID,
                                    ZTError& error, const char* parameter);
    };
    static void setHomeServer(const HomeServer* hooks);

    // The operation on the account here when it opens, else up to three commands to its home
    // servers (none when proxy is false).
    using SetOperation = std::function<ZTError(VDomainAccount&)>;
    using GetOperation = std::function<ZTObject*(VDomainAccount&, ZTError&)>;
    [[nodiscard]] ZTError accountSetCommand(const char* account, const SetOperation& operation,
                                            const char* command, ZTObject* data, bool proxy);
    ZTObject* accountGetCommand(const char* account, const GetOperation& operation,
                                const char* command, const ZTString* classID, ZTError& error,
                                bool proxy, const char* parameter = nullptr);

    // A name that becomes one path component: 1 to 254 bytes, no "/", no leading ".", no
    // control bytes, not "." or "..".
    [[nodiscard]] static ZTError checkPathName(const char* name);

    // --- The domain's account template, account defaults and default WebUser settings, kept
    // in the domain's files or in its directory records. A read template is a new object (empty
    // when there is none), or null with the error.
    virtual VSettings* readAccountTemplate(ZTError& error) = 0;
    [[nodiscard]] virtual ZTError setAccountTemplate(VSettings* accountTemplate) = 0;
    [[nodiscard]] virtual ZTError setAccountDefaults(VSettings* defaults) = 0;
    [[nodiscard]] virtual ZTError setDefaultWebUserSettings(VSettings* settings) = 0;
    // Merge changes into the stored template or defaults (a value "Default" removes the key)
    // and store them, under the domain content lock.
    [[nodiscard]] ZTError modifyAccountTemplate(ZTDictionary* changes);
    [[nodiscard]] ZTError modifyAccountDefaults(ZTDictionary* changes);
};

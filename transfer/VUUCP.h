// The UUCP module: neighbouring UUCP nodes log in over TCP (listener, port 540, no channels
// until configured) and start the g protocol; no mail goes either way. Its routing hook strips
// the local UUCP name from addresses; a batch that reaches it anyway fails at once. The nodes
// (VUUCPHost) live in "Settings/UUCPHosts.data" (owner-only, passwords as salted one-way
// digests) and in a module-wide table under "UUCP hosts", which also guards each node's login
// fields, its busy mark (one session per node) and the local name. Created by InstallUUCP.
// Errors: HostExistsError, WrongPasswordError, HostBusyError, IncorrectNodeNameError,
// UnknownNodeNameError, NotCarriedError.
#pragma once

// system
#include <atomic>
#include <string>
#include <vector>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTError.h"
#include "foundation/ZTObject.h"

// kernel
#include "kernel/VModule.h"

class ZTDictionary;

class VUUCP : public VModule {
public:
    VUUCP();
    ~VUUCP() override;

    void close() override;
    bool setSettings(const VSettings* settings) override;
    VSettings* getSettings() override;
    // An address whose domain is the local UUCP name (any case) is routed again without it.
    [[nodiscard]] ZTError routeNonLocalAddress(char (*host)[255], char (*user)[255], bool* flag) override;
    // Fails the recipients at once: UUCP carries no mail.
    void enqueue(VMessage* message, const char* host, VAddress* first, VAddress* last) override;
    const ZTString* classID() const override;

    // The nodes, each call under "UUCP hosts". restoreHosts reads the nodes file (a missing
    // one gives no nodes) and writes it again when it held a password in clear text.
    static void restoreHosts();
    [[nodiscard]] static ZTError updateHosts();
    [[nodiscard]] static ZTError createNode(const char* name);
    // The file is written again in either case; the result is the look-up's.
    [[nodiscard]] static ZTError removeNode(const char* name);
    [[nodiscard]] static ZTError renameNode(const char* name, const char* newName);
    static void forgetHosts();
    // The node of that name (one reference), or null.
    static class VUUCPHost* findNode(const char* name);
    static std::vector<std::string> nodeNames();
    // 0 to 11 characters, each an ASCII letter, digit or ".".
    static bool isValidNodeName(const char* name);
    // A LocalName the Shere greeting can carry: 0 to 11 printable ASCII characters, no blank
    // (the peer reads the name up to a blank or the NUL).
    static bool isValidLocalName(const char* name);

    static const ZTConstantString ID;                      // "UUCP Module"
    static const ZTConstantString HostExistsError;         // "uucp host descriptor already exists"
    static const ZTConstantString WrongPasswordError;      // "uucp login password is incorrect"
    static const ZTConstantString HostBusyError;           // "uucp host is busy"
    static const ZTConstantString IncorrectNodeNameError;  // "incorrect uucp node name"
    static const ZTConstantString UnknownNodeNameError;    // "unknown uucp node name"
    static const ZTConstantString NotCarriedError;         // "UUCP does not carry mail"
    static const ZTConstantString keyLocalName;            // "LocalName"

private:
    std::atomic<bool> closed{false};
};

// One neighbour node: its name (fixed), its incoming login and the digest of its password, and
// the busy mark of the session holding it. Counted; the node table holds one reference and a
// logged-in session another, so removing the node meanwhile frees nothing under the session.
class VUUCPHost : public ZTObject {
public:
    // The name is cut at 11 characters.
    explicit VUUCPHost(const char* name);

    // The node whose IncomingLogin is login (the first in name order), with one reference,
    // when the password matches; null with error null when no node has that login, null with
    // WrongPasswordError otherwise. An empty login or stored password never matches.
    static VUUCPHost* loginHost(const char* login, const char* password, ZTError& error);
    // Marks the node busy for the session; HostBusyError when another session holds it.
    [[nodiscard]] ZTError setBusy(const void* session);
    // Clears the busy mark when the session holds it.
    void done(const void* session);

    static std::string localHostName();
    static void setLocalHostName(const char* name);
    const char* getName() const { return name; }
    std::string getLogin() const;
    // The session holding the node (null when free), and since when (GMT seconds).
    const void* getBusyOwner(unsigned int* since) const;

    // "IncomingLogin" (cut at 11 characters) and "IncomingPassword" (a digest is kept, a
    // password in clear text turned into one); a missing key leaves the field as it is.
    // True when a clear password was turned into a digest.
    bool setSettings(const ZTDictionary* settings);
    // A new settings object (one reference) holding the login and the digest.
    VSettings* getSettings() const;

    const ZTString* classID() const override;
    static const ZTConstantString ID;  // "UUCP Host"
    static const ZTConstantString keyIncomingLogin;     // "IncomingLogin"
    static const ZTConstantString keyIncomingPassword;  // "IncomingPassword"
    static constexpr unsigned int nameLength = 11;

private:
    friend class VUUCP;
    friend struct VUUCPNodeTable;
    struct Fields;
    // The lock held.
    bool applySettings(const Fields& fields);
    static Fields readSettings(const ZTDictionary* settings);
    VSettings* settingsLocked() const;

    const void* busyOwner = nullptr;
    char name[nameLength + 1] = {};
    char login[nameLength + 1] = {};
    std::string password;
    unsigned int busySince = 0;
};

void InstallUUCP();

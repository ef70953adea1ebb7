// VStreamLogin: what the login path every protocol shares (the VStream members of
// VStreamLogin.cpp, run on a session's own thread) needs from the layers above the kernel: the
// account interface VLoginAccount, the account opener that the domain layer installs with the
// error objects it answers, the SASL method names and the login path's own errors.
// The opener is installed at start-up and read by session threads (an atomic pointer).
// Errors: SASLInterruptedError, SASLParametersError, SASLMethodNotSupportedError,
// UnknownClusterPeerError, ClusterProofError, ClusterSecretMissingError,
// VStreamLogin::BackendServerResponseError, VStreamLogin::NoAccountsError. A login that now relays is an outcome (LoginResult), not one.
#pragma once

// system
#include <string>
#include <vector>

// foundation
#include "foundation/ZTError.h"
#include "foundation/ZTObject.h"

class VClientStream;
class VStream;

// Method names; "CLRTXT" and "APOP" are recognised by the identity of these constants.
extern const char saslClearTextMethod[];  // "CLRTXT"
extern const char saslAPOPMethod[];       // "APOP"
extern const char saslLoginMethod[];      // "LOGIN"
extern const char saslPlainMethod[];      // "PLAIN"
extern const char saslCRAMMethod[];       // "CRAM-MD5"
extern const char saslDigestMethod[];     // "DIGEST-MD5"
extern const char saslOnSecureChannel[];  // "SECURE"

extern const ZTConstantString SASLInterruptedError;         // "SASL protocol has been interrupted"
extern const ZTConstantString SASLParametersError;          // "SASL parameters are incorrect"
extern const ZTConstantString SASLMethodNotSupportedError;  // "unknown SASL method"
// A relayed login whose MAC does not prove the cluster secret, and a server without one.
extern const ZTConstantString ClusterProofError;          // "the cluster proof is wrong"
extern const ZTConstantString ClusterSecretMissingError;  // "no cluster secret is set"
extern const ZTConstantString UnknownClusterPeerError;  // "cluster connection attempt from an unknown address"
// A wrong password and a name no account answers to get this one reply alike, so a client
// cannot tell which accounts exist; the log keeps the difference.
extern const ZTConstantString LoginIncorrectError;  // "incorrect password"
// The directory that holds an account does not answer now (its LDAP server is down, its
// domains not loaded yet): the routing, delivery and login paths all tell it apart.
extern const ZTConstantString DirectoryUnreadableError;  // "account Directory cannot be read now"

// An opened account as the login path sees it; the account layer implements it. The opener's
// reference is given back with close().
class VLoginAccount : public ZTObject {
public:
    VLoginAccount() : ZTObject(plainObject) {}

    virtual const char* loginName() const = 0;
    virtual const char* loginDomainName() const = 0;
    // "CLRTXT": password against the stored one (extra "SECURE" on a secured connection);
    // the digest methods: the hex digest against one made with the challenge key in extra.
    [[nodiscard]] virtual ZTError checkPassword(const char* password, const char* method,
                                                unsigned int* clientAddress,
                                                const char* extra) = 0;
    // The same as the login path asks it: a failure is answered at once, since the path holds
    // its failure replies without a thread (the base asks checkPassword).
    [[nodiscard]] virtual ZTError checkLoginPassword(const char* password, const char* method,
                                                     unsigned int* clientAddress,
                                                     const char* extra)
    {
        return checkPassword(password, method, clientAddress, extra);
    }
    // service: the protocol's service number of the account layer, passed through unchanged.
    [[nodiscard]] virtual ZTError checkLoginService(int service) const = 0;
    // A login from outside the server's own and client networks: an error when the account
    // may not log in from there, else null with mayRelay telling whether its client may relay.
    [[nodiscard]] virtual ZTError checkOutsideLogin(bool& mayRelay) const = 0;
    virtual void close() = 0;
};

class VStreamLogin {
public:
    // What a login came to: an opened account (closed later with VStream::closeAccount), a
    // session connected to a back-end that must now run doProxyJob, or a failure and its error.
    struct LoginResult {
        enum Outcome { failed, opened, proxying };
        Outcome outcome = failed;
        VLoginAccount* account = nullptr;
        ZTError error = nullptr;
    };
    // What a session tells its client when the login relays.
    static const char proxyingStartedText[];                   // "connected to backend server"
    static const ZTConstantString BackendServerResponseError;  // "negative response from the backend server"
    // Answered while no account opener is installed.
    static const ZTConstantString NoAccountsError;             // "no accounts are served"
    // The methods protocols announce, null-terminated; the second list leaves out CRAM-MD5.
    static const char* const supportedSASLMethods[];
    static const char* const clearTextSASLMethods[];
    // Whether challenge logins (CRAM-MD5, APOP) can succeed with the passwords the server
    // keeps: the account layer's test, installed at start-up (true without one). Sessions
    // announce those methods only while it holds: a client that picks one does not fall back.
    static void setChallengeLoginTest(bool (*test)());
    static bool challengeLoginsWork();
    // The account layer's test whether an open failed on an account that is there but could
    // not be read now (out of descriptors, say): such a login is no guess, and is told why.
    static void setUnreadableAccountTest(bool (*test)(ZTError error));
    // The cluster's test whether an open failed because the controller could not be asked:
    // the server's failure too, told as it is and not charged as a guess.
    static void setClusterFailureTest(bool (*test)(ZTError error));
    static bool isClusterFailure(ZTError error);
    // Either of the two, or a directory that does not answer: an open that failed through no
    // fault of the client's.
    static bool isServerFailure(ZTError error);
    // supportedSASLMethods while challengeLoginsWork(), else clearTextSASLMethods.
    static const char* const* announcedSASLMethods();
    static const char ProxyAuthenticationMethod[];  // "PROXY"
    // CRAM-MD5 and DIGEST-MD5 open with the server's challenge: a client's initial response
    // to them is refused (-ERR, 501, BAD), never dropped for a challenge it does not await.
    static bool opensWithChallenge(const char* method);
    static const char tCanRelay[];                  // "[CAN RELAY]"
    // What a relay's client is told when the back-end left it without a farewell.
    static const char tBackendUnavailable[];        // "backend unavailable"
    static const unsigned int lCanRelay;            // 11
    // How long a relay waits for the back-end to answer what the client sent it (300 s), before
    // the back-end is taken for lost, however long an idle relay may last.
    static void setRelayAnswerSeconds(int seconds);
    static int relayAnswerSeconds();

    // The domain layer's account look-up and the error objects it answers with. open fills
    // accountAddress and routeAddress (either may be null) and, for an account on another
    // cluster member, sets backendAddress and answers shouldProxy. localAddress lets a bare
    // name find its domain. badAccountName also answers names too long for any account.
    struct AccountOpener {
        VLoginAccount* (*open)(const char* name, ZTError& error, unsigned int* localAddress,
                               char (*accountAddress)[255], char (*routeAddress)[255],
                               unsigned int* backendAddress);
        ZTError badAccountName;
        ZTError shouldProxy;
        ZTError hasMoved;
    };
    // The opener stays the caller's (a static object); null removes it.
    static void setAccountOpener(const AccountOpener* opener);
    static const AccountOpener& accountOpener();
    // The cluster's test whether a relayed login ("PROXY") comes from a member; without one
    // no peer is a member.
    static void setClusterPeerTest(bool (*test)(unsigned int address));

    // A session kind's relayed login: connect backend to the member, log in there with the
    // method "PROXY" and the relayed-login parameter, set relayAllowed when the answer carries
    // tCanRelay. Null on acceptance; the opener's shouldProxy when the member sends it on.
    using ProxyConnect = ZTError (*)(VStream& session, VClientStream& backend,
                                     const char* accountName, unsigned int backendAddress,
                                     const char* method, const char* password, const char* key,
                                     bool& relayAllowed);

    // The SASL readers on bytes alone. What one decodes: the name and the secret (a part of
    // the input); a relayed login also its client address, method and challenge key. A name
    // too long for any account gives the opener's badAccountName.
    struct DecodedLogin {
        char name[256] = {};
        char key[100] = {};
        const char* method = nullptr;
        unsigned int clientAddress = 0;
        const char* secret = nullptr;
        unsigned int secretLength = 0;
    };
    // PLAIN: "authorization NUL name NUL password", the authorization empty or the name, the
    // password without NUL.
    [[nodiscard]] static ZTError decodePlain(const char* bytes, unsigned int length,
                                             DecodedLogin& out);
    // LOGIN's name: its bytes as they are, at most longest of them.
    [[nodiscard]] static ZTError decodeLoginName(const char* bytes, unsigned int length,
                                                 unsigned int longest, DecodedLogin& out);
    // CRAM-MD5, DIGEST-MD5 and APOP: blanks, the name up to a blank or tab, blanks, then the
    // digest to the end of the line.
    [[nodiscard]] static ZTError decodeNameAndDigest(const char* line, unsigned int length,
                                                     DecodedLogin& out);
    // PROXY: a NUL-terminated formProxyParameter text; the secret runs to its end.
    [[nodiscard]] static ZTError decodeProxyParameter(const char* text, DecodedLogin& out);

    // The relayed login's answer to the back-end's challenge: the cluster's MAC (hexadecimal)
    // over the challenge and the parameter, a blank, the parameter. formProxyAnswer makes it
    // from the challenge as the back-end sent it, in the same form (Base64, or with quoted a
    // quoted string, as ACAP has it); checkProxyAnswer checks the decoded answer before
    // anything of the parameter is read.
    static constexpr unsigned int macHexLength = 40;
    [[nodiscard]] static ZTError formProxyAnswer(const char* challenge, unsigned int challengeLength,
                                                 const char* parameter, std::string& line,
                                                 bool quoted = false);
    [[nodiscard]] static ZTError checkProxyAnswer(const char* challenge, const std::string& answer);
    // The front-end's exchange: command (the protocol's "AUTH PROXY" line, without CR LF);
    // a reply beginning with continuation carries the challenge, answered with the MAC and
    // the parameter. reply then holds the back-end's final reply, else its first one. With
    // untagged given, the "* " lines ahead of the final reply (an IMAP back-end's alerts) are
    // collected there, each with its CR LF, for the client.
    [[nodiscard]] static ZTError sendProxyLogin(VClientStream& backend, const char* command,
                                                const char* continuation, const char* parameter,
                                                int timeout, char* reply, unsigned int size,
                                                bool quoted = false, std::string* untagged = nullptr);

    // The relayed-login parameter a front-end sends: "client method name key password".
    static unsigned int formProxyParameter(unsigned int clientAddress, const char* method,
                                           const char* accountName, const char* key,
                                           const char* password, char* buffer,
                                           unsigned int size);
    // The same text in a buffer with room for all of it, empty when it cannot be formed; the
    // caller wipes it after use.
    static std::vector<char> proxyParameter(unsigned int clientAddress, const char* method,
                                            const char* accountName, const char* key,
                                            const char* password);
};

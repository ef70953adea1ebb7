// VProxyAdmin: one logged-in connection to another cluster server's PWD port, from the pool
// "CLUSTER" (a VProxyDispatcher that exists while the server has a cluster role), and the
// requests that turn a call into one command line and its reply into an error or an object.
// A connection belongs to one thread between getStream and free(); the pool's own lock guards
// the idle ones. Errors: the three below, BadRequestNameError, VDomain::AccountShouldProxy,
// VDomain::AccountNotHereError (no pool), the socket layer's and the property-list reader's.
#pragma once

// system
#include <string>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTError.h"

// kernel
#include "kernel/VStreamProxy.h"

class VProxyAdmin : public VStreamProxy {
public:
    static const ZTConstantString BackendAdminConnectError;  // "failed to connect to backend admin"
    static const ZTConstantString BackendOperationError;     // "failed to execute the operation on a backend server"
    static const ZTConstantString BackendAdminFormatError;   // "backend admin data format error"
    static const ZTConstantString BadRequestNameError;       // "name cannot be sent to another server"

    // Seconds a kept connection stays idle before it is probed with NOOP.
    static constexpr unsigned int idleProbeSeconds = 30;

    // The home-server hooks of the file-stored domains (always installed).
    static void init();
    static void retire();
    // The pool, on a server with a cluster role.
    static void initCommunications(int port, int keep);
    static void retireCommunications();
    static void setPort(int port);
    static void setMaxToKeep(int keep);
    static int idleCount();

    // A logged-in connection to the server at address; null with the error.
    static VProxyAdmin* getStream(unsigned int address, ZTError& error);
    static VStreamProxy* generator(VProxyDispatcher* dispatcher, int number);
    VProxyAdmin(VProxyDispatcher* dispatcher, int number);

    [[nodiscard]] ZTError openProtocol() override;
    void closeProtocol() override;
    [[nodiscard]] ZTError suspendProtocol() override;
    [[nodiscard]] ZTError resumeProtocol() override;

    // The request forms. domain and account may be null (a server or domain request); the
    // parameters are written as they are and may be null; object follows as its one-line text.
    // Names must pass the account-name grammar; they are sent quoted.
    [[nodiscard]] ZTError setAccountData(const char* command, const char* domain, const char* account,
                                         const char* param1, const char* param2, ZTObject* object);
    // The object (the caller's) of class expectedClass, or null with the error; data, when not
    // empty, follows the line's names raw.
    ZTObject* getAccountData(const char* command, const char* domain, const char* account,
                             const ZTString* expectedClass, ZTError& error, const ZBData* data = nullptr);
    [[nodiscard]] ZTError setDomainData(const char* command, const char* domain, const char* param1,
                                        const char* param2, ZTObject* object)
    {
        return setAccountData(command, domain, nullptr, param1, param2, object);
    }
    ZTObject* getDomainData(const char* command, const char* domain, const ZTString* expectedClass,
                            ZTError& error, const ZBData* data = nullptr)
    {
        return getAccountData(command, domain, nullptr, expectedClass, error, data);
    }
    [[nodiscard]] ZTError setServerData(const char* command, const char* param1, const char* param2,
                                        ZTObject* object)
    {
        return setAccountData(command, nullptr, nullptr, param1, param2, object);
    }
    ZTObject* getServerData(const char* command, const ZTString* expectedClass, ZTError& error,
                            const ZBData* data = nullptr)
    {
        return getAccountData(command, nullptr, nullptr, expectedClass, error, data);
    }

    // One set request on a pooled connection to address (taken and given back).
    [[nodiscard]] static ZTError sendSetAccountData(unsigned int address, const char* command,
                                                    const char* domain, const char* account,
                                                    ZTObject* object);

    // One get request on a pooled connection to address (taken and given back); parameter,
    // when not null, follows the names raw.
    static ZTObject* sendGetAccountData(unsigned int address, const char* command, const char* domain,
                                        const char* account, const ZTString* expectedClass, ZTError& error,
                                        const char* parameter = nullptr);

    // The request line without its CR LF; BadRequestNameError for a name or parameter that
    // cannot be written into one.
    [[nodiscard]] static ZTError formRequestLine(const char* command, const char* domain,
                                                 const char* account, const char* param1,
                                                 const char* param2, ZBMutableData& line);
    // A get request's reply line (without CR LF): 201 and one property list of expectedClass
    // (null: any) gives the object (the caller's); else null with the error.
    static ZTObject* readGetReply(const char* reply, unsigned int length, const ZTString* expectedClass,
                                  ZTError& error);
    // The reply code of a line (its first three digits), or -1.
    static int replyCode(const char* line, unsigned int length);
    // Whether a request that failed with error was left undone, its connection in step: its
    // line could not be formed (nothing was sent) or the peer refused it in a whole reply.
    static bool leftUndone(ZTError error);

    // Whether an owed reply never came, so that no request can be answered on this connection.
    bool outOfStep() const { return lostReplyError != nullptr; }

    // Test seam: the clock of the idle probe (null: the cached GMT clock).
    static void setClock(unsigned int (*clock)());

private:
    // Sends the line (CR LF added) and reads one reply into reply; the reply code.
    [[nodiscard]] ZTError exchange(ZBMutableData& line, int& code);

    unsigned int putBackTime = 0;
    // Requests sent whose replies ran out of time and are still to come, and when (in
    // ZTMonotonicSeconds) the wait for them ends.
    unsigned int lateReplies = 0;
    unsigned int lateDeadline = 0;
    // Set when an owed reply did not come by then: the connection is out of step for good and
    // every later request fails with it at once.
    ZTError lostReplyError = nullptr;
};

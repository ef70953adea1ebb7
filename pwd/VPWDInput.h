// VPWDInput: one PWD connection. Login by USER/PASS, APOP, AUTH or the cluster login (a peer
// proving the cluster secret, which alone opens the cluster verbs and CTL requests), then
// command lines for the session's VAdminCommander; between lines it waits parked without a
// thread. Used by one thread at a time (the pool's). Failed logins are answered after a delay
// that grows per failure; the connection ends after maxLoginFailures. Errors: PWDLoginFailedError.
#pragma once

// system
#include <atomic>
#include <string>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTData.h"

// kernel
#include "kernel/VStream.h"

class VAccount;
class VAdminCommander;
class VClusterMember;
class ZTString;

extern const ZTConstantString PWDLoginFailedError;  // "Login Failed"

class VPWDInput : public VStream {
public:
    static VStream* generator();
    ~VPWDInput() override;

    void cleanup() override;
    void processInput() override;
    void resumeInput(Resume reason) override;
    bool clientsMustLogIn() const override { return true; }
    // A challenge step for the SASL methods that need one: "300 " and the Base64 text; the
    // client answers with one Base64 line, or "*" to cancel.
    bool sendChallengeAndGetResponse(const char* challenge, unsigned int length) override;
    const ZTString* classID() const override;
    static const ZTConstantString ID;  // "VPWDInput"

    // Failures that end a connection (each failure's answer waits as the login path holds it).
    static constexpr int maxLoginFailures = 10;

private:
    enum class Step { name, password, loggedIn };

    // One line of each step; false ends the connection.
    bool readLine();
    bool loginLine();
    bool passwordLine();
    bool commandLine();
    bool runCommand();
    // The cluster login (the word CLUSTER, its token and nonce): true when logged in; a
    // refusal is answered and the session stays in the login phase.
    bool acceptCluster();
    // The verbs only a cluster login may use; false when the line is none of them.
    bool clusterVerb(bool& goOn);
    bool ctlRequest();
    bool sendCTLResponse(const char* number, int code, const char* text1 = nullptr,
                         const char* text2 = nullptr);
    // The fault-raising verbs of "--TestVerbs"; false when the line is none of them.
    bool testVerb(bool& goOn);
    // The descriptor of this connection as the cluster login names it.
    std::string connectionDescriptor() const;
    // Null on a login; the error after the reply was sent.
    // Set by authenticate when the account lives on another member and the session now relays.
    bool loginRelayed = false;
    [[nodiscard]] ZTError authenticate(const char* method, const char* data, unsigned int length,
                                       const char* password);
    // The relayed login on the PWD port of the member that holds the account.
    [[nodiscard]] static ZTError proxyConnect(VStream& session, VClientStream& backend,
                                              const char* accountName, unsigned int address,
                                              const char* method, const char* password,
                                              const char* key, bool& relayAllowed);
    // Counts a failure and waits its delay.
    void loginFailed();
    // How long the session waits for a line: a registered member's has its own time-out.
    int readTimeout() const;
    // The rest of the current line after the blanks.
    std::string restOfLine();
    bool sendResponse(int code, const char* text1 = nullptr, const char* text2 = nullptr);
    bool sendByeBye();
    // Writes without the output trace: results may carry passwords.
    bool writeUntraced(const char* bytes, unsigned int length);

    VAccount* account = nullptr;
    ZBRef<VAdminCommander> commander;
    bool inlineMode = false;
    // Logged in by the cluster login; the member and watcher registrations it made.
    bool clusterLogin = false;
    VClusterMember* clusterMember = nullptr;
    ZTString* clusterWatcher = nullptr;
    Step step = Step::name;
    int failures = 0;
    char userName[255] = {};
    char challenge[100] = {};
    ZBMutableData replyBuffer;
};

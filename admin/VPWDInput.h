// VPWDInput: one PWD connection. Login by USER/PASS, APOP or AUTH, then password changes and
// command lines for the session's VAdminCommander; between lines the session waits parked
// without a thread. Used by one thread at a time (the pool's). Failed logins are answered
// after a delay that doubles per failure, and the connection ends after maxLoginFailures.
// Errors: PWDLoginFailedError.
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

extern const ZTConstantString PWDLoginFailedError;  // "Login Failed"

class VPWDInput : public VStream {
public:
    static VStream* generator();
    ~VPWDInput() override;

    void cleanup() override;
    void processInput() override;
    void resumeInput(Resume reason) override;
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
    // The verb matched and, when it needs it, the account administers all domains.
    bool verb(const char* key, bool needsAdministrator);
    bool runCommand();
    // Null on a login; the error after the reply was sent.
    // Set by authenticate when the account lives on another member and the session now relays.
    bool loginRelayed = false;
    [[nodiscard]] ZTError authenticate(const char* method, const char* data, unsigned int length,
                                       const char* password);
    // Counts a failure and waits its delay.
    void loginFailed();
    // The rest of the current line after the blanks.
    std::string restOfLine();
    bool sendResponse(int code, const char* text1 = nullptr, const char* text2 = nullptr);
    bool sendByeBye();
    // Writes without the output trace: results may carry passwords.
    bool writeUntraced(const char* bytes, unsigned int length);

    VAccount* account = nullptr;
    ZBRef<VAdminCommander> commander;
    bool inlineMode = false;
    Step step = Step::name;
    int failures = 0;
    char userName[255] = {};
    char challenge[100] = {};
    ZBMutableData replyBuffer;
};

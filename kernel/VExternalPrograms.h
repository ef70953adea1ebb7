// VExternalAuthenticator: password checks delegated to an administrator's program, run as one
// long-lived child that gets one request line on its input and answers one line on its output.
// Static members only. The lock "VExternalAuthenticator" is held for a whole exchange and for
// program changes, so the program sees one request at a time. A program that timed out, crashed
// or closed its output is restarted on a later check, after a growing pause.
// The accounts layer installs what the check reads of an account (setAccountAccess) at start-up.
// Errors: NotRunningCode, FailedCode, the installed incorrect-password error, launch errors.
#pragma once

// system
#include <atomic>
#include <string>

// foundation
#include "foundation/ZTError.h"
#include "foundation/ZTLog.h"

class VAccount;
class VSettings;
class ZTString;
class ZTTask;
class ZTLock;

// Its setting keys, which the WebAdmin pages use too.
extern const ZTConstantString keyExternalAuthenticator;     // "ExternalAuthenticator"
extern const ZTConstantString keyExternalAuthenticatorLog;  // "ExternalAuthenticatorLog"
extern const ZTConstantString keyUseExternalAuthenticator;  // "UseExternalAuthenticator"

class VExternalAuthenticator {
public:
    static const ZTConstantString NotRunningCode;  // "authenticator is not running"
    static const ZTConstantString FailedCode;      // "authenticator failed"
    // Longest request line, its LF included.
    static constexpr unsigned int maxRequestLength = 256;

    // What a check needs of an account, installed by the accounts layer, which owns VAccount.
    struct AccountAccess {
        const char* (*name)(const VAccount* account);
        const char* (*domainName)(const VAccount* account);
        // Returned when the program refuses the password or the request cannot be sent.
        ZTError incorrectPassword;
    };

    static void init();
    static void retire();
    // Installs (null removes) the account access; without it every check is NotRunningCode.
    static void setAccountAccess(const AccountAccess* access);
    // Starts, restarts or stops the program; null stops it.
    static void setExternalProgram(const ZTString* commandLine);
    [[nodiscard]] static ZTError verifyPassword(VAccount* account, const char* password);
    [[nodiscard]] static ZTError checkSASLPassword(VAccount* account, const char* method,
                                                   const char* password, const char* extra);
    static void getSettings(VSettings* settings);
    static bool setSettings(const VSettings* settings);
    // The current state: null while running, else the status error.
    [[nodiscard]] static ZTError getStatus();

    // The reply reader on bytes alone. takeReplyLine moves the next reply line (LF included,
    // or a run of maxReplyLength bytes without one) from pending to line; false while pending
    // holds no whole line.
    static constexpr size_t maxReplyLength = 1024;
    static bool takeReplyLine(std::string& pending, std::string& line);
    // A reply line to request number: "number OK..." accepts, "number <other>" refuses, any
    // other line is malformed (the program is then taken for failed).
    enum class ReplyVerdict { accepted, refused, malformed };
    static ReplyVerdict judgeReply(const std::string& reply, unsigned int number);

    // Seconds a reply may take (60; the tests shorten it) and the first restart pause.
    static void setTimingsForTesting(int replySeconds, int firstRestartPause);

    static void logArgs(int level, const char* format, ZTLogArgs args);
    static void log(int level, const char* format, const auto&... values)
    {
        if (level <= logLevel.load(std::memory_order_relaxed))
            logArgs(level, format, ZTLogArgPack(values...));
    }

    static std::atomic<int> logLevel;
    static std::atomic<bool> useIt;
};

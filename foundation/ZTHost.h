// The local computer: its operating-system and processor names (from uname, taken once by
// init), its name and IPv4 interface addresses, and the operating-system accounts. The only
// host object is ZTHost::currentHost(), made by init and destroyed by retire, read-only between
// them, so any thread may use it without a lock. Returns the error object
// ZTOSPasswordUpdateNotSupportedError ("OS password updating is not supported").
#pragma once

// foundation
#include "foundation/ZTError.h"

class ZTArray;
class ZTString;

extern const ZTConstantString ZTOperatingSystemMacOS;
extern const ZTConstantString ZTOperatingSystemWinNT;
extern const ZTConstantString ZTOperatingSystemWin95;
extern const ZTConstantString ZTOperatingSystemBSDI;
extern const ZTConstantString ZTOperatingSystemMach;
extern const ZTConstantString ZTOperatingSystemLinux;
extern const ZTConstantString ZTOperatingSystemSolaris;
extern const ZTConstantString ZTOperatingSystemFreeBSD;
extern const ZTConstantString ZTOperatingSystemOSF;
extern const ZTConstantString ZTOperatingSystemIRIX;
extern const ZTConstantString ZTOperatingSystemHPUX;
extern const ZTConstantString ZTOperatingSystemAIX;
extern const ZTConstantString ZTOperatingSystemSCO;
extern const ZTConstantString ZTOperatingSystemOS400;
extern const ZTConstantString ZTOperatingSystemOS2;
extern const ZTConstantString ZTUnknownString;

extern const ZTConstantString ZTProcessorTypeMC68K;
extern const ZTConstantString ZTProcessorTypePowerPC;
extern const ZTConstantString ZTProcessorTypeIntel;
extern const ZTConstantString ZTProcessorTypeSparc;
extern const ZTConstantString ZTProcessorTypeAlpha;
extern const ZTConstantString ZTProcessorTypeMIPS;
extern const ZTConstantString ZTProcessorTypeHPPA;
extern const ZTConstantString ZTProcessorTypeAS400;
extern const ZTConstantString ZTProcessorTypeARM;

extern const ZTConstantString ZTOSPasswordUpdateNotSupportedError;

class ZTHost {
public:
    // Keeps the pointer; the text must outlive the object.
    explicit ZTHost(const char* name);
    virtual ~ZTHost();
    virtual const ZTString* classID() const;

    // Makes the current host once (a second call keeps it), then starts the account layer.
    static void init();
    // Destroys the current host, then stops the account layer.
    static void retire();
    // Null before init and after retire.
    static ZTHost* currentHost();

    // The system and processor this machine runs, as one of the constants above; "Unknown"
    // for a system or processor without a constant, and for any host but the current one.
    const ZTString* operatingSystemName() const;
    const ZTString* processorTypeName() const;
    // The machine as the system names it ("x86_64", "aarch64"); empty for any other host.
    const char* machineName() const;

    // The account's user ID or primary group ID; -1 when the system does not know the name.
    int getUserID(const char* userName) const;
    int getUserGID(const char* userName) const;
    // True when the password is the account's operating-system password; service is unused.
    bool checkPassword(const char* userName, const char* password, const char* service) const;
    // Always ZTOSPasswordUpdateNotSupportedError.
    [[nodiscard]] ZTError changePassword(const char* userName, const char* oldPassword,
                                         const char* newPassword, const char* service) const;

    // Current host only (null otherwise): the host name, made fully qualified through the
    // resolver when the system gives a short one; a new autoreleased string.
    ZTString* name() const;
    // Current host only (null otherwise): the dotted texts of the IPv4 interface addresses,
    // without 0.0.0.0, 127.0.0.1 and duplicates; an autoreleased array, empty on failure.
    ZTArray* addresses() const;

private:
    const char* hostName;
};

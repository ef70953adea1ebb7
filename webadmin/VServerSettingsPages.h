// The WebAdmin pages of the server-wide settings (Settings realm: General, Obscure, Access,
// Strings, Rules, Rule/, Listener/, IPAddresses) and of the system log (Monitors realm:
// LogList, Log/). Each reads and checks the whole submission before it applies any of it, then
// stores it; a refused one changes nothing and shows its fields as submitted with the refusal.
// Handlers run on WebAdmin session threads and change the owners' values through their setters
// and atomics. Errors shown: the refusals named below, ParameterErrorCode, the file errors.
#pragma once

// foundation
#include "foundation/ZTError.h"

class VMutableData;
class VWebSettings;
class ZTObject;

extern const ZTConstantString SyntaxErrorCode;  // "Syntax Error": an address list refused
// The external authenticator's program, refused with the reason.
extern const ZTConstantString ExternalProgramMasterError;
extern const ZTConstantString ExternalProgramPathError;
extern const ZTConstantString ExternalProgramMissingError;
extern const ZTConstantString ExternalProgramWritableError;

// Settings realm.
VMutableData* WebGeneralSettings(VWebSettings* request, char* path);
VMutableData* WebObscureSettings(VWebSettings* request, char* path);
VMutableData* WebAccessSettings(VWebSettings* request, char* path);
VMutableData* WebStringsSettings(VWebSettings* request, char* path);
VMutableData* WebServerRules(VWebSettings* request, char* path);
VMutableData* WebServerRule(VWebSettings* request, char* path);
VMutableData* WebListenerSettings(VWebSettings* request, char* path);
VMutableData* WebIPListsSettings(VWebSettings* request, char* path);
// Monitors realm; the object is the system log (VConcreteLog).
VMutableData* WebLogList(ZTObject* log, VWebSettings* request, char* path);
VMutableData* WebLogOne(ZTObject* log, VWebSettings* request, char* path);

// The external authenticator's command line as the Obscure page takes it: null when the
// first word names an existing program by an absolute path that only its owner may change.
[[nodiscard]] ZTError CheckExternalProgram(const char* commandLine);

class VServerSettingsPages {
public:
    // Registers every page above (after the registries and the log exist); retire removes them.
    static void init();
    static void retire();
};

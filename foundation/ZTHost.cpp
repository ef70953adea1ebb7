// The local host: platform names from uname, taken once, and the operating-system accounts.

// system
#include <cstdio>
#include <string.h>
#include <sys/utsname.h>

// this folder
#include "foundation/ZTHost.h"
#include "foundation/ZTUnixError.h"

constinit const ZTConstantString ZTOperatingSystemMacOS{"MacOS"};
constinit const ZTConstantString ZTOperatingSystemWinNT{"MS Windows NT/2000"};
constinit const ZTConstantString ZTOperatingSystemWin95{"MS Windows 95/98"};
constinit const ZTConstantString ZTOperatingSystemBSDI{"BSDI BSD/OS"};
constinit const ZTConstantString ZTOperatingSystemMach{"MacOS X"};
constinit const ZTConstantString ZTOperatingSystemLinux{"Linux"};
constinit const ZTConstantString ZTOperatingSystemSolaris{"Sun Solaris"};
constinit const ZTConstantString ZTOperatingSystemFreeBSD{"FreeBSD"};
constinit const ZTConstantString ZTOperatingSystemOSF{"Digital Unix"};
constinit const ZTConstantString ZTOperatingSystemIRIX{"SGI IRIX"};
constinit const ZTConstantString ZTOperatingSystemHPUX{"HP/UX"};
constinit const ZTConstantString ZTOperatingSystemAIX{"IBM AIX"};
constinit const ZTConstantString ZTOperatingSystemSCO{"SCO UnixWare"};
constinit const ZTConstantString ZTOperatingSystemOS400{"IBM OS/400"};
constinit const ZTConstantString ZTOperatingSystemOS2{"OS/2"};
constinit const ZTConstantString ZTUnknownString{"Unknown"};

constinit const ZTConstantString ZTProcessorTypeMC68K{"MC68K"};
constinit const ZTConstantString ZTProcessorTypePowerPC{"PowerPC"};
constinit const ZTConstantString ZTProcessorTypeIntel{"Intel"};
constinit const ZTConstantString ZTProcessorTypeSparc{"Sparc"};
constinit const ZTConstantString ZTProcessorTypeAlpha{"Alpha"};
constinit const ZTConstantString ZTProcessorTypeMIPS{"MIPS"};
constinit const ZTConstantString ZTProcessorTypeHPPA{"HPPA"};
constinit const ZTConstantString ZTProcessorTypeAS400{"AS/400"};
constinit const ZTConstantString ZTProcessorTypeARM{"StrongARM"};

constinit const ZTConstantString ZTOSPasswordUpdateNotSupportedError{
    "OS password updating is not supported"};

namespace {

constinit const ZTConstantString HostClassID{"ZTHost"};

ZTHost* theCurrentHost = nullptr;
// Set by init from uname; read-only afterwards.
const ZTString* theSystemName = &ZTUnknownString;
const ZTString* theProcessorName = &ZTUnknownString;
char theMachineName[sizeof utsname{}.machine] = {};

struct NameRule {
    const char* prefix;
    const ZTConstantString* name;
};

// uname names, matched by prefix: the system's sysname and the processor's machine field.
const NameRule SystemRules[] = {
    {"Linux", &ZTOperatingSystemLinux},   {"FreeBSD", &ZTOperatingSystemFreeBSD},
    {"Darwin", &ZTOperatingSystemMach},   {"SunOS", &ZTOperatingSystemSolaris},
    {"BSD/OS", &ZTOperatingSystemBSDI},   {"OSF1", &ZTOperatingSystemOSF},
    {"IRIX", &ZTOperatingSystemIRIX},     {"HP-UX", &ZTOperatingSystemHPUX},
    {"AIX", &ZTOperatingSystemAIX},       {"UnixWare", &ZTOperatingSystemSCO},
    {"OS400", &ZTOperatingSystemOS400},
};

const NameRule ProcessorRules[] = {
    {"x86_64", &ZTProcessorTypeIntel},  {"i386", &ZTProcessorTypeIntel},
    {"i486", &ZTProcessorTypeIntel},    {"i586", &ZTProcessorTypeIntel},
    {"i686", &ZTProcessorTypeIntel},    {"amd64", &ZTProcessorTypeIntel},
    {"aarch64", &ZTProcessorTypeARM},   {"arm", &ZTProcessorTypeARM},
    {"ppc", &ZTProcessorTypePowerPC},   {"powerpc", &ZTProcessorTypePowerPC},
    {"sparc", &ZTProcessorTypeSparc},   {"alpha", &ZTProcessorTypeAlpha},
    {"mips", &ZTProcessorTypeMIPS},     {"parisc", &ZTProcessorTypeHPPA},
    {"m68k", &ZTProcessorTypeMC68K},
};

template <size_t N>
const ZTString* lookUp(const NameRule (&rules)[N], const char* text)
{
    for (const NameRule& rule : rules)
        if (strncmp(text, rule.prefix, strlen(rule.prefix)) == 0) return rule.name;
    return &ZTUnknownString;
}

} // namespace

ZTHost::ZTHost(const char* name) : hostName(name) {}

ZTHost::~ZTHost() = default;

const ZTString* ZTHost::classID() const
{
    return &HostClassID;
}

void ZTHost::init()
{
    if (!theCurrentHost) {
        utsname system{};
        if (uname(&system) == 0) {
            theSystemName = lookUp(SystemRules, system.sysname);
            theProcessorName = lookUp(ProcessorRules, system.machine);
            std::snprintf(theMachineName, sizeof theMachineName, "%s", system.machine);
        }
        theCurrentHost = new ZTHost("this Host");
    }
    ZTInitUnix();
}

void ZTHost::retire()
{
    delete theCurrentHost;
    theCurrentHost = nullptr;
    ZTRetireUnix();
}

ZTHost* ZTHost::currentHost()
{
    return theCurrentHost;
}

const ZTString* ZTHost::operatingSystemName() const
{
    return this == theCurrentHost ? theSystemName : &ZTUnknownString;
}

const ZTString* ZTHost::processorTypeName() const
{
    return this == theCurrentHost ? theProcessorName : &ZTUnknownString;
}

const char* ZTHost::machineName() const
{
    return this == theCurrentHost ? theMachineName : "";
}

int ZTHost::getUserID(const char* userName) const
{
    int uid = -1;
    if (ZTGetUnixUserInfo(userName, &uid, nullptr, nullptr, 0)) return -1;
    return uid;
}

int ZTHost::getUserGID(const char* userName) const
{
    int gid = -1;
    if (ZTGetUnixUserInfo(userName, nullptr, &gid, nullptr, 0)) return -1;
    return gid;
}

bool ZTHost::checkPassword(const char* userName, const char* password, const char*) const
{
    return ZTCheckUnixPassword(userName, password) == nullptr;
}

ZTError ZTHost::changePassword(const char*, const char*, const char*, const char*) const
{
    return &ZTOSPasswordUpdateNotSupportedError;
}

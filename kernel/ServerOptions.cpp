// Reading and applying the start-up options.

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTLog.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTString.h"

// this folder
#include "kernel/Server.h"
#include "kernel/ServerOptions.h"

namespace {

// Storage for the two texts that other subsystems read through plain pointers.
std::string controllerParmStorage;
std::string sharedBaseStorage;

// Options match in any letter case, so "--logall" works like "--LogAll".
bool is(const char* word, const char* option) { return ZTEqualStringsNoCase(word, option); }

void reject(ServerOptions& options, const std::string& problem)
{
    // The first problem is the one reported.
    if (options.outcome == ServerOptions::invalid) return;
    // This also replaces help: "--help --Bsae" ends as invalid, not as help.
    options.outcome = ServerOptions::invalid;
    options.problem = problem;
}

// Writes all three role fields together, so nothing of an earlier role survives:
// "--ClusterFrontEnd A --ClusterController" ends with controller true and front end false.
void setRole(ServerOptions& options, bool controller, bool frontEnd)
{
    options.clusterController = controller;
    options.clusterMember = true;
    options.clusterFrontEnd = frontEnd;
}

}  // namespace

const char ServerUsageText[] =
    "usage: mailserver [options]\n"
    "  --Base DIR, --PelumBase DIR   base directory of all state (default /var/Pelandorium,\n"
    "                                or the environment variable PelumBase)\n"
    "  --LogToConsole                echo the system log on the console\n"
    "  --LogAll                      log everything, at level 5\n"
    "  --DAEMON                      run in the background; exits 0 once started, 1 if not\n"
    "  --noLockFile                  take no ProcessID lock file\n"
    "  --PelumApplication DIR        folder of the web interface files\n"
    "  --NoWebCache, --NoExceptions, --KillStreams, --NoCatch\n"
    "  --TestVerbs                   the PWD port's fault-raising test commands\n"
    "  --ClusterController, --ClusterMember ADDRESS, --ClusterFrontEnd ADDRESS,\n"
    "  --SharedBase PATH             cluster roles\n"
    "  --help                        print this text\n";

// Fills a fresh record from the environment, then walks the words, each overwriting what came
// before. No process-wide value is touched here; that waits for ApplyServerOptions, so the caller
// can look at the outcome first. Both arguments may be null and then count as empty.
ServerOptions ReadServerOptions(const ZTDictionary* environment, const ZTArray* parameters)
{
    ServerOptions options;
    if (environment != nullptr) {
        if (const char* base = environment->cStringForKey("PelumBase")) options.baseDirectory = base;
        // A variable that is present but holds anything other than "YES" gives false; the command
        // line can still turn the echo on.
        if (const char* echo = environment->cStringForKey("LogToConsole"))
            options.logToConsole = ZTEqualStringsNoCase(echo, "YES");
    }
    int count = parameters != nullptr ? parameters->count() : 0;
    for (int i = 0; i < count; i++) {
        const char* word = parameters->cStringAtIndex(i);
        if (word == nullptr) continue;
        const char* argument = i + 1 < count ? parameters->cStringAtIndex(i + 1) : nullptr;
        bool hasArgument = i + 1 < count && argument != nullptr;
        // Options with a value are recognised ahead of the chain below, so its branches can store
        // argument without testing it. A std::string must not be built from a null pointer.
        bool takesArgument = is(word, "--PelumBase") || is(word, "--Base") ||
                             is(word, "--PelumApplication") || is(word, "--ClusterMember") ||
                             is(word, "--ClusterFrontEnd") || is(word, "--SharedBase");
        if (takesArgument && !hasArgument) {
            reject(options, std::string("option ") + word + " needs a value");
        } else if (is(word, "--help") || is(word, "-h")) {
            // Help replaces only the initial outcome, so a problem found earlier is still the one
            // reported.
            if (options.outcome == ServerOptions::run) options.outcome = ServerOptions::help;
        } else if (is(word, "--PelumBase") || is(word, "--Base")) {
            options.baseDirectory = argument;
            // Steps over the value so that it is not read as an option. With "--Base /srv/mail
            // --LogAll", i goes from 0 to 1 here and the loop moves it to 2, the next option.
            i++;
        } else if (is(word, "--PelumApplication")) {
            options.applicationDirectory = argument;
            i++;
        } else if (is(word, "--LogToConsole")) {
            options.logToConsole = true;
        } else if (is(word, "--NoCatch")) {
        } else if (is(word, "--LogAll")) {
            options.logAll = true;
        } else if (is(word, "--NoWebCache")) {
            options.noWebCache = true;
        } else if (is(word, "--NoExceptions")) {
            options.noExceptions = true;
        } else if (is(word, "--KillStreams")) {
            options.killStreams = true;
        } else if (is(word, "--TestVerbs")) {
            options.testVerbs = true;
        } else if (is(word, "--ClusterController")) {
            setRole(options, true, false);
        } else if (is(word, "--noLockFile")) {
            options.noLockFile = true;
        } else if (is(word, "--ClusterMember")) {
            setRole(options, false, false);
            options.clusterControllerParm = argument;
            i++;
        } else if (is(word, "--ClusterFrontEnd")) {
            setRole(options, false, true);
            options.clusterControllerParm = argument;
            i++;
        } else if (is(word, "--SharedBase")) {
            options.sharedBase = argument;
            i++;
        } else {
            // Reading goes on after a bad word, but reject keeps the first problem.
            reject(options, std::string("unknown option ") + word);
        }
    }
    return options;
}

// Copies only what was given, so an option left out keeps the value the global already has. It
// looks at neither outcome nor noLockFile: the caller must have dealt with help and invalid
// before, and handles the lock file itself.
void ApplyServerOptions(const ServerOptions& options)
{
    if (options.baseDirectory)
        BaseDirectoryName = ZBRef<ZTString>::adopt(
            new ZTString(options.baseDirectory->c_str(), ZTObject::plainObject));
    if (options.applicationDirectory)
        ApplicationDirectoryName = ZBRef<ZTString>::adopt(
            new ZTString(options.applicationDirectory->c_str(), ZTObject::plainObject));
    if (options.logToConsole) DumpLogToConsole = true;
    if (options.logAll) LogEverything = true;
    if (options.noWebCache) UseWebPageCache = false;
    if (options.noExceptions) CatchExceptions = false;
    if (options.killStreams) KillStreams = true;
    if (options.testVerbs) TestVerbsEnabled = true;
    // This asks whether any cluster option was given, not whether the role is controller.
    // "--ClusterMember A" stores false, which still counts as present, so the member flags are
    // applied too.
    if (options.clusterController) {
        isClusterController = *options.clusterController;
        isClusterMember = options.clusterMember;
        isClusterFrontEnd = options.clusterFrontEnd;
    }
    if (options.clusterControllerParm) {
        // The global is a plain pointer, so the text is copied into static storage that outlives
        // the options record. The pointer is taken after the assignment because assigning may move
        // the characters; a second call could likewise invalidate a pointer that a reader kept.
        controllerParmStorage = *options.clusterControllerParm;
        ClusterControllerParm = controllerParmStorage.c_str();
    }
    if (options.sharedBase) {
        sharedBaseStorage = *options.sharedBase;
        SharedDomainsPath = sharedBaseStorage.c_str();
    }
    // Tests the global rather than options.logAll, so the level also rises when LogEverything was
    // set earlier. Without it the level keeps its initial 3.
    if (LogEverything) theServerLogLevel = 5;
}

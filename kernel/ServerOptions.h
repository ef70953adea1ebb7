// The server's start-up options: the environment ("PelumBase", "LogToConsole") and the
// command-line words, read into one record and then applied to the process-wide values.
// An unknown word or an option without its value makes the record invalid, with the reason:
// a server started on the wrong base would put its state in the wrong place.
#pragma once

// system
#include <optional>
#include <string>

class ZTArray;
class ZTDictionary;

struct ServerOptions {
    enum Outcome { run, help, invalid };
    Outcome outcome = run;
    // For invalid: what was wrong, as one line ("unknown option --Bsae").
    std::string problem;
    std::optional<std::string> baseDirectory;
    std::optional<std::string> applicationDirectory;
    bool logToConsole = false;
    bool logAll = false;
    bool noWebCache = false;
    bool noExceptions = false;
    bool killStreams = false;
    bool noLockFile = false;
    bool testVerbs = false;
    // Set only by the cluster options; the last one given wins.
    std::optional<bool> clusterController;
    bool clusterMember = false;
    bool clusterFrontEnd = false;
    std::optional<std::string> clusterControllerParm;
    std::optional<std::string> sharedBase;
};

// Environment first, then the words from first to last (later ones override earlier ones).
ServerOptions ReadServerOptions(const ZTDictionary* environment, const ZTArray* parameters);
// The usage text, every line ending in a newline.
extern const char ServerUsageText[];
// Sets BaseDirectoryName, ApplicationDirectoryName, the flags and theServerLogLevel.
void ApplyServerOptions(const ServerOptions& options);

// The server's start-up options: the environment ("PelumBase", "LogToConsole") and the
// command-line words, read into one record and then applied to the process-wide values.
// Reading reports unknown words on the console log ("Unknown Parameter: %s") and never fails.
#pragma once

// system
#include <optional>
#include <string>

class ZTArray;
class ZTDictionary;

struct ServerOptions {
    std::optional<std::string> baseDirectory;
    std::optional<std::string> applicationDirectory;
    bool logToConsole = false;
    bool logAll = false;
    bool noWebCache = false;
    bool noExceptions = false;
    bool killStreams = false;
    bool noLockFile = false;
    // Set only by the cluster options; the last one given wins.
    std::optional<bool> clusterController;
    bool clusterMember = false;
    bool clusterFrontEnd = false;
    std::optional<std::string> clusterControllerParm;
    std::optional<std::string> sharedBase;
};

// Environment first, then the words from first to last (later ones override earlier ones).
ServerOptions ReadServerOptions(const ZTDictionary* environment, const ZTArray* parameters);
// Sets BaseDirectoryName, ApplicationDirectoryName, the flags and theServerLogLevel.
void ApplyServerOptions(const ServerOptions& options);

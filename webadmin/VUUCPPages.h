// The UUCP module's WebAdmin pages: its settings page (log level, channels, the local UUCP
// name, node creation and the node list) and one node's page (login, password, removal),
// registered by VUUCPPages::init in the Settings realm under "UUCP" and "UUCPHost". The nodes
// are read and changed through the module's calls (they take "UUCP hosts"); pages keep no
// state. Errors: the module's, ParameterErrorCode, ControlCharactersError.
#pragma once

class VMutableData;
class VWebSettings;

class VUUCPPages {
public:
    static void init();
    static void retire();
    // The module page ("UUCP") and a node's page ("UUCPHost/NAME"); null without the module,
    // the template or the node.
    static VMutableData* WebSettings(VWebSettings* request, char* path);
    static VMutableData* WebHostSettings(VWebSettings* request, char* path);
};

// mbxtransfer: copies one account's mailboxes, messages and subscriptions from one IMAP
// server to another.

// system
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// this folder
#include "tools/mbxtransfer/MbxCommandLine.h"
#include "tools/mbxtransfer/MbxTransfer.h"

int main(int argc, char** argv)
{
    std::vector<std::string> arguments(argv, argv + argc);
    MbxCommandLineResult parsed = ParseCommandLine(arguments);
    if (!parsed.ok) {
        std::fputs(parsed.message.c_str(), parsed.toStandardOutput ? stdout : stderr);
        return parsed.exitStatus;
    }
    // Every local user reads a process's command line: the passwords leave it before the first
    // connection, blanked in place.
    for (int i = 1; i < argc; i++) {
        std::string word = argv[i];
        if (word == parsed.options.source.password || word == parsed.options.destination.password)
            std::memset(argv[i], ' ', word.size());
    }
    return TransferAccount(parsed.options);
}

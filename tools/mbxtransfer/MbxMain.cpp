// mbxtransfer: copies one account's mailboxes, messages and subscriptions from one IMAP
// server to another.

// system
#include <cstdio>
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
    return TransferAccount(parsed.options);
}

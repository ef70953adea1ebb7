// The command index: the order in which the interpreter tries the command words.

// this folder
#include "admin/VCLICommands.h"

namespace {

constexpr VCLICommand commandIndex[] = {
    {"SHUTDOWN", nullptr, VCLIServerCommands::shutdown},
    {"GETMODULE", nullptr, VCLIServerCommands::getModule},
    {"SETMODULE", nullptr, VCLIServerCommands::setModule},
    {"UPDATEMODULE", nullptr, VCLIServerCommands::updateModule},
    {"GETSERVERRULES", nullptr, VCLIServerCommands::getServerRules},
    {"SETSERVERRULES", nullptr, VCLIServerCommands::setServerRules},
    {"ROUTE", nullptr, VCLIServerCommands::route},
};

}  // namespace

const VCLICommand* VCLICommandIndex(int& count)
{
    count = int(sizeof commandIndex / sizeof commandIndex[0]);
    return commandIndex;
}

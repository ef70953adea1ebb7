// Program entry point of mailserver.

// foundation
#include "foundation/ZTMain.h"

// this folder
#include "server/MailServerParts.h"

int main(int argc, char** argv, char** envp)
{
    return ZTRunApplication(argc, argv, envp, RunMailServer);
}

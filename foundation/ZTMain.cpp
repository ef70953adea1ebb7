// Program entry point of mailserver: process set-up, the server body, process teardown.

// foundation
#include "foundation/ZTProcessInfo.h"

// The server body (kernel): runs the whole server and returns the exit code.
int ZTApplication();

int main(int argc, char** argv, char** envp)
{
    ZTProcessInfo::init(argc, argv, envp);
    int result = ZTApplication();
    ZTProcessInfo::retire();
    return result;
}

// Program entry point of mailserver.

// system
#include <malloc.h>

// foundation
#include "foundation/ZTMain.h"

// this folder
#include "server/MailServerParts.h"

int main(int argc, char** argv, char** envp)
{
    // Large blocks (a session's literal, a message read whole) come from their own mappings and
    // go back to the system when freed. The allocator would otherwise raise this threshold
    // after the first such free and keep later ones in its heap for good.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    return ZTRunApplication(argc, argv, envp, RunMailServer);
}

// The frame of a program's entry point.

// this folder
#include "foundation/ZTMain.h"
#include "foundation/ZTProcessInfo.h"

int ZTRunApplication(int argc, char** argv, char** envp, int (*application)())
{
    ZTProcessInfo::init(argc, argv, envp);
    int result = application();
    ZTProcessInfo::retire();
    return result;
}

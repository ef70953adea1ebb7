// The RPOP module.

// this folder
#include "transfer/VRPOP.h"

VRPOP::VRPOP() : VModule("RPOP")
{

}

void InstallRPOP() { new VRPOP(); }

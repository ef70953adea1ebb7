// The frame of a program's entry point: the process set-up (parameters, environment, paths),
// the program's own body, and the process teardown. main() lives in each program's own source
// and hands its body here, so foundation knows nothing above itself.
#pragma once

// Runs application between ZTProcessInfo::init and ZTProcessInfo::retire; returns its result.
int ZTRunApplication(int argc, char** argv, char** envp, int (*application)());

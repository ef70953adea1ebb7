// The parts the server is made of: every subsystem's start-up and shutdown steps and every
// module's installer, in the order they run. The kernel knows no higher subsystem, so the
// program's composition root fills these lists before ZTApplication and the kernel walks them.
// Changed and walked on the main thread only, while no other server thread runs; no lock.
#pragma once

using ServerStep = void (*)();

enum class ServerPhase {
    init,        // after the base directory, the log and the InitRetire hooks are ready
    started,     // once every module is installed, before the main loop
    stopping,    // when the main loop has ended, before the modules close
    retire,      // after the modules closed, before the InitRetire hooks retire
    retireLast,  // after the delayed releases have ended
};

// Appends a step to a phase; each phase runs its steps in the order they were added.
void AddServerStep(ServerPhase phase, ServerStep step);
// Appends a module installer; VModule::installAll runs them in the order they were added.
void AddModuleInstaller(ServerStep installer);
// Forgets every step and installer.
void ClearServerParts();

void RunServerSteps(ServerPhase phase);
void RunModuleInstallers();

// The ordered step and installer lists the composition root fills.

// system
#include <vector>

// this folder
#include "kernel/ServerParts.h"

namespace {

constexpr int phaseCount = int(ServerPhase::retireLast) + 1;
std::vector<ServerStep> steps[phaseCount];
std::vector<ServerStep> installers;

}  // namespace

void AddServerStep(ServerPhase phase, ServerStep step)
{
    if (step != nullptr) steps[int(phase)].push_back(step);
}

void AddModuleInstaller(ServerStep installer)
{
    if (installer != nullptr) installers.push_back(installer);
}

void ClearServerParts()
{
    for (auto& list : steps) list.clear();
    installers.clear();
}

void RunServerSteps(ServerPhase phase)
{
    // A copy: a step may add steps for a later phase.
    std::vector<ServerStep> list = steps[int(phase)];
    for (ServerStep step : list) step();
}

void RunModuleInstallers()
{
    std::vector<ServerStep> list = installers;
    for (ServerStep installer : list) installer();
}

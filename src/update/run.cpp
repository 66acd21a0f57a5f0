#include "update/run.hpp"

#include "update/phases.hpp"

namespace update {

int runUpdate(const std::vector<std::string>& arguments, const RunSettings& settings) {
    std::optional<StartedRun> run = startUp(arguments, settings);
    if (!run) return 0;
    if (!takePackage(run->folders, settings, run->log)) return 0;
    swapInstallation(run->folders, settings, run->log);
    return 0;
}

}  // namespace update

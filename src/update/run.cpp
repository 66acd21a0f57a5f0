#include "update/run.hpp"

#include "update/phases.hpp"

namespace update {

int runUpdate(const std::vector<std::string>& arguments, const RunSettings& settings) {
    std::optional<StartedRun> run = startUp(arguments, settings);
    if (!run) return 0;
    std::optional<NewVersion> newVersion = takePackage(*run, settings);
    if (!newVersion) return 0;
    swapInstallation(*run, std::move(*newVersion), settings);
    return 0;
}

}  // namespace update

// extract_bench <archive> <destination>: unpacks the archive the way the updater's package intake
// does, so that bench/run.py can time it against other extractors.
#include "platform/console.hpp"
#include "update/phases.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        platform::printErrorLine("usage: extract_bench <archive> <destination>");
        return 1;
    }
    const platform::Status extracted = update::extractPackage(argv[1], argv[2]);
    if (!extracted.ok()) {
        platform::printErrorLine(extracted.failure().text);
        return 1;
    }
    return 0;
}

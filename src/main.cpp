#include <exception>
#include <new>
#include <string>
#include <vector>

#include "platform/console.hpp"
#include "platform/entry.hpp"
#include "update/run.hpp"

int platform::programMain(const std::vector<std::string>& arguments) {
    try {
        return update::runUpdate(arguments, update::RunSettings{});
    } catch (const std::bad_alloc&) {
        // A text of its own: building one may need the memory that ran out.
        platform::printErrorLine("update: unexpected failure: out of memory");
        return 1;
    } catch (const std::exception& unexpected) {
        platform::printErrorLine(std::string("update: unexpected failure: ") + unexpected.what());
        return 1;
    }
}

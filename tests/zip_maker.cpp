#include "zip_maker.hpp"

#include <zip.h>

#include <fstream>
#include <stdexcept>

namespace testing_support {

void makeZip(const std::string& path, const std::vector<Member>& members) {
    if (members.empty()) {
        // libzip writes no file for an archive without members: only the end record it would be.
        std::ofstream(path, std::ios::binary)
            << std::string("PK\x05\x06", 4) << std::string(18, '\0');
        return;
    }
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) throw std::runtime_error("makeZip: cannot create " + path);
    for (const Member& member : members) {
        const bool folder = !member.name.empty() && member.name.back() == '/';
        zip_int64_t index;
        if (folder) {
            index = zip_dir_add(archive, member.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            zip_source_t* source =
                zip_source_buffer(archive, member.contents.data(), member.contents.size(), 0);
            index = zip_file_add(archive, member.name.c_str(), source, ZIP_FL_ENC_UTF_8);
            if (index < 0) zip_source_free(source);
        }
        if (index < 0) {
            zip_discard(archive);
            throw std::runtime_error("makeZip: cannot add " + member.name);
        }
    }
    if (zip_close(archive) != 0) {
        zip_discard(archive);
        throw std::runtime_error("makeZip: cannot write " + path);
    }
}

}  // namespace testing_support

// Holds a file open without delete sharing, as another program may, until standard input closes;
// with "delete" after the path, with delete sharing too, as Explorer, an indexer or a scanner
// does: a removal then leaves the file pending deletion until the handle closes; with "alone",
// with no sharing at all, as a program that writes the file does: a copy of it then waits; with a
// number of seconds ("8s"), for that long only, as a scanner holds a fresh file. A name with a
// "*" in it holds the first entry of its folder that matches it. Waits up to a minute for the
// file to appear (and for a program that holds it so to let go), then prints "held".
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

/// The path of the first entry that `pattern` matches, or nothing yet.
std::wstring firstMatch(const std::wstring& pattern) {
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return {};
    FindClose(search);
    return pattern.substr(0, pattern.find_last_of(L'\\') + 1) + found.cFileName;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2 && argc != 3) return 2;
    DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
    DWORD seconds = 0;  // until standard input closes
    if (argc == 3 && std::wcscmp(argv[2], L"delete") == 0) {
        sharing |= FILE_SHARE_DELETE;
    } else if (argc == 3 && std::wcscmp(argv[2], L"alone") == 0) {
        sharing = 0;
    } else if (argc == 3 && std::swscanf(argv[2], L"%lus", &seconds) != 1) {
        return 2;
    }
    const std::wstring given = argv[1];
    const bool pattern = given.find(L'*') != std::wstring::npos;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 60000 && file == INVALID_HANDLE_VALUE; ++attempt) {
        const std::wstring path = pattern ? firstMatch(given) : given;
        if (!path.empty())
            file = CreateFileW(path.c_str(), GENERIC_READ, sharing, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (file == INVALID_HANDLE_VALUE) Sleep(1);
    }
    if (file == INVALID_HANDLE_VALUE) return 1;
    std::puts("held");
    std::fflush(stdout);
    if (seconds > 0) {
        Sleep(seconds * 1000);
    } else {
        for (int c = std::getchar(); c != EOF; c = std::getchar()) {
        }
    }
    CloseHandle(file);
    return 0;
}

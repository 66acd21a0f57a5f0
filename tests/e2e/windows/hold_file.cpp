// Holds a file open without delete sharing, as another program may, until standard input closes;
// with "delete" after the path, with delete sharing too, as Explorer, an indexer or a scanner
// does: a removal then leaves the file pending deletion until the handle closes; with "alone",
// with no sharing at all, as a program that writes the file does: a copy of it then waits. Waits
// up to a minute for the file to appear (and for a program that holds it so to let go), then
// prints "held".
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    if (argc != 2 && argc != 3) return 2;
    DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
    if (argc == 3 && std::wcscmp(argv[2], L"delete") == 0) {
        sharing |= FILE_SHARE_DELETE;
    } else if (argc == 3 && std::wcscmp(argv[2], L"alone") == 0) {
        sharing = 0;
    } else if (argc == 3) {
        return 2;
    }
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 60000 && file == INVALID_HANDLE_VALUE; ++attempt) {
        file = CreateFileW(argv[1], GENERIC_READ, sharing, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (file == INVALID_HANDLE_VALUE) Sleep(1);
    }
    if (file == INVALID_HANDLE_VALUE) return 1;
    std::puts("held");
    std::fflush(stdout);
    for (int c = std::getchar(); c != EOF; c = std::getchar()) {
    }
    CloseHandle(file);
    return 0;
}

// Stands in for the server process in black-box tests: runs until it is killed, or, given a path,
// until a file appears there (a server that is slow to end).
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) Sleep(INFINITE);
    while (GetFileAttributesW(argv[1]) == INVALID_FILE_ATTRIBUTES) Sleep(50);
    return 0;
}

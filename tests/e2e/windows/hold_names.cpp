// Holds the names that a one-run guard of named kernel objects would take, as any local user may
// make them: an event under Global\<name> and a mutex, owned, under Local\<name>. Prints "held"
// once it holds both, and lets go when standard input closes.
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 2;
    const std::wstring name = argv[1];
    const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, (L"Global\\" + name).c_str());
    const HANDLE mutex = CreateMutexW(nullptr, TRUE, (L"Local\\" + name).c_str());
    if (event == nullptr || mutex == nullptr) return 1;
    std::puts("held");
    std::fflush(stdout);
    for (int c = std::getchar(); c != EOF; c = std::getchar()) {
    }
    CloseHandle(mutex);
    CloseHandle(event);
    return 0;
}

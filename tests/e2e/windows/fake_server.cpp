// Stands in for the server process in black-box tests: runs until it is killed.
#include <windows.h>

int main() {
    Sleep(INFINITE);
    return 0;
}

# Cross-build for Windows x64 with Debian's MinGW-w64 (posix thread model).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# bzip2, liblzma, ISA-L and libsodium for MinGW-w64 are built by scripts/windows-deps
# into this cache; the environment's UPDATE_MINGW_DEPS names another, as it does for the script.
if(NOT DEFINED UPDATE_MINGW_DEPS AND DEFINED ENV{UPDATE_MINGW_DEPS})
  set(UPDATE_MINGW_DEPS "$ENV{UPDATE_MINGW_DEPS}")
elseif(NOT DEFINED UPDATE_MINGW_DEPS)
  set(UPDATE_MINGW_DEPS "$ENV{HOME}/.cache/update-exe/mingw-deps")
endif()
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${UPDATE_MINGW_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No DLL beyond Windows' own: the C++ runtime, libgcc and winpthread are linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# Cross build for 32-bit Windows with MinGW-w64; the executables run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(kalmora_mingw_triplet i686-w64-mingw32)
# The posix thread flavour: GoogleTest needs std::mutex, which GCC 12's win32 flavour lacks. Its
# winpthread is linked in statically below.
set(CMAKE_C_COMPILER ${kalmora_mingw_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${kalmora_mingw_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${kalmora_mingw_triplet}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${kalmora_mingw_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained file: the compiler's runtime is linked in, only system DLLs are imported.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Released executables carry no symbols or debug sections.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")

# ctest and the tests start the executables through Wine with the build's own prefix.
get_filename_component(kalmora_source_dir "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${kalmora_source_dir}/scripts/wine-run;--prefix;${CMAKE_BINARY_DIR}/wineprefix")

set(KALMORA_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources built for the target")

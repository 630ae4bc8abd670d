# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model,
# which std::thread and std::mutex need).
#
# Libraries come from two roots only: build/deps/win64 (libpng and the CLI11
# headers that scripts/setup stages there) and the mingw-w64 sysroot. The
# host's /usr/include and /usr/lib must never be searched: their headers
# would compile, and their libraries would fail at link time or, worse, not.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_pixcrate_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_pixcrate_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_pixcrate_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_pixcrate_triple}-windres)
set(CMAKE_AR /usr/bin/${_pixcrate_triple}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/${_pixcrate_triple}-ranlib CACHE FILEPATH "")

# The environment variable wins so that a build tree outside the checkout can
# still find the deps; try_compile projects re-read this file and see it too.
if(DEFINED ENV{PIXCRATE_WIN64_DEPS})
  set(_pixcrate_deps "$ENV{PIXCRATE_WIN64_DEPS}")
else()
  get_filename_component(_pixcrate_deps "${CMAKE_CURRENT_LIST_DIR}/../build/deps/win64" ABSOLUTE)
endif()
set(_pixcrate_sysroot /usr/${_pixcrate_triple})

set(CMAKE_FIND_ROOT_PATH "${_pixcrate_deps}" "${_pixcrate_sysroot}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The sysroot holds both libz.a and the import library libz.dll.a, and the
# Windows platform module prefers .dll.a. Name the archive outright so the
# programs never need zlib1.dll beside them.
set(ZLIB_INCLUDE_DIR "${_pixcrate_sysroot}/include" CACHE PATH "")
set(ZLIB_LIBRARY "${_pixcrate_sysroot}/lib/libz.a" CACHE FILEPATH "")

# Through bash, so a checkout that lost its executable bits still runs tests.
get_filename_component(_pixcrate_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR /bin/bash "${_pixcrate_root}/scripts/wine-run")

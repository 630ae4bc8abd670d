# CLI11::CLI11 for the native and the cross build alike.
#
# CLI11 is header-only. The native build takes Debian's copy from the host's
# include path. The cross build's find root never reaches the host's /usr, so
# it finds the copy scripts/setup stages in build/deps/win64/include; handing
# mingw the whole of /usr/include instead would let glibc headers leak in.
if(NOT TARGET CLI11::CLI11)
  find_path(PIXCRATE_CLI11_INCLUDE_DIR CLI/CLI.hpp
    DOC "Folder holding CLI/CLI.hpp")
  if(NOT PIXCRATE_CLI11_INCLUDE_DIR)
    message(FATAL_ERROR "CLI11 headers (CLI/CLI.hpp) not found: run scripts/setup")
  endif()
  add_library(CLI11::CLI11 INTERFACE IMPORTED GLOBAL)
  # CMake drops the path again when it is one the compiler searches anyway.
  set_target_properties(CLI11::CLI11 PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${PIXCRATE_CLI11_INCLUDE_DIR}")
endif()

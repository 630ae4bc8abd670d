# libsodium, for sealed packages. Natively Debian's libsodium-dev; the
# Windows build links the static libsodium.a that scripts/setup cross-builds
# into build/deps/win64 (the toolchain file points the search there).
# Defines Sodium::Sodium.

find_path(Sodium_INCLUDE_DIR sodium.h)
if(WIN32)
  find_library(Sodium_LIBRARY NAMES libsodium.a sodium)
else()
  find_library(Sodium_LIBRARY NAMES sodium)
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Sodium REQUIRED_VARS Sodium_LIBRARY Sodium_INCLUDE_DIR)

if(Sodium_FOUND AND NOT TARGET Sodium::Sodium)
  add_library(Sodium::Sodium UNKNOWN IMPORTED)
  set_target_properties(Sodium::Sodium PROPERTIES
    IMPORTED_LOCATION "${Sodium_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${Sodium_INCLUDE_DIR}")
  if(WIN32)
    # The static library's declarations must not ask for a DLL's imports.
    set_target_properties(Sodium::Sodium PROPERTIES INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)
  endif()
endif()
mark_as_advanced(Sodium_INCLUDE_DIR Sodium_LIBRARY)

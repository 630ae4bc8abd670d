# ISA-L: erasure coding and a fast deflate/inflate. Both trees link the
# static archive scripts/setup builds from Debian's libisal source with our
# patch (scripts/patches/): natively from build/deps/native (or
# $PIXCRATE_NATIVE_DEPS), in the cross build from build/deps/win64 (the
# toolchain file keeps the search inside that root and the mingw-w64
# sysroot). Debian's shared libisal lacks the patch, so it is never taken.
if(CMAKE_CROSSCOMPILING)
  find_path(ISAL_STATIC_INCLUDE_DIR isa-l/erasure_code.h)
  find_library(ISAL_STATIC_LIBRARY NAMES libisal.a isal)
else()
  if(DEFINED ENV{PIXCRATE_NATIVE_DEPS})
    set(_pixcrate_native_deps "$ENV{PIXCRATE_NATIVE_DEPS}")
  else()
    set(_pixcrate_native_deps "${PROJECT_SOURCE_DIR}/build/deps/native")
  endif()
  find_path(ISAL_STATIC_INCLUDE_DIR isa-l/erasure_code.h
    PATHS "${_pixcrate_native_deps}/include" NO_DEFAULT_PATH)
  find_library(ISAL_STATIC_LIBRARY NAMES libisal.a
    PATHS "${_pixcrate_native_deps}/lib" NO_DEFAULT_PATH)
endif()
if(NOT ISAL_STATIC_INCLUDE_DIR OR NOT ISAL_STATIC_LIBRARY)
  message(FATAL_ERROR "ISA-L not found (include: ${ISAL_STATIC_INCLUDE_DIR}, library: ${ISAL_STATIC_LIBRARY}): run scripts/setup")
endif()
add_library(ISAL::ISAL STATIC IMPORTED)
set_target_properties(ISAL::ISAL PROPERTIES
  IMPORTED_LOCATION "${ISAL_STATIC_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${ISAL_STATIC_INCLUDE_DIR}")

# ISA-L names no version at run time: the About box takes it from the
# source folder the archive was built from (build/deps/src/libisal-X.Y.Z).
get_filename_component(_pixcrate_isal_deps "${ISAL_STATIC_INCLUDE_DIR}/../.." ABSOLUTE)
file(GLOB _pixcrate_isal_sources LIST_DIRECTORIES true "${_pixcrate_isal_deps}/src/libisal-*")
set(PIXCRATE_ISAL_VERSION "")
foreach(source IN LISTS _pixcrate_isal_sources)
  if(IS_DIRECTORY "${source}" AND source MATCHES "libisal-([0-9.]+)$")
    set(PIXCRATE_ISAL_VERSION "${CMAKE_MATCH_1}")
  endif()
endforeach()

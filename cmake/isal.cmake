# ISA-L: erasure coding and a fast deflate/inflate. Natively Debian's
# libisal-dev (a shared library); in the cross build the static archive that
# scripts/setup builds into build/deps/win64 (the toolchain file keeps the
# search inside that root and the mingw-w64 sysroot).
find_path(ISAL_INCLUDE_DIR isa-l/erasure_code.h)
find_library(ISAL_LIBRARY NAMES isal)
if(NOT ISAL_INCLUDE_DIR OR NOT ISAL_LIBRARY)
  message(FATAL_ERROR "ISA-L not found (include: ${ISAL_INCLUDE_DIR}, library: ${ISAL_LIBRARY}): run scripts/setup")
endif()
add_library(ISAL::ISAL UNKNOWN IMPORTED)
set_target_properties(ISAL::ISAL PROPERTIES
  IMPORTED_LOCATION "${ISAL_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${ISAL_INCLUDE_DIR}")

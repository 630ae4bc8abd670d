# Front ends use only the jobs layer: no source under src/cli or src/shell
# may include an engine header. Run as a build step (cmake -P) so that the
# rule is checked whenever the front ends are built.
#   cmake -DSOURCE_DIR=<checkout>/src -P CheckFrontEnds.cmake
file(GLOB_RECURSE front_end_sources
  "${SOURCE_DIR}/cli/*.cpp" "${SOURCE_DIR}/cli/*.h"
  "${SOURCE_DIR}/shell/*.cpp" "${SOURCE_DIR}/shell/*.h")
set(offenders "")
foreach(source IN LISTS front_end_sources)
  file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]engine/")
  if(includes)
    list(APPEND offenders "${source}: ${includes}")
  endif()
endforeach()
if(offenders)
  list(JOIN offenders "\n  " text)
  message(FATAL_ERROR "Front ends use only src/jobs/ (see docs/architecture.md); these include "
                      "engine headers:\n  ${text}")
endif()

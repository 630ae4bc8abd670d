# The engine's rooms depend only downward:
#   png       the png codec: nothing of the engine's but itself
#   package   the original format: png
#   recovery  recovery pngs: package, png
#   sealed    sealed packages: package, png
# and nothing in the engine includes the jobs or a front end. Every source
# lives in one of the rooms: none sits at the top of src/engine. Run as a
# build step (cmake -P) so that the rule is checked whenever the engine is
# built.
#   cmake -DSOURCE_DIR=<checkout>/src -P CheckEngineRooms.cmake
cmake_policy(SET CMP0057 NEW)
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)
set(rooms png package recovery sealed)
set(allowed_png png)
set(allowed_package package png)
set(allowed_recovery recovery package png)
set(allowed_sealed sealed package png)

file(GLOB_RECURSE engine_sources LIST_DIRECTORIES false
  "${SOURCE_DIR}/engine/*.cpp" "${SOURCE_DIR}/engine/*.h")
set(offenders "")
foreach(source IN LISTS engine_sources)
  file(RELATIVE_PATH relative "${SOURCE_DIR}/engine" "${source}")
  string(REGEX MATCH "^[^/]+/" room_dir "${relative}")
  string(REGEX REPLACE "/$" "" room "${room_dir}")
  if(NOT room OR NOT room IN_LIST rooms)
    string(REPLACE ";" ", " room_names "${rooms}")
    list(APPEND offenders "${source}: outside the rooms ${room_names}")
    continue()
  endif()
  file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"][a-z_]+/")
  foreach(line IN LISTS includes)
    string(REGEX MATCH "[<\"][^>\"]+" target "${line}")
    string(SUBSTRING "${target}" 1 -1 target)
    if(target MATCHES "^(jobs|cli|shell|web)/")
      list(APPEND offenders "${source}: includes ${target} (the engine sits below the jobs)")
    elseif(target MATCHES "^engine/([^/]+)/")
      set(to "${CMAKE_MATCH_1}")
      if(NOT to IN_LIST allowed_${room})
        string(REPLACE ";" ", " may_use "${allowed_${room}}")
        list(APPEND offenders "${source}: includes ${target} (${room} may use ${may_use})")
      endif()
    elseif(target MATCHES "^engine/")
      list(APPEND offenders "${source}: includes ${target}, outside the rooms")
    endif()
  endforeach()
endforeach()
if(offenders)
  list(JOIN offenders "\n  " text)
  message(FATAL_ERROR "The engine's rooms depend only downward (see docs/architecture.md):\n  "
                      "${text}")
endif()

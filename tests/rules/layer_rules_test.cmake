# Runs the build's layer rules on small trees that keep or break them, and
# on the real sources: each case must pass or fail as the table says, and a
# failure must name the offending file and include.
#   cmake -DCHECKOUT=<checkout> -P layer_rules_test.cmake
set(fixtures "${CHECKOUT}/tests/fixtures/rules")
# rule script | tree | expected: PASS, or a text the failure must hold
set(cases
  "CheckEngineRooms|${CHECKOUT}/src|PASS"
  "CheckFrontEnds|${CHECKOUT}/src|PASS"
  "CheckEngineRooms|${fixtures}/downward|PASS"
  "CheckEngineRooms|${fixtures}/upward|png/reader.cpp: includes engine/package/format.h (png may use png)"
  "CheckEngineRooms|${fixtures}/upward|package/writer.cpp: includes engine/sealed/sealed_writer.h (package may use package, png)"
  "CheckEngineRooms|${fixtures}/peer|recovery/coder.h: includes engine/sealed/sealed_format.h (recovery may use recovery, package, png)"
  "CheckEngineRooms|${fixtures}/engine-on-jobs|package/scanner.cpp: includes jobs/host.h (the engine sits below the jobs)"
  "CheckEngineRooms|${fixtures}/loose|engine/helpers.h: outside the rooms png, package, recovery, sealed"
  "CheckFrontEnds|${fixtures}/front-end|cli/main.cpp: #include \"engine/package/extractor.h\""
  "CheckFrontEnds|${fixtures}/front-end-ok|PASS"
)
set(failures 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 rule)
  list(GET fields 1 tree)
  list(GET fields 2 expected)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${tree} -P ${CHECKOUT}/cmake/${rule}.cmake
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # cmake folds long messages over lines: compare without the breaks.
  string(REGEX REPLACE "[ \t\r\n]+" " " said "${out}${err}")
  string(REGEX REPLACE "[ \t\r\n]+" " " wanted "${expected}")
  if(expected STREQUAL "PASS")
    if(NOT status EQUAL 0)
      message(SEND_ERROR "${rule} on ${tree} failed, expected to pass:\n${out}${err}")
      math(EXPR failures "${failures} + 1")
    endif()
  else()
    string(FIND "${said}" "${wanted}" at)
    if(status EQUAL 0 OR at EQUAL -1)
      message(SEND_ERROR "${rule} on ${tree}: expected a failure naming\n  ${expected}\n"
                         "got status ${status}:\n${out}${err}")
      math(EXPR failures "${failures} + 1")
    endif()
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} layer rule cases failed")
endif()

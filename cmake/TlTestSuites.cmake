# Registers a GoogleTest program's tests with CTest one test suite per process.
#
# A sanitized test process costs about a tenth of a CPU second just to start and exit
# (relocating the instrumented data, LeakSanitizer's exit scan), which over thousands
# of tests was a third of the sanitizer test phase. A suite's tests therefore share a
# process: the CTest name is the suite's, gtest's output names the failing test.
# Suites listed in TL_TEST_OWN_PROCESS_SUITES keep one process per test.
#
# At build time (after the link) the program lists its tests and this script, run with
# -P, writes the CTest file that registers them; at configure time
# tl_register_test_suites() hooks that up, like gtest_discover_tests().

# Configure time: tl_register_test_suites(target LABELS ... TIMEOUT seconds-per-test
#                                         OWN_PROCESS suite ... COSTS suite=seconds ...
#                                         SLOW suite ...)
# SLOW suites' tests get three times the timeout: they start, kill and reopen real
# server processes, which a machine running many tests at once stretches most.
# CTest starts the costliest tests first; a cold build directory has no measured times,
# so COSTS gives the long suites theirs and a long suite does not start last and
# stretch the phase.
function(tl_register_test_suites target)
  cmake_parse_arguments(arg "" "TIMEOUT" "LABELS;OWN_PROCESS;COSTS;SLOW" ${ARGN})
  set(ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  # Lists travel to the script joined by '|': a custom command splits arguments at ';'.
  string(REPLACE ";" "|" labels "${arg_LABELS}")
  string(REPLACE ";" "|" own "${arg_OWN_PROCESS}")
  string(REPLACE ";" "|" costs "${arg_COSTS}")
  string(REPLACE ";" "|" slow "${arg_SLOW}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND}
      -D "TL_PROGRAM=$<TARGET_FILE:${target}>"
      -D "TL_CTEST_FILE=${ctest_file}"
      -D "TL_LABELS=${labels}"
      -D "TL_TIMEOUT=${arg_TIMEOUT}"
      -D "TL_OWN_PROCESS=${own}"
      -D "TL_COSTS=${costs}"
      -D "TL_SLOW=${slow}"
      -D "TL_ONE_PER_TEST=${TL_TEST_ONE_PROCESS_PER_TEST}"
      -P "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
    BYPRODUCTS "${ctest_file}"
    VERBATIM)
  # CTest reads the file when it runs; before the first build it does not exist yet.
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  file(WRITE "${include_file}"
    "if(EXISTS \"${ctest_file}\")\n  include(\"${ctest_file}\")\n"
    "else()\n  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

if(NOT CMAKE_SCRIPT_MODE_FILE)
  return()
endif()

# Build time: list the tests and write the CTest file.
execute_process(COMMAND "${TL_PROGRAM}" --gtest_list_tests
  OUTPUT_VARIABLE listing RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${TL_PROGRAM} --gtest_list_tests failed (${rc}):\n${listing}")
endif()

string(REPLACE "|" ";" TL_LABELS "${TL_LABELS}")
string(REPLACE "|" ";" TL_OWN_PROCESS "${TL_OWN_PROCESS}")
string(REPLACE "|" ";" TL_COSTS "${TL_COSTS}")
string(REPLACE "|" ";" TL_SLOW "${TL_SLOW}")
foreach(entry IN LISTS TL_COSTS)
  if(entry MATCHES "^(.+)=([0-9]+)$")
    set(cost_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
  endif()
endforeach()
# The lines become a CMake list: ';' and brackets (only ever in the parameter
# comments, never in a name) would split or join them.
string(REPLACE ";" "" listing "${listing}")
string(REPLACE "[" "" listing "${listing}")
string(REPLACE "]" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")

set(suites "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.")       # "Suite." or "Prefix/Suite." or "Suite/0."
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(tests_${suite} "")
  elseif(line MATCHES "^  ([^ ]+)")         # "  Test" or "  Test/0  # GetParam() = ..."
    set(test "${CMAKE_MATCH_1}")
    if(NOT test MATCHES "^DISABLED_" AND NOT suite MATCHES "(^|/)DISABLED_")
      list(APPEND tests_${suite} "${test}")
    endif()
  endif()
endforeach()

function(bracket out text)
  set(eq "")
  while(text MATCHES "]${eq}]")
    string(APPEND eq "=")
  endwhile()
  set(${out} "[${eq}[${text}]${eq}]" PARENT_SCOPE)
endfunction()

# A filter that selects nothing must fail, not pass: gtest exits 0 after running no test.
set(no_test_regex "Running 0 tests from")
set(script "")
foreach(suite IN LISTS suites)
  list(LENGTH tests_${suite} count)
  if(count EQUAL 0)
    continue()
  endif()
  set(alone FALSE)
  if(TL_ONE_PER_TEST)
    set(alone TRUE)
  else()
    foreach(own IN LISTS TL_OWN_PROCESS)
      if(suite STREQUAL own OR suite MATCHES "/${own}$" OR suite MATCHES "^${own}/[0-9]+$")
        set(alone TRUE)
      endif()
    endforeach()
  endif()
  if(alone)
    set(names "")
    foreach(test IN LISTS tests_${suite})
      list(APPEND names "${suite}.${test}")
    endforeach()
    set(per_test_timeout "${TL_TIMEOUT}")
  else()
    set(names "${suite}")
    # Each test had TL_TIMEOUT seconds of its own; the suite's tests together get a
    # share that still covers a suite of slow tests, capped so that a hang ends.
    math(EXPR per_test_timeout "${TL_TIMEOUT} + (${count} - 1) * ${TL_TIMEOUT} / 2")
    if(per_test_timeout GREATER 3600)
      set(per_test_timeout 3600)
    endif()
  endif()
  list(FIND TL_SLOW "${suite}" slow_at)
  if(NOT slow_at EQUAL -1)
    math(EXPR per_test_timeout "${per_test_timeout} * 3")
  endif()
  set(cost "")
  if(DEFINED cost_${suite})
    set(cost " COST ${cost_${suite}}")
  endif()
  foreach(name IN LISTS names)
    if(alone)
      set(filter "${name}")
    else()
      set(filter "${name}.*")
    endif()
    bracket(qname "${name}")
    bracket(qfilter "--gtest_filter=${filter}")
    bracket(qprogram "${TL_PROGRAM}")
    string(APPEND script "add_test(${qname} ${qprogram} ${qfilter})\n")
    string(APPEND script "set_tests_properties(${qname} PROPERTIES LABELS \"${TL_LABELS}\""
      " TIMEOUT ${per_test_timeout}${cost} FAIL_REGULAR_EXPRESSION \"${no_test_regex}\")\n")
  endforeach()
endforeach()
file(WRITE "${TL_CTEST_FILE}" "${script}")

# Run after each link of the unit-test binary: lists its tests and writes a CTest file that adds one
# test per suite, run in one process. Inputs: BIN (the binary), OUT (the file to write), PROPS (the
# test properties, as "NAME VALUE" pairs separated by "|"), SLOW (suites CTest should start first,
# separated by "|").
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND "${BIN}" --gtest_list_tests OUTPUT_VARIABLE listing RESULT_VARIABLE rc
                TIMEOUT 120)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${BIN} --gtest_list_tests failed (${rc}):\n${listing}")
endif()
# Suite lines start in the first column; parameter comments may hold list separators and brackets.
string(REGEX REPLACE "[][;\\\\]" "_" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
string(REPLACE "|" " " props "${PROPS}")
string(REPLACE "|" ";" slow "${SLOW}")
set(script "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.")
    set(suite "${CMAKE_MATCH_1}")
    set(cost 0)
    if(suite IN_LIST slow)
      set(cost 100)
    endif()
    string(APPEND script "add_test([==[${suite}]==] [==[${BIN}]==] [==[--gtest_filter=${suite}.*]==])\n"
           "set_tests_properties([==[${suite}]==] PROPERTIES COST ${cost} ${props})\n")
  endif()
endforeach()
if(script STREQUAL "")
  message(FATAL_ERROR "${BIN} lists no tests")
endif()
file(WRITE "${OUT}" "${script}")

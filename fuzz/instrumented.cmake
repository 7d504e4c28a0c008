# SPDX-License-Identifier: MIT
# Run by ctest in the fuzz build: fails unless every object of the program's
# libraries and of the program itself is compiled with libFuzzer's coverage
# and the address and undefined-behaviour sanitizers. Code compiled without
# them is invisible to the fuzzer, which then reports far less coverage than
# the targets reach and misses memory faults inside the libraries.
#   cmake -DCOMPILE_COMMANDS=<build>/compile_commands.json
#         -DSOURCE_DIR=<source root> -P instrumented.cmake
cmake_minimum_required(VERSION 3.22)

set(required_dirs util flags dnsmsg dnstext rtnl src)
file(READ "${COMPILE_COMMANDS}" commands)
string(JSON count LENGTH "${commands}")
if(count EQUAL 0)
  message(FATAL_ERROR "${COMPILE_COMMANDS} lists no compile commands")
endif()
math(EXPR last "${count} - 1")
set(seen_dirs "")
set(blind "")
foreach(i RANGE ${last})
  string(JSON file GET "${commands}" ${i} file)
  file(RELATIVE_PATH rel "${SOURCE_DIR}" "${file}")
  string(REGEX MATCH "^[^/]+" dir "${rel}")
  # Tests and their helpers only drive the code; they need no coverage.
  if(NOT dir IN_LIST required_dirs OR rel MATCHES "_test\\.cc$|testutil\\.cc$")
    continue()
  endif()
  list(APPEND seen_dirs ${dir})
  string(JSON command GET "${commands}" ${i} command)
  string(REGEX MATCHALL "-fsanitize=[^ ]+" flags "${command}")
  string(REPLACE "-fsanitize=" "" flags "${flags}")
  string(REPLACE "," ";" sanitizers "${flags}")
  foreach(want address undefined)
    if(NOT want IN_LIST sanitizers)
      list(APPEND blind "${rel} (no ${want})")
    endif()
  endforeach()
  if(NOT "fuzzer-no-link" IN_LIST sanitizers AND NOT "fuzzer" IN_LIST sanitizers)
    list(APPEND blind "${rel} (no fuzzer coverage)")
  endif()
endforeach()

foreach(dir ${required_dirs})
  if(NOT dir IN_LIST seen_dirs)
    list(APPEND blind "${dir}/ (no compile command found)")
  endif()
endforeach()
if(blind)
  list(JOIN blind "\n  " text)
  message(FATAL_ERROR "not instrumented for fuzzing:\n  ${text}")
endif()
list(LENGTH seen_dirs checked)
message(STATUS "${checked} objects instrumented")

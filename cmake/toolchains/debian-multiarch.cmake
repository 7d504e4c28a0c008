# SPDX-License-Identifier: MIT
# The part every target shares; each target's file sets IFDDNS_TRIPLET (the
# GNU triplet Debian names its cross compiler and multiarch directories
# after) and IFDDNS_QEMU (the user-mode emulator), then includes this.
# Libraries come from Debian multiarch: `scripts/setup --target ARCH`
# installs the cross compiler, the target's nettle-dev and GoogleTest, and
# qemu-user-static.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${IFDDNS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${IFDDNS_TRIPLET}-g++)
# Makes find_library and find_package look in /usr/lib/TRIPLET, where the
# target's packages put their libraries and CMake package files, and nowhere
# a host library would be found first.
set(CMAKE_LIBRARY_ARCHITECTURE ${IFDDNS_TRIPLET})
# pkg-config must describe the target's Nettle, not the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${IFDDNS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
# ctest, and the test discovery at build time, run the target's programs
# under the emulator, named explicitly: nothing is registered with the host's
# binfmt_misc. Its dynamic loader and libraries are the multiarch packages'
# (libc6:ARCH and what nettle-dev:ARCH pulls in).
# A build without tests runs nothing of the target and needs no emulator.
find_program(IFDDNS_EMULATOR ${IFDDNS_QEMU})
if(IFDDNS_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${IFDDNS_EMULATOR})
elseif(NOT DEFINED IFDDNS_BUILD_TESTS OR IFDDNS_BUILD_TESTS)
  message(FATAL_ERROR "${IFDDNS_QEMU} not found: the tests run under it "
                      "(scripts/setup --target installs it), or configure with -DIFDDNS_BUILD_TESTS=OFF")
endif()
# Where guest and host differ in byte order, the emulator misconverts one
# part of routing-netlink replies (see qemu_netlink_fix.cc); the target's
# programs then get a small fix preloaded. Built here, once per build
# directory, since the emulator must name it before anything is built.
get_property(ifddns_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(IFDDNS_QEMU_NETLINK_FIX AND IFDDNS_EMULATOR AND NOT ifddns_in_try_compile)
  set(ifddns_fix ${CMAKE_BINARY_DIR}/qemu-netlink-fix.so)
  if(NOT EXISTS ${ifddns_fix})
    execute_process(
      COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -O2 -Wall -Wextra -Werror -shared -fPIC
              -o ${ifddns_fix} ${CMAKE_CURRENT_LIST_DIR}/qemu_netlink_fix.cc
      RESULT_VARIABLE ifddns_fix_result)
    if(NOT ifddns_fix_result EQUAL 0)
      message(FATAL_ERROR "Cannot build ${ifddns_fix}")
    endif()
  endif()
  list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -E LD_PRELOAD=${ifddns_fix})
endif()
# The same command as one line, for scripts that run the target's program
# themselves (scripts/test's end-to-end run under emulation).
string(REPLACE ";" " " ifddns_command "${CMAKE_CROSSCOMPILING_EMULATOR}")
set(IFDDNS_EMULATOR_COMMAND "${ifddns_command}" CACHE INTERNAL "Runs a program of the target")

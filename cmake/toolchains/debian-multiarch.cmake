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
find_program(IFDDNS_EMULATOR ${IFDDNS_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${IFDDNS_EMULATOR})

# SPDX-License-Identifier: MIT
# 32-bit little-endian MIPS.
# Use: cmake -S . -B build-mipsel -G Ninja --toolchain cmake/toolchains/mipsel.cmake
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(IFDDNS_TRIPLET mipsel-linux-gnu)
set(IFDDNS_QEMU qemu-mipsel-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)

# SPDX-License-Identifier: MIT
# 64-bit ARM (arm64).
# Use: cmake -S . -B build-aarch64 -G Ninja --toolchain cmake/toolchains/aarch64.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(IFDDNS_TRIPLET aarch64-linux-gnu)
set(IFDDNS_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)

# SPDX-License-Identifier: MIT
# 32-bit ARMv7 with hardware floating point.
# Use: cmake -S . -B build-armhf -G Ninja --toolchain cmake/toolchains/armhf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(IFDDNS_TRIPLET arm-linux-gnueabihf)
set(IFDDNS_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)

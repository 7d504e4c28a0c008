# SPDX-License-Identifier: MIT
# 32-bit ARMv7 with hardware floating point.
# Use: cmake -S . -B build-armhf -G Ninja --toolchain cmake/toolchains/armhf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
# GCC notes on every std::vector of a non-trivial type that its parameter
# passing changed in GCC 7.1: no warning, nothing to mend, and nothing here
# mixes objects of compilers that old.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
set(IFDDNS_TRIPLET arm-linux-gnueabihf)
set(IFDDNS_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)

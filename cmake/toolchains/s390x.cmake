# SPDX-License-Identifier: MIT
# 64-bit big-endian IBM Z; it stands in for big-endian routers.
# Use: cmake -S . -B build-s390x -G Ninja --toolchain cmake/toolchains/s390x.cmake
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(IFDDNS_TRIPLET s390x-linux-gnu)
set(IFDDNS_QEMU qemu-s390x-static)
set(IFDDNS_QEMU_NETLINK_FIX ON)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)

# 64-bit ARM (Debian arm64): g++-aarch64-linux-gnu, qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(WENDLE_TRIPLET aarch64-linux-gnu)
set(WENDLE_QEMU qemu-aarch64)
set(WENDLE_DEBIAN_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

# IBM Z, 64-bit and big-endian (Debian s390x): g++-s390x-linux-gnu, qemu-s390x.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(WENDLE_TRIPLET s390x-linux-gnu)
set(WENDLE_QEMU qemu-s390x)
set(WENDLE_DEBIAN_ARCH s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

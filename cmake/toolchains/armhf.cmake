# 32-bit ARM, hard float (Debian armhf): g++-arm-linux-gnueabihf, qemu-arm.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(WENDLE_TRIPLET arm-linux-gnueabihf)
set(WENDLE_QEMU qemu-arm)
set(WENDLE_DEBIAN_ARCH armhf)
# 64-bit time_t and file offsets for everything built for this target, GoogleTest too, so
# that both sides of every interface agree (the project sets them on any 32-bit target).
set(CMAKE_C_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

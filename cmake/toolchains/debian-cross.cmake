# Cross-compiling with Debian's cross compilers (package g++-TRIPLET), for the
# toolchain files beside this one, which set WENDLE_TRIPLET, WENDLE_DEBIAN_ARCH,
# CMAKE_SYSTEM_PROCESSOR and WENDLE_QEMU:
#
#   cmake -S . -B build-armhf --toolchain cmake/toolchains/armhf.cmake
#
# The target's libraries are looked for under Debian's cross prefix /usr/TRIPLET,
# in the target's multiarch directories (where dpkg --add-architecture puts them),
# and under every prefix in WENDLE_TARGET_PREFIXES (a list: GoogleTest built for
# the target, a build root's libraries). Programs built for the target run under
# qemu-user, called directly with the cross prefix as its root for libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${WENDLE_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${WENDLE_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${WENDLE_TRIPLET})

# Never the build machine's own libraries, headers or packages: only programs.
set(CMAKE_FIND_ROOT_PATH /usr/${WENDLE_TRIPLET} ${WENDLE_TARGET_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES WENDLE_TARGET_PREFIXES)

set(CMAKE_CROSSCOMPILING_EMULATOR ${WENDLE_QEMU} -L /usr/${WENDLE_TRIPLET})

# Cross-builds OrvelBridge for 64-bit ARM Linux (Debian arm64) on an amd64
# Debian with crossbuild-essential-arm64 and the :arm64 -dev packages.
#
#   cmake -S . -B build/arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# Libraries and headers come from Debian's multiarch directories
# (/usr/lib/aarch64-linux-gnu, /usr/include/aarch64-linux-gnu), so no sysroot
# is needed. ctest runs the test executables through qemu-aarch64-static: no
# binfmt registration is asked of the machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Only arm64 libraries may be found and linked; programs run on the build
# machine stay the build machine's own.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# The build machine's pkg-config, reading only the arm64 .pc files.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The Debian architecture this tree builds for: the package's Architecture
# field and dpkg-shlibdeps' target.
set(ORVEL_DEB_ARCHITECTURE arm64)

find_program(ORVEL_QEMU_AARCH64 qemu-aarch64-static)
if(ORVEL_QEMU_AARCH64)
  # The programs load the multiarch loader and libraries (libc6:arm64,
  # libstdc++6:arm64), the ones a board has. No -L /usr/aarch64-linux-gnu:
  # that would take the cross toolchain's loader, whose glibc build differs
  # from the multiarch libc.so.6 it then loads, and every thread the
  # program starts hangs in pthread_create.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVEL_QEMU_AARCH64})
endif()

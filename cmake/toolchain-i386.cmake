# Toolchain for the 32-bit x86 build: the host's multilib GCC with -m32, libraries and headers from the
# i386 sysroot that scripts/sysroot-i386.sh assembles, and test programs run through qemu-i386.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i386.cmake [-DQV_I386_SYSROOT=<dir>] ...
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)

if(NOT QV_I386_SYSROOT)
    get_filename_component(QV_I386_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build/sysroot-i386" ABSOLUTE)
endif()
set(QV_I386_SYSROOT "${QV_I386_SYSROOT}" CACHE PATH "i386 headers and libraries (scripts/sysroot-i386.sh)")
# try_compile projects read this file again; hand the sysroot on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QV_I386_SYSROOT)

# The C and C++ runtimes come from the multilib packages (/usr/lib32); only the libraries the project
# uses come from the sysroot. Its headers are searched before the host's 64-bit ones.
set(_qv_flags "-m32 -isystem ${QV_I386_SYSROOT}/usr/include/i386-linux-gnu -isystem ${QV_I386_SYSROOT}/usr/include")
set(CMAKE_C_FLAGS_INIT "${_qv_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_qv_flags}")
# Dependencies of the sysroot's libraries (libcurl's) are the installed i386 runtime packages.
set(_qv_link "-m32 -Wl,-rpath-link,${QV_I386_SYSROOT}/usr/lib/i386-linux-gnu:${QV_I386_SYSROOT}/lib/i386-linux-gnu:/usr/lib/i386-linux-gnu:/lib/i386-linux-gnu")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_qv_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_qv_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_qv_link}")

set(CMAKE_FIND_ROOT_PATH "${QV_I386_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_LIBDIR} "${QV_I386_SYSROOT}/usr/lib/i386-linux-gnu/pkgconfig:${QV_I386_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${QV_I386_SYSROOT}")
set(ENV{PKG_CONFIG_PATH} "")

# This machine runs 32-bit programs only under user-mode emulation; CTest runs every test through it
# (qemu-i386 -L /, by way of qemu-i386-run.sh, which evens out what emulation does differently).
find_program(QV_QEMU_I386 qemu-i386 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/qemu-i386-run.sh;${QV_QEMU_I386}")

# Cross toolchain for the kernel image and the MIPS user programs (Debian's mipsel cross compilers).
# A freestanding target: the kernel runs on bare hardware, with no hosted operating system
# beneath it (the MIPS user programs bring their own C library and link flags).
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)
set(CMAKE_ASM_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_AR mipsel-linux-gnu-ar CACHE FILEPATH "")
set(CMAKE_OBJCOPY mipsel-linux-gnu-objcopy CACHE FILEPATH "")
set(CMAKE_OBJDUMP mipsel-linux-gnu-objdump CACHE FILEPATH "")
set(CMAKE_NM mipsel-linux-gnu-nm CACHE FILEPATH "")
set(CMAKE_FIND_ROOT_PATH /usr/mipsel-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The compilers cannot link a test program without our linker script; compile-only checks suffice.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

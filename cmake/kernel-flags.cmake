# Flags of the kernel image: freestanding C++20 for a MIPS32r2 little-endian core without FPU.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE VOREX_GCC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)

# The assembler would put a sync before every ll (a workaround for another core); this core needs none.
set(VOREX_KERNEL_ARCH_FLAGS -march=mips32r2 -msoft-float -EL -mno-abicalls -fno-pic -G0 -Wa,-mno-fix-loongson3-llsc)
set(VOREX_KERNEL_COMMON_FLAGS
  ${VOREX_KERNEL_ARCH_FLAGS}
  -ffreestanding -nostdlib -nostdinc -isystem ${VOREX_GCC_INCLUDE} -D_LIBC_LIMITS_H_
  -O2 -g -fno-strict-aliasing -fno-common -fno-delete-null-pointer-checks
  -fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables
  -ffunction-sections -fdata-sections
  -Wall -Wextra -Wno-missing-field-initializers -Wno-unused-parameter)
set(VOREX_KERNEL_CXX_FLAGS
  -std=gnu++20 -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit)
# Build facts for the version banner, fixed at configure time so rebuilds stay incremental.
set(VOREX_RELEASE 4.8.3)
set(VOREX_BUILD_NUMBER 1)
execute_process(COMMAND id -un OUTPUT_VARIABLE VOREX_COMPILE_BY OUTPUT_STRIP_TRAILING_WHITESPACE)
cmake_host_system_information(RESULT VOREX_COMPILE_HOST QUERY HOSTNAME)
string(TIMESTAMP VOREX_BUILD_DATE "%a %b %d %H:%M:%S UTC %Y" UTC)
set(VOREX_COMPILER "gcc version ${CMAKE_CXX_COMPILER_VERSION}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/compile.h.in ${CMAKE_BINARY_DIR}/generated/vorex/compile.h)

set(VOREX_KERNEL_INCLUDES ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/arch/mips/include
    ${CMAKE_BINARY_DIR}/generated)

# Applied to a target that compiles kernel code.
function(vorex_kernel_target tgt)
  target_include_directories(${tgt} PRIVATE ${VOREX_KERNEL_INCLUDES})
  target_compile_definitions(${tgt} PRIVATE __KERNEL__ VOREX_KERNEL=1)
  target_compile_options(${tgt} PRIVATE ${VOREX_KERNEL_COMMON_FLAGS}
    $<$<COMPILE_LANGUAGE:CXX>:${VOREX_KERNEL_CXX_FLAGS}>
    $<$<COMPILE_LANGUAGE:ASM>:-D__ASSEMBLY__>)
endfunction()

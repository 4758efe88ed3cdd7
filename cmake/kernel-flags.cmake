# Flags of the kernel image: freestanding C++20 for a MIPS32r2 little-endian core without FPU.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE VOREX_GCC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)

# The assembler would put a sync before every ll (a workaround for another core); this core needs none.
set(VOREX_KERNEL_ARCH_FLAGS -march=mips32r2 -msoft-float -EL -mno-abicalls -fno-pic -G0 -Wa,-mno-fix-loongson3-llsc)
# Paths in the image (__FILE__ of assertions, debug info) are relative to the tree's top, wherever
# the tree is: absolute ones, and the relative ones a compiler cache may substitute for them
# (relative to the build directory).
file(RELATIVE_PATH _build_to_top ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
string(REGEX REPLACE "/+$" "" _build_to_top "${_build_to_top}")
set(VOREX_PATH_MAP_FLAGS -ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)
if(_build_to_top MATCHES "^[./]+$")
  list(APPEND VOREX_PATH_MAP_FLAGS -ffile-prefix-map=${_build_to_top}/=)
endif()
set(VOREX_KERNEL_COMMON_FLAGS
  ${VOREX_KERNEL_ARCH_FLAGS}
  -ffreestanding -nostdlib -nostdinc -isystem ${VOREX_GCC_INCLUDE} -D_LIBC_LIMITS_H_
  -O2 -g -fno-strict-aliasing -fno-common -fno-delete-null-pointer-checks
  -fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables
  -ffunction-sections -fdata-sections
  ${VOREX_PATH_MAP_FLAGS}
  -Wall -Wextra -Werror -Wno-missing-field-initializers -Wno-unused-parameter
  -Wmissing-declarations -Wredundant-decls)
# Every C++ source starts with include/vorex/no_std.h, which poisons `std`.
set(VOREX_KERNEL_CXX_FLAGS
  -std=gnu++20 -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
  -include${CMAKE_SOURCE_DIR}/include/vorex/no_std.h)
# Build facts for the version banner: fixed for a given commit (cmake/build-facts.cmake), checked
# on every build and rewritten only when the commit changes.
set(VOREX_COMPILE_H ${CMAKE_BINARY_DIR}/generated/vorex/compile.h)
set(_facts_args -DSRC=${CMAKE_SOURCE_DIR} -DOUT=${VOREX_COMPILE_H} -DRELEASE=4.8.3 -DBUILD_NUMBER=1
    "-DCOMPILER=gcc version ${CMAKE_CXX_COMPILER_VERSION}" -P ${CMAKE_SOURCE_DIR}/cmake/build-facts.cmake)
execute_process(COMMAND ${CMAKE_COMMAND} ${_facts_args})
add_custom_target(vorex_build_facts COMMAND ${CMAKE_COMMAND} ${_facts_args} BYPRODUCTS ${VOREX_COMPILE_H})

set(VOREX_KERNEL_INCLUDES ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/arch/mips/include
    ${CMAKE_BINARY_DIR}/generated)

# Offsets into the task record for the assembly: arch/mips/kernel/asm-offsets.cpp compiled to
# assembly with the kernel's flags, its "->NAME value" lines turned into <asm/asm-offsets.h>.
set(VOREX_ASM_OFFSETS_H ${CMAKE_BINARY_DIR}/generated/asm/asm-offsets.h)
set(_ao_src ${CMAKE_SOURCE_DIR}/arch/mips/kernel/asm-offsets.cpp)
set(_ao_s ${CMAKE_BINARY_DIR}/generated/asm-offsets.s)
set(_ao_inc)
foreach(d ${VOREX_KERNEL_INCLUDES})
  list(APPEND _ao_inc -I${d})
endforeach()
add_custom_command(OUTPUT ${VOREX_ASM_OFFSETS_H}
  COMMAND ${CMAKE_CXX_COMPILER} ${VOREX_KERNEL_COMMON_FLAGS} ${VOREX_KERNEL_CXX_FLAGS} -D__KERNEL__
          -DVOREX_KERNEL=1 ${_ao_inc} -MD -MF ${_ao_s}.d -MT ${VOREX_ASM_OFFSETS_H} -S -o ${_ao_s} ${_ao_src}
  COMMAND ${CMAKE_COMMAND} -DIN=${_ao_s} -DOUT=${VOREX_ASM_OFFSETS_H} -P ${CMAKE_SOURCE_DIR}/cmake/asm-offsets.cmake
  DEPENDS ${_ao_src} ${CMAKE_SOURCE_DIR}/cmake/asm-offsets.cmake
  DEPFILE ${_ao_s}.d
  COMMENT "Generating asm/asm-offsets.h")
add_custom_target(vorex_asm_offsets DEPENDS ${VOREX_ASM_OFFSETS_H})

# Applied to a target that compiles kernel code.
function(vorex_kernel_target tgt)
  add_dependencies(${tgt} vorex_build_facts vorex_asm_offsets)
  target_include_directories(${tgt} PRIVATE ${VOREX_KERNEL_INCLUDES})
  target_compile_definitions(${tgt} PRIVATE __KERNEL__ VOREX_KERNEL=1)
  target_compile_options(${tgt} PRIVATE ${VOREX_KERNEL_COMMON_FLAGS}
    $<$<COMPILE_LANGUAGE:CXX>:${VOREX_KERNEL_CXX_FLAGS}>
    $<$<COMPILE_LANGUAGE:ASM>:-D__ASSEMBLY__>)
endfunction()

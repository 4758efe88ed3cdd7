# Loadable modules: C sources compiled with the kernel's flags into one relocatable object.
#
#   vorex_module(NAME SOURCES a.c b.c [OUT_OF_TREE] [VERMAGIC text] [NO_VERMAGIC] [NO_EXIT])
#
# The build adds the module record (".gnu.linkonce.this_module": the name, init_module and,
# unless NO_EXIT, cleanup_module) and ".modinfo" ("vermagic=" the kernel's magic or VERMAGIC,
# "intree=Y" unless OUT_OF_TREE). Calls go through registers (-mlong-calls): a module runs in
# the vmalloc area, out of a plain jump's 256 MB reach of the kernel's text. The object is
# ${CMAKE_CURRENT_BINARY_DIR}/NAME.ko; the target is module-NAME.
set(VOREX_VERMAGIC "4.8.3 SMP mod_unload TLMIPS 32BIT ")
set(VOREX_MODULE_CFLAGS ${VOREX_KERNEL_ARCH_FLAGS} -mlong-calls -ffreestanding -nostdlib -nostdinc
    -isystem ${VOREX_GCC_INCLUDE} -I${CMAKE_SOURCE_DIR}/modules/include -O2 -fno-strict-aliasing -fno-common
    -fno-delete-null-pointer-checks -fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables
    -std=gnu11 -Wall -Wextra -Werror -Wno-unused-parameter)

function(vorex_module name)
  cmake_parse_arguments(M "OUT_OF_TREE;NO_VERMAGIC;NO_EXIT" "VERMAGIC" "SOURCES" ${ARGN})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name}.mod)
  if(NOT DEFINED M_VERMAGIC)
    set(M_VERMAGIC "${VOREX_VERMAGIC}")
  endif()
  set(info "")
  if(NOT M_NO_VERMAGIC)
    string(APPEND info "  \"vermagic=${M_VERMAGIC}\",\n")
  endif()
  if(NOT M_OUT_OF_TREE)
    string(APPEND info "  \"intree=Y\",\n")
  endif()
  set(exit_decl "")
  set(exit_init "")
  if(NOT M_NO_EXIT)
    set(exit_decl "void cleanup_module(void);\n")
    set(exit_init ", .exit = cleanup_module")
  endif()
  file(WRITE ${dir}/mod.c.in
    "#include <vorex_module.h>\n"
    "int init_module(void);\n${exit_decl}"
    "struct module __this_module __attribute__((section(\".gnu.linkonce.this_module\"), aligned(4))) = {\n"
    "  .name = \"${name}\", .init = init_module${exit_init}};\n")
  # One NUL-terminated "tag=value" string after another.
  string(REPLACE "\",\n" "\\0\"\n" info_c "${info}")
  if(info_c STREQUAL "")
    set(info_c "\"\"")
  endif()
  file(APPEND ${dir}/mod.c.in
    "static const char __modinfo[] __attribute__((used, section(\".modinfo\"))) =\n${info_c};\n")
  configure_file(${dir}/mod.c.in ${dir}/mod.c COPYONLY)

  set(objs)
  foreach(src ${M_SOURCES} ${dir}/mod.c)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(base ${src} NAME_WE)
    set(obj ${dir}/${base}.o)
    add_custom_command(OUTPUT ${obj}
      COMMAND ${CMAKE_C_COMPILER} ${VOREX_MODULE_CFLAGS} -c ${abs} -o ${obj}
      DEPENDS ${abs} ${CMAKE_SOURCE_DIR}/modules/include/vorex_module.h
      COMMENT "Module ${name}: ${base}.c" VERBATIM)
    list(APPEND objs ${obj})
  endforeach()
  set(ko ${CMAKE_CURRENT_BINARY_DIR}/${name}.ko)
  add_custom_command(OUTPUT ${ko}
    COMMAND ${CMAKE_LINKER} -r -EL -T ${CMAKE_SOURCE_DIR}/modules/module.lds -o ${ko} ${objs}
    DEPENDS ${objs} ${CMAKE_SOURCE_DIR}/modules/module.lds
    COMMENT "Module ${name}.ko" VERBATIM)
  add_custom_target(module-${name} ALL DEPENDS ${ko})
  set_property(GLOBAL APPEND PROPERTY VOREX_TEST_MODULES ${ko})
endfunction()

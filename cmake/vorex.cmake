# Source registration shared by every kernel directory.
#
# Each kernel directory's CMakeLists.txt only lists its own files; the top level finds all of them
# (no directory adds another), so adding a directory never touches a shared file.
#
#   vorex_kernel_sources(a.cpp b.S)    kernel image only (MIPS build)
#   vorex_portable_sources(c.cpp)      kernel image, and natively the host library `vorex_portable`
#                                      that the GoogleTest suites link
#   vorex_ktest_sources(t.cpp)         in-kernel test cases: only the test image carries them (the
#                                      host build reads their suite names)
#   vorex_kernel_libraries(lib)        extra static libraries the image links (MIPS build)

function(_vorex_abs out)
  set(r)
  foreach(f ${ARGN})
    get_filename_component(a "${f}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND r "${a}")
  endforeach()
  set(${out} "${r}" PARENT_SCOPE)
endfunction()

function(vorex_kernel_sources)
  if(CMAKE_CROSSCOMPILING)
    _vorex_abs(files ${ARGN})
    set_property(GLOBAL APPEND PROPERTY VOREX_KERNEL_SOURCES ${files})
  endif()
endfunction()

function(vorex_portable_sources)
  _vorex_abs(files ${ARGN})
  if(CMAKE_CROSSCOMPILING)
    set_property(GLOBAL APPEND PROPERTY VOREX_KERNEL_SOURCES ${files})
  else()
    set_property(GLOBAL APPEND PROPERTY VOREX_PORTABLE_SOURCES ${files})
  endif()
endfunction()

function(vorex_ktest_sources)
  _vorex_abs(files ${ARGN})
  if(CMAKE_CROSSCOMPILING)
    set_property(GLOBAL APPEND PROPERTY VOREX_KTEST_SOURCES ${files})
  else()
    # The host build scans them for suite names: one kernel test entry per suite.
    set_property(GLOBAL APPEND PROPERTY VOREX_KTEST_SCAN_SOURCES ${files})
  endif()
endfunction()

function(vorex_kernel_libraries)
  if(CMAKE_CROSSCOMPILING)
    set_property(GLOBAL APPEND PROPERTY VOREX_KERNEL_LIBRARIES ${ARGN})
  endif()
endfunction()

# The kernel's directories, after the Layout. Every one of them that holds a CMakeLists.txt is added.
set(VOREX_KERNEL_TOPS arch init kernel mm fs ipc security crypto block lib drivers sound net)

function(vorex_add_kernel_dirs)
  set(lists)
  foreach(top ${VOREX_KERNEL_TOPS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${top}/CMakeLists.txt")
    list(APPEND lists ${found})
  endforeach()
  list(SORT lists)
  foreach(l ${lists})
    get_filename_component(dir "${l}" DIRECTORY)
    file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${dir}")
    add_subdirectory("${dir}" "${CMAKE_BINARY_DIR}/k/${rel}")
  endforeach()
endfunction()

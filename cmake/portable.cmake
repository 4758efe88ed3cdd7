# Natively compiled portable kernel code, for the GoogleTest suites.
get_property(_portable GLOBAL PROPERTY VOREX_PORTABLE_SOURCES)
add_library(vorex_portable STATIC ${_portable} ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
target_include_directories(vorex_portable PUBLIC ${CMAKE_SOURCE_DIR}/include)
target_compile_definitions(vorex_portable PUBLIC VOREX_NATIVE=1)
# The architecture's headers (asm/page.h, ...) after the host's own, so that the C library's
# <asm/...> includes still find the host's.
target_compile_options(vorex_portable PUBLIC -idirafter ${CMAKE_SOURCE_DIR}/arch/mips/include)
target_compile_options(vorex_portable PRIVATE -Wall -Wextra -Wno-missing-field-initializers
  -Wno-unused-parameter -fno-strict-aliasing -fno-exceptions -fno-rtti)
# Sources that include the dependency libraries' headers (deps/, added later: the generator
# expressions resolve at generation time).
get_property(_deps_users GLOBAL PROPERTY VOREX_DEPS_USERS)
set_source_files_properties(${_deps_users} PROPERTIES
  INCLUDE_DIRECTORIES "$<TARGET_PROPERTY:vorex_deps_host,INTERFACE_INCLUDE_DIRECTORIES>"
  COMPILE_DEFINITIONS "$<TARGET_PROPERTY:vorex_deps_host,INTERFACE_COMPILE_DEFINITIONS>")

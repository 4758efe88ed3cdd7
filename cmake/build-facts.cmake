# Writes the version banner's build facts (script mode, run on every build; the file is rewritten
# only when its content changes, so an unchanged commit rebuilds nothing).
#
# The facts depend on the commit alone, never on the machine, the user or the hour of the build:
# the date is the commit's (SOURCE_DATE_EPOCH overrides it; a tree outside git gets the epoch), so
# the same commit builds the same image everywhere and per-path instruction counts compare.
# Takes -DSRC=source dir -DOUT=header -DRELEASE= -DBUILD_NUMBER= -DCOMPILER=.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C ${SRC} log -1 --format=%ct
                  OUTPUT_VARIABLE _epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _rc ERROR_QUIET)
  if(NOT _rc EQUAL 0 OR NOT _epoch MATCHES "^[0-9]+$")
    set(_epoch 0)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${_epoch})
endif()
# string(TIMESTAMP) takes the time from SOURCE_DATE_EPOCH.
string(TIMESTAMP VOREX_BUILD_DATE "%a %b %d %H:%M:%S UTC %Y" UTC)
set(VOREX_RELEASE ${RELEASE})
set(VOREX_BUILD_NUMBER ${BUILD_NUMBER})
set(VOREX_COMPILER ${COMPILER})
set(VOREX_COMPILE_BY vorex)
set(VOREX_COMPILE_HOST vorex-build)
configure_file(${CMAKE_CURRENT_LIST_DIR}/compile.h.in ${OUT})

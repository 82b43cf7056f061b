# cmake -DCOMPILER=<mingw g++> -DFLAGS_FILE=<response file> -DSOURCES=<folder> -P windows_compile.cmake
#
# Compiles every source of a component folder (tests, which build only
# natively, aside) for Windows in syntax-only mode, and fails naming each
# file that does not compile, with the compiler's messages.
cmake_minimum_required(VERSION 3.25)
if(NOT COMPILER OR NOT EXISTS "${COMPILER}")
  message(FATAL_ERROR "no mingw-w64 compiler (${COMPILER}): run scripts/install-deps, which installs "
                      "Debian's g++-mingw-w64-x86-64")
endif()
file(GLOB sources "${SOURCES}/*.cpp")
list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
if(NOT sources)
  message(FATAL_ERROR "no sources in ${SOURCES}")
endif()
set(failed "")
foreach(source IN LISTS sources)
  execute_process(COMMAND "${COMPILER}" "@${FLAGS_FILE}" "${source}" RESULT_VARIABLE result OUTPUT_VARIABLE output
                  ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message("${output}")
    list(APPEND failed "${source}")
  endif()
endforeach()
if(failed)
  list(JOIN failed "\n  " failed)
  message(FATAL_ERROR "does not compile for Windows:\n  ${failed}")
endif()
list(LENGTH sources count)
message("${count} sources compile for Windows")

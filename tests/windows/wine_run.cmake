# cmake -DWINE=<wine64> -DPROGRAM=<program.exe> -DLOG=<file> -P wine_run.cmake
#
# Runs a Windows program under Wine (WINEPREFIX set by the caller) and
# passes on its output and its exit status. The output goes through a file:
# Wine may start helper processes of its own that inherit the program's
# standard streams and stay for a minute, and CTest would wait for them on a
# pipe.
cmake_minimum_required(VERSION 3.25)
if(NOT WINE OR NOT EXISTS "${WINE}")
  message(FATAL_ERROR "Wine is not installed (no wine64 program): run scripts/install-deps, "
                      "which installs Debian's wine64 package")
endif()
execute_process(COMMAND "${WINE}" "${PROGRAM}" RESULT_VARIABLE result OUTPUT_FILE "${LOG}" ERROR_FILE "${LOG}")
file(READ "${LOG}" output)
message("${output}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} under Wine: ${result}")
endif()

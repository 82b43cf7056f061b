# cmake -DACTION=start|stop -DWINE=<wine64> -DWINESERVER=<wineserver> -DPREFIX=<dir> -P wine_server.cmake
#
# start: creates the Wine prefix when missing and starts its server with the
# services, to stay until `stop`. Their output goes to a file: a process
# started from a test would otherwise keep CTest's pipe open, and the test
# would wait for the services to end long after its program has.
# stop: ends the server and everything still running in the prefix.
cmake_minimum_required(VERSION 3.25)
foreach(program WINE WINESERVER)
  if(NOT ${program} OR NOT EXISTS "${${program}}")
    message(FATAL_ERROR "Wine is not installed (no ${program} program): run scripts/install-deps, "
                        "which installs Debian's wine64 package")
  endif()
endforeach()

set(ENV{WINEPREFIX} "${PREFIX}")
set(ENV{WINEDEBUG} "-all")
# No Mono and no Gecko: the tests need neither, and their installers would
# ask on a display.
set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=")

if(ACTION STREQUAL "stop")
  # 1: no server was running, which is as good.
  execute_process(COMMAND "${WINESERVER}" -k RESULT_VARIABLE result)
  if(NOT result MATCHES "^[01]$")
    message(FATAL_ERROR "wineserver -k failed: ${result}")
  endif()
  return()
endif()

set(log "${PREFIX}.log")
file(MAKE_DIRECTORY "${PREFIX}")
# A server left from an earlier run may be about to end on its own.
execute_process(COMMAND "${WINESERVER}" -k OUTPUT_QUIET ERROR_QUIET)
execute_process(COMMAND "${WINESERVER}" -w OUTPUT_QUIET ERROR_QUIET)
execute_process(COMMAND "${WINESERVER}" -p RESULT_VARIABLE server_result OUTPUT_FILE "${log}" ERROR_FILE "${log}")
execute_process(COMMAND "${WINE}" wineboot --init RESULT_VARIABLE boot_result OUTPUT_FILE "${log}"
                ERROR_FILE "${log}")
if(NOT server_result EQUAL 0 OR NOT boot_result EQUAL 0 OR NOT IS_DIRECTORY "${PREFIX}/drive_c/windows/system32")
  file(READ "${log}" output)
  message(FATAL_ERROR "could not create the Wine prefix ${PREFIX} (wineserver: ${server_result}, "
                      "wineboot: ${boot_result}):\n${output}")
endif()

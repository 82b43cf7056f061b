# cmake -DLUPDATE=<lupdate> -DTS=<qalvo_ar.ts> -DCOPY=<scratch .ts> -DINCLUDE=<src folder> -DSOURCES=<files>
#       -P check_translations.cmake
#
# Fails when a text of the window is not translated: lupdate brings a copy
# of the .ts up to date with the sources (a new tr() text enters it as
# unfinished), then every message must hold a finished, non-empty
# translation. The .ts in the checkout is never written.
cmake_minimum_required(VERSION 3.25)
file(COPY_FILE "${TS}" "${COPY}")
execute_process(COMMAND "${LUPDATE}" -I "${INCLUDE}" -locations none -no-ui-lines ${SOURCES} -ts "${COPY}"
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "lupdate failed:\n${output}")
endif()
file(READ "${COPY}" ts)
set(problems "")
set(count 0)
# Message by message: each from its "<message" to its "</message>".
while(TRUE)
  string(FIND "${ts}" "<message" begin)
  if(begin EQUAL -1)
    break()
  endif()
  string(SUBSTRING "${ts}" ${begin} -1 ts)
  string(FIND "${ts}" "</message>" end)
  string(SUBSTRING "${ts}" 0 ${end} message)
  math(EXPR end "${end} + 10")
  string(SUBSTRING "${ts}" ${end} -1 ts)
  math(EXPR count "${count} + 1")
  if(message MATCHES "type=\"(vanished|obsolete)\"")
    continue()  # no longer in the sources
  endif()
  string(REGEX MATCH "<source>([^<]*)</source>" source "${message}")
  set(source "${CMAKE_MATCH_1}")
  if(message MATCHES "type=\"unfinished\"" OR message MATCHES "<translation[^>]*></translation>"
     OR message MATCHES "<translation[^>]*/>" OR NOT message MATCHES "<translation")
    string(APPEND problems "  ${source}\n")
  endif()
endwhile()
if(count EQUAL 0)
  message(FATAL_ERROR "${COPY} holds no message: lupdate found no text")
endif()
if(problems)
  message(FATAL_ERROR "texts of the window without an Arabic translation in ${TS} "
                      "(./run translations adds them; translate each):\n${problems}")
endif()
message(STATUS "all ${count} texts of the window have their Arabic translation")

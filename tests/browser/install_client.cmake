# Installs the pinned browser client into DEST with `npm ci`, again only when
# the lock file has changed since the last install (DEST/installed.lock holds
# the lock that node_modules was made from).
#   cmake -DNPM=npm -DSOURCE_DIR=tests/browser -DDEST=build/browser -P install_client.cmake
foreach(var NPM SOURCE_DIR DEST)
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

set(stamp ${DEST}/installed.lock)
file(READ ${SOURCE_DIR}/package-lock.json wanted)
if(EXISTS ${stamp} AND EXISTS ${DEST}/node_modules)
  file(READ ${stamp} installed)
  if(installed STREQUAL wanted)
    message(STATUS "browser client up to date in ${DEST}")
    return()
  endif()
endif()

file(MAKE_DIRECTORY ${DEST})
file(REMOVE ${stamp})
foreach(file package.json package-lock.json)
  configure_file(${SOURCE_DIR}/${file} ${DEST}/${file} COPYONLY)
endforeach()
execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${DEST} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "npm ci failed (${result}) in ${DEST}")
endif()
file(WRITE ${stamp} "${wanted}")

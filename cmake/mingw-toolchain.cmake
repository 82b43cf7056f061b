# Cross-compiling for 64-bit Windows with Debian's mingw-w64, posix threads
# variant (the win32-threads one lacks std::thread and std::mutex).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QALVO_MINGW_TRIPLET x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER ${QALVO_MINGW_TRIPLET}-gcc-posix)
find_program(CMAKE_CXX_COMPILER ${QALVO_MINGW_TRIPLET}-g++-posix)
find_program(CMAKE_RC_COMPILER ${QALVO_MINGW_TRIPLET}-windres)
if(NOT CMAKE_C_COMPILER OR NOT CMAKE_CXX_COMPILER)
  message(FATAL_ERROR "${QALVO_MINGW_TRIPLET}-g++-posix was not found: run scripts/install-deps "
                      "(Debian package g++-mingw-w64-x86-64)")
endif()

# The mingw runtime, and the folder of cross-built libraries
# (scripts/windows-deps) when one is given.
set(CMAKE_FIND_ROOT_PATH /usr/${QALVO_MINGW_TRIPLET} ${QALVO_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

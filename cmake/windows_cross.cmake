# The Windows build from this Debian machine: mingw-w64 with the static
# libraries that scripts/windows-deps cross-builds into QALVO_WINDOWS_PREFIX,
# and the header-only libraries (Boost, nlohmann/json, CLI11) of the Linux
# build. Test programs run under Wine (tests/windows/wine-exec).

if(NOT IS_DIRECTORY "${QALVO_WINDOWS_PREFIX}/lib")
  message(FATAL_ERROR "QALVO_WINDOWS_PREFIX (${QALVO_WINDOWS_PREFIX}) holds no libraries: run scripts/windows-deps")
endif()

# Everything static, the mingw runtime included: the programs need no DLL
# beside them.
add_link_options(-static)
add_compile_definitions(
  # The libraries' headers would otherwise declare their functions as DLL imports.
  XML_STATIC PCRE2_STATIC YAML_DECLARE_STATIC CURL_STATICLIB
  # Windows 10 and later.
  _WIN32_WINNT=0x0A00 WINVER=0x0A00
  # Asio's threads and locks as pthreads, the kind mingw's std::thread is made of:
  # Asio's own Win32 ones mixed with them hang under Wine.
  BOOST_ASIO_HAS_PTHREADS)

# pkg-config reads the cross-built libraries' files alone.
set(ENV{PKG_CONFIG_LIBDIR} "${QALVO_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Qt's host tools (moc, rcc, uic) are Debian's own of the same version.
if(NOT QT_HOST_PATH)
  set(QT_HOST_PATH /usr CACHE PATH "Qt's host tools")
endif()

# The header-only libraries: only their own folders are handed to mingw
# (through links in <build>/host-headers), never the whole of /usr/include,
# whose C library headers are glibc's.
set(host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${host_headers})
foreach(entry boost nlohmann CLI)
  if(NOT EXISTS /usr/include/${entry})
    message(FATAL_ERROR "/usr/include/${entry} is missing: run scripts/install-deps")
  endif()
  file(CREATE_LINK /usr/include/${entry} ${host_headers}/${entry} SYMBOLIC)
endforeach()
foreach(target Boost::headers nlohmann_json::nlohmann_json CLI11::CLI11)
  add_library(${target} INTERFACE IMPORTED)
  set_target_properties(${target} PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${host_headers}
                                             INTERFACE_INCLUDE_DIRECTORIES ${host_headers})
endforeach()

# Test programs are found and run through Wine, in a private prefix in the
# build folder; tests are listed when CTest runs, not while building.
set(QALVO_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tests/windows/wine-exec ${QALVO_WINEPREFIX})
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

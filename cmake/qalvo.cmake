# qalvo_library(<name> SOURCES ... [DEPS ...]) - a static library of one module.
function(qalvo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# qalvo_development_program(<name>) - an executable that is no shipped program
# (a test or a tool): it makes a development run from the source checkout,
# whose path only such programs know.
function(qalvo_development_program name)
  target_link_libraries(${name} PRIVATE agent_config_development_run)
  target_compile_definitions(${name} PRIVATE QALVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endfunction()

# qalvo_shipped_program(<name> <description>) - an executable of the
# installed program: it always makes a packaged run. On Windows it carries
# the icon and its version information, and no symbol table (about half of
# a static program's size, of no use without debug information).
function(qalvo_shipped_program name description)
  target_link_libraries(${name} PRIVATE agent_config_packaged_run)
  if(WIN32)
    target_link_options(${name} PRIVATE -s)
    set(QALVO_TARGET ${name})
    set(QALVO_DESCRIPTION "${description}")
    set(QALVO_ICON ${CMAKE_SOURCE_DIR}/resources/qalvo.ico)
    set(rc ${CMAKE_CURRENT_BINARY_DIR}/${name}.rc)
    configure_file(${CMAKE_SOURCE_DIR}/cmake/windows_program.rc.in ${rc} @ONLY)
    target_sources(${name} PRIVATE ${rc})
  endif()
endfunction()

# qalvo_test(<name> SOURCES ... [DEPS ...]) - a GoogleTest program run by CTest.
function(qalvo_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  qalvo_development_program(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
endfunction()

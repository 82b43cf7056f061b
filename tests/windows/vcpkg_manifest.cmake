# cmake -DSOURCE_DIR=<checkout> -P vcpkg_manifest.cmake
#
# Compares the packages the CMake files look for (find_package and
# pkg_check_modules) with vcpkg.json, so that a new dependency cannot be
# left out of the Windows build: every name must have its ports in
# "$cmake-names", every such port must be among "dependencies", and every
# dependency must still be looked for.
cmake_minimum_required(VERSION 3.25)
file(READ "${SOURCE_DIR}/vcpkg.json" manifest)
string(JSON names_json GET "${manifest}" "$cmake-names")
string(JSON dependency_count LENGTH "${manifest}" dependencies)

set(dependencies "")
math(EXPR last "${dependency_count} - 1")
foreach(i RANGE ${last})
  string(JSON type TYPE "${manifest}" dependencies ${i})
  if(type STREQUAL "OBJECT")
    string(JSON port GET "${manifest}" dependencies ${i} name)
  else()
    string(JSON port GET "${manifest}" dependencies ${i})
  endif()
  list(APPEND dependencies "${port}")
endforeach()

file(GLOB cmake_files "${SOURCE_DIR}/CMakeLists.txt" "${SOURCE_DIR}/cmake/*.cmake"
     "${SOURCE_DIR}/src/CMakeLists.txt" "${SOURCE_DIR}/src/*/CMakeLists.txt" "${SOURCE_DIR}/tools/*/CMakeLists.txt"
     "${SOURCE_DIR}/tests/*/CMakeLists.txt" "${SOURCE_DIR}/bench/CMakeLists.txt")
set(problems "")
set(used_ports "")
set(keywords REQUIRED QUIET IMPORTED_TARGET GLOBAL NO_CMAKE_PATH NO_CMAKE_ENVIRONMENT_PATH)
foreach(file IN LISTS cmake_files)
  file(STRINGS "${file}" lines)
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    if(line MATCHES "find_package\\(([A-Za-z0-9_]+)")
      list(APPEND names "${CMAKE_MATCH_1}")
    elseif(line MATCHES "pkg_check_modules\\(([^)]*)\\)")
      separate_arguments(arguments UNIX_COMMAND "${CMAKE_MATCH_1}")
      list(POP_FRONT arguments)  # the prefix of the result variables
      list(REMOVE_ITEM arguments ${keywords})
      foreach(module IN LISTS arguments)
        string(REGEX REPLACE "[<>=].*" "" module "${module}")
        list(APPEND names "${module}")
      endforeach()
    endif()
  endforeach()
  file(RELATIVE_PATH where "${SOURCE_DIR}" "${file}")
  foreach(name IN LISTS names)
    string(JSON ports ERROR_VARIABLE missing GET "${names_json}" "${name}")
    if(missing)
      list(APPEND problems "${where} looks for ${name}, which vcpkg.json does not map to a port "
                           "(add the port to dependencies and ${name} to $cmake-names)")
      continue()
    endif()
    string(JSON port_count LENGTH "${ports}")
    if(port_count EQUAL 0)
      continue()  # comes with CMake or the compiler
    endif()
    math(EXPR last "${port_count} - 1")
    foreach(i RANGE ${last})
      string(JSON port GET "${ports}" ${i})
      list(APPEND used_ports "${port}")
      if(NOT port IN_LIST dependencies)
        list(APPEND problems "${where} looks for ${name}, whose port ${port} is not among the dependencies")
      endif()
    endforeach()
  endforeach()
endforeach()

foreach(port IN LISTS dependencies)
  if(NOT port IN_LIST used_ports)
    list(APPEND problems "vcpkg.json lists ${port}, which no CMake file looks for")
  endif()
endforeach()

if(problems)
  list(REMOVE_DUPLICATES problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "vcpkg.json and the CMake files disagree:\n  ${text}")
endif()
list(REMOVE_DUPLICATES used_ports)
list(LENGTH used_ports count)
message("vcpkg.json has the ${count} ports the CMake files look for")

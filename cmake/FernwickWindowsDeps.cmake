# Third-party libraries for the Windows build, under the same imported target
# names the Linux build gets from its system packages:
#   nlohmann_json::nlohmann_json, Boost::headers (Boost::boost) — header-only,
#     from a folder of links to just those libraries' headers on the build host;
#   EXPAT::EXPAT — Debian's expat source package, compiled with this toolchain;
#   GTest::gtest, GTest::gtest_main, GTest::gmock — from /usr/src/googletest.
# Everything is built inside the build tree; nothing is committed or installed.

set(_deps ${CMAKE_BINARY_DIR}/_deps)
file(MAKE_DIRECTORY ${_deps})

# --- Header-only libraries -------------------------------------------------
# Never put all of the host's /usr/include on the path: its C library and
# system headers would shadow MinGW's. Link in only the two library folders.
set(FERNWICK_HOST_INCLUDE_DIR /usr/include CACHE PATH "Where the host keeps nlohmann/ and boost/")
set(_hdrs ${_deps}/host-headers)
file(MAKE_DIRECTORY ${_hdrs})
foreach(lib nlohmann boost)
  if(NOT EXISTS ${FERNWICK_HOST_INCLUDE_DIR}/${lib})
    message(FATAL_ERROR "${FERNWICK_HOST_INCLUDE_DIR}/${lib} is missing: run scripts/setup")
  endif()
  file(CREATE_LINK ${FERNWICK_HOST_INCLUDE_DIR}/${lib} ${_hdrs}/${lib} SYMBOLIC)
endforeach()

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${_hdrs})

# Asio needs Winsock; the oldest supported Windows is set by the toolchain.
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${_hdrs}
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
add_library(Boost::boost ALIAS Boost::headers)
set(Boost_FOUND TRUE)

# --- expat -----------------------------------------------------------------
# The same parser as on Linux (the system's XmlLite is not an option: Wine's
# mishandles character references). apt-get fetches and unpacks Debian's
# source package, patches applied, into the build tree.
set(FERNWICK_EXPAT_SOURCE_DIR "" CACHE PATH "An unpacked expat source tree to use instead of Debian's source package")
set(_expat_src ${FERNWICK_EXPAT_SOURCE_DIR})
if(NOT _expat_src)
  set(_expat_pkg ${_deps}/expat-package)
  file(GLOB _unpacked LIST_DIRECTORIES true ${_expat_pkg}/expat-*/expat/CMakeLists.txt)
  if(NOT _unpacked)
    file(REMOVE_RECURSE ${_expat_pkg})
    file(MAKE_DIRECTORY ${_expat_pkg})
    message(STATUS "Fetching Debian's expat source package")
    execute_process(COMMAND apt-get source -qq expat
      WORKING_DIRECTORY ${_expat_pkg} RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT _rc EQUAL 0)
      # A mirror may no longer carry the newest source version; take the
      # newest one it does carry among those apt knows.
      execute_process(COMMAND apt-cache showsrc expat OUTPUT_VARIABLE _showsrc ERROR_QUIET)
      string(REGEX MATCHALL "\nVersion: [^\n]+" _versions "\n${_showsrc}")
      list(TRANSFORM _versions REPLACE "\nVersion: " "")
      list(SORT _versions COMPARE NATURAL ORDER DESCENDING)
      foreach(v IN LISTS _versions)
        file(REMOVE_RECURSE ${_expat_pkg})
        file(MAKE_DIRECTORY ${_expat_pkg})
        execute_process(COMMAND apt-get source -qq expat=${v}
          WORKING_DIRECTORY ${_expat_pkg} RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
        if(_rc EQUAL 0)
          message(STATUS "Using expat source ${v}")
          break()
        endif()
      endforeach()
    endif()
    file(GLOB _unpacked LIST_DIRECTORIES true ${_expat_pkg}/expat-*/expat/CMakeLists.txt)
    if(NOT _unpacked)
      message(FATAL_ERROR "Cannot fetch expat's source package (apt-get source expat): "
                          "run scripts/setup, which adds the deb-src entry")
    endif()
  endif()
  list(GET _unpacked 0 _expat_cmakelists)
  get_filename_component(_expat_src ${_expat_cmakelists} DIRECTORY)
endif()

# The library is three C files; compile them directly with the settings of
# Debian's own build (its patches expect XML_DTD and XML_NS to be 1), which
# also spares expat's configure checks.
set(_expat_config_dir ${_deps}/expat-config)
file(WRITE ${_expat_config_dir}/expat_config.h.in [=[
/* Written by FernwickWindowsDeps.cmake for the Windows build. */
#ifndef EXPAT_CONFIG_H
#define EXPAT_CONFIG_H 1
#define BYTEORDER 1234
#define HAVE_FCNTL_H 1
#define HAVE_INTTYPES_H 1
#define HAVE_MEMORY_H 1
#define HAVE_STDINT_H 1
#define HAVE_STDLIB_H 1
#define HAVE_STRING_H 1
#define HAVE_SYS_STAT_H 1
#define HAVE_SYS_TYPES_H 1
#define PACKAGE "expat"
#define STDC_HEADERS 1
#define XML_CONTEXT_BYTES 1024
#define XML_DTD 1
#define XML_NS 1
#endif
]=])
configure_file(${_expat_config_dir}/expat_config.h.in ${_expat_config_dir}/expat_config.h COPYONLY)
add_library(fernwick_expat STATIC EXCLUDE_FROM_ALL
  ${_expat_src}/lib/xmlparse.c ${_expat_src}/lib/xmlrole.c ${_expat_src}/lib/xmltok.c)
target_include_directories(fernwick_expat PRIVATE ${_expat_config_dir})
target_include_directories(fernwick_expat SYSTEM PUBLIC ${_expat_src}/lib)
target_compile_definitions(fernwick_expat PUBLIC XML_STATIC)
# Third-party code: its warnings are not ours to fix.
target_compile_options(fernwick_expat PRIVATE -w)
add_library(EXPAT::EXPAT ALIAS fernwick_expat)
set(EXPAT_FOUND TRUE)

# --- GoogleTest ------------------------------------------------------------
if(FERNWICK_BUILD_TESTS)
  set(FERNWICK_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest's source tree")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  add_subdirectory(${FERNWICK_GOOGLETEST_SOURCE_DIR} ${_deps}/googletest-build EXCLUDE_FROM_ALL SYSTEM)
  # googletest defines GTest::gtest, GTest::gtest_main and GTest::gmock itself;
  # a config file lets a later find_package(GTest) see them as found.
  file(WRITE ${_deps}/gtest-config/GTestConfig.cmake
    "# Written by FernwickWindowsDeps.cmake: the targets are built in this tree.\n")
  set(GTest_DIR ${_deps}/gtest-config CACHE PATH "" FORCE)
endif()

# fernwick_library(NAME SOURCES ... [DEPS ...])
#   A static library for one package of src/, linked to its dependencies.
function(fernwick_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# fernwick_test(NAME SOURCES ... [DEPS ...])
#   One GoogleTest binary registered with CTest as a single test. Tests run
#   from a scratch folder of their own so that they never share files.
function(fernwick_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} fernwick_testing GTest::gtest GTest::gmock)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "FERNWICK_SOURCE_DIR=${PROJECT_SOURCE_DIR};FERNWICK_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# Instrumented builds, for finding memory, undefined-behaviour and threading
# faults and for fuzzing:
#
#   -DFERNWICK_SANITIZE=address   AddressSanitizer with UndefinedBehaviorSanitizer
#   -DFERNWICK_SANITIZE=thread    ThreadSanitizer
#   -DFERNWICK_BUILD_FUZZ=ON      the libFuzzer targets under fuzz/ (clang only;
#                                 implies address, and adds coverage feedback)
#
# Every report stops the program, so a test run fails on the first one.
# The build type "Sanitize" (-O1, no debug information, assertions kept) is
# the lean one for these builds: fast to compile and still fast to run, with
# stacks that the sanitizers' own symbolizer names well enough.
set(FERNWICK_SANITIZE "" CACHE STRING "Build with sanitizers: address (with undefined) or thread")
set_property(CACHE FERNWICK_SANITIZE PROPERTY STRINGS "" address thread)
option(FERNWICK_BUILD_FUZZ "Build the libFuzzer targets under fuzz/ (needs clang)" OFF)

set(CMAKE_C_FLAGS_SANITIZE "-O1" CACHE STRING "C flags of the Sanitize build type")
set(CMAKE_CXX_FLAGS_SANITIZE "-O1" CACHE STRING "C++ flags of the Sanitize build type")
mark_as_advanced(CMAKE_C_FLAGS_SANITIZE CMAKE_CXX_FLAGS_SANITIZE)

if(FERNWICK_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "FERNWICK_BUILD_FUZZ needs clang (libFuzzer), e.g. -DCMAKE_CXX_COMPILER=clang++-16")
  endif()
  if(FERNWICK_SANITIZE STREQUAL "")
    set(FERNWICK_SANITIZE address)
  elseif(NOT FERNWICK_SANITIZE STREQUAL "address")
    message(FATAL_ERROR "FERNWICK_BUILD_FUZZ goes with FERNWICK_SANITIZE=address only")
  endif()
endif()

if(FERNWICK_SANITIZE STREQUAL "address")
  set(_sanitizers address,undefined)
elseif(FERNWICK_SANITIZE STREQUAL "thread")
  set(_sanitizers thread)
elseif(NOT FERNWICK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "FERNWICK_SANITIZE must be address or thread, not '${FERNWICK_SANITIZE}'")
endif()

if(_sanitizers)
  if(WIN32)
    message(FATAL_ERROR "FERNWICK_SANITIZE is for the Linux build")
  endif()
  set(_flags -fsanitize=${_sanitizers} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${_flags})
  add_link_options(${_flags})
endif()

if(FERNWICK_BUILD_FUZZ)
  # Coverage feedback for every library; the fuzz targets themselves link
  # libFuzzer's main (see fuzz/CMakeLists.txt).
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 offers std::expected only to compilers that announce the
  # concepts level of C++23; clang 16 has it but names an older one.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-builtin-macro-redefined>
                      $<$<COMPILE_LANGUAGE:CXX>:-Wno-macro-redefined>
                      $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
endif()

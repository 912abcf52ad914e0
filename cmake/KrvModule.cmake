# krv_module(NAME SOURCES a.cc b.cc DEPS other_module ...)
# Builds the static library krv_NAME with src/ on the include path.
function(krv_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(krv_${name} STATIC ${ARG_SOURCES})
  target_include_directories(krv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(krv_${name} PUBLIC ${ARG_DEPS})
endfunction()

# krv_test(NAME SOURCES a_test.cc DEPS krv_x ...)
# One GoogleTest executable per module, registered as one CTest test.
function(krv_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE KRV_BINARY_DIR="${PROJECT_BINARY_DIR}" KRV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # Test code is more than half of what a build compiles, and -O3 nearly
  # doubles its compile time for no finding; the code under test keeps the
  # build's own optimisation.
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(${name} PRIVATE -O1)
  endif()
  if(KRV_FUZZ)
    # The fuzz build runs harnesses only; its test programs are built on request.
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 900)
endfunction()

# krv_fuzzer(NAME SOURCES a_fuzz.cc DEPS krv_x ...)
# A libFuzzer harness of one parser of outside input, built only in the fuzz
# build (KRV_FUZZ=ON, the fuzz preset); its seed corpus lives in
# fuzz/corpus/NAME/. Every harness is listed in the global property
# KRV_FUZZERS (and so in <build>/fuzzers.txt and the target "fuzzers"), and
# replays its seed corpus as the CTest test NAME_corpus.
function(krv_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT KRV_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY KRV_FUZZERS ${name})
  set(corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  if(IS_DIRECTORY ${corpus})
    # -runs=0 executes every seed once and stops.
    add_test(NAME ${name}_corpus COMMAND ${name} -runs=0 ${corpus})
  endif()
endfunction()

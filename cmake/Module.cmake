# dodive_module(NAME SOURCES a.cpp b.cpp DEPS other_module Lib::X)
# One static library per module: dodive_<NAME>, public headers reached as "<name>/<file>.h"
# from the src/ directory.
function(dodive_module NAME)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  set(target dodive_${NAME})
  if(M_SOURCES)
    add_library(${target} STATIC ${M_SOURCES})
    # Unity build: the module's sources are compiled eight at a time as one file, which
    # parses the shared headers (the standard library, JSON, fmt) and instantiates their
    # templates once per batch instead of once per file, about half the compile time. Helpers
    # in one source's anonymous namespace are therefore seen by the others of its batch and
    # need names of their own. GCC takes a class defined in an included source for a header's
    # and warns about its members of the anonymous namespace; that warning is meant for
    # headers shared between files and says nothing here.
    if(DODIVE_UNITY_BUILD)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${M_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${M_DEPS})
  endif()
endfunction()

# dodive_register_tests(NAME LABELS l [TIMEOUT s] [PREFIX p] [ENVIRONMENT e])
# Registers the GoogleTest program NAME with CTest, one CTest entry per test case (one per
# program with DODIVE_TEST_PER_PROGRAM); a unit test program is left out of a build with
# DODIVE_UNIT_TESTS off (still a target, as the test folders set its properties; the sanitizer
# build's `dodive_unit_tests` builds it). A program registered more than once, in another
# ENVIRONMENT, names its entries apart with PREFIX.
function(dodive_register_tests NAME)
  cmake_parse_arguments(R "" "LABELS;TIMEOUT;PREFIX;ENVIRONMENT" "" ${ARGN})
  set_target_properties(${NAME} PROPERTIES DODIVE_TEST_LABELS "${R_LABELS}")
  if(R_LABELS MATCHES "unit" AND NOT DODIVE_UNIT_TESTS)
    set_target_properties(${NAME} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  if(DODIVE_TEST_PER_PROGRAM)
    set(R_TIMEOUT ${DODIVE_PROGRAM_TIMEOUT})
  endif()
  set(props LABELS ${R_LABELS} TIMEOUT ${R_TIMEOUT})
  if(R_ENVIRONMENT)
    list(APPEND props ENVIRONMENT "${R_ENVIRONMENT}")
  endif()
  if(DODIVE_TEST_PER_PROGRAM)
    add_test(NAME ${R_PREFIX}${NAME} COMMAND ${NAME})
    set_tests_properties(${R_PREFIX}${NAME} PROPERTIES ${props})
  else()
    include(GoogleTest)
    gtest_discover_tests(${NAME} TEST_PREFIX "${R_PREFIX}" PROPERTIES ${props}
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# dodive_test(NAME SOURCES ... DEPS ... [LABELS unit|integration|browser] [TIMEOUT s])
# A GoogleTest binary, registered with CTest by dodive_register_tests.
function(dodive_test NAME)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${NAME} ${T_SOURCES})
  target_link_libraries(${NAME} PRIVATE ${T_DEPS} dodive_testutil GTest::gtest GTest::gtest_main GTest::gmock)
  # The test programs' own code is compiled without optimisation (the code under test keeps
  # the build type's): GoogleTest's macros make these files costly to optimise, for no gain.
  target_compile_options(${NAME} PRIVATE -O0)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  dodive_register_tests(${NAME} LABELS ${T_LABELS} TIMEOUT ${T_TIMEOUT})
endfunction()

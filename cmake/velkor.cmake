# One static library per folder, its tests beside it.
#
#   velkor_library(NAME core SRCS a.cpp b.cpp DEPS tl::expected PRIVATE_DEPS fmt::fmt)
#   velkor_test(NAME core_test SRCS a_test.cpp DEPS velkor_core)
#   velkor_benchmark(NAME entsql_bench SRCS bench.cpp DEPS velkor_entsql)
#
# A library or program marked TEST_TOOL (the stand-ins the tests talk to) is
# compiled as the tests are.
#
# Libraries are named velkor_<NAME>; includes are always from the repository
# root (and from the build tree's root for generated headers). A library's DEPS
# are what its headers include, so its users get them too; PRIVATE_DEPS are
# used by its .cpp files only (they are still linked into its users, as it is
# a static library, but their headers stay out of the users' reach).
#
# Sources are compiled in batches (VELKOR_UNITY_BUILD); a source listed under
# ALONE as well as SRCS is compiled by itself, for file-local names that a
# neighbour in the batch also defines.

set(VELKOR_WARNINGS -Wall -Wextra -Wpedantic -Werror)
# GCC 12's optimiser reports overlapping copies inside std::string that cannot
# happen (its bug 105329: "text" + std::string(...) at -O3, mostly where a unit
# inlines much, as a batch does); GCC 13 no longer does.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND VELKOR_WARNINGS -Wno-restrict)
endif()

# Options of the system's own code (libraries, programs, benchmarks).
set(VELKOR_CODE_OPTIONS ${VELKOR_WARNINGS})
if(VELKOR_SANITIZE)
  list(APPEND VELKOR_CODE_OPTIONS -fsanitize=undefined -fno-sanitize-recover=undefined)
endif()

# Options of the test programs' own code and of the TEST_TOOL stand-ins. In
# an optimised build the tests are compiled, never run (the sanitizer build
# runs them): -Og still runs the flow analysis behind the optimiser's
# warnings, at about half the time of -O3 on their large batched units. In
# the sanitizer build their debug information is line tables (-g1): enough
# for every report's stack, a tenth less to build.
set(VELKOR_TEST_OPTIONS ${VELKOR_WARNINGS}
    $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-Og>
    $<$<AND:$<BOOL:${VELKOR_SANITIZE}>,$<CONFIG:Debug>>:-g1>)

function(velkor_compile_alone)
  if(ARGN)
    set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()

# The compile options of a target: the tests' for a TEST_TOOL, else the code's.
macro(velkor_options_of_kind var)
  if(ARG_TEST_TOOL)
    set(${var} ${VELKOR_TEST_OPTIONS})
  else()
    set(${var} ${VELKOR_CODE_OPTIONS})
  endif()
endmacro()

function(velkor_library)
  cmake_parse_arguments(ARG "TEST_TOOL" "NAME" "SRCS;DEPS;PRIVATE_DEPS;ALONE" ${ARGN})
  velkor_options_of_kind(options)
  velkor_compile_alone(${ARG_ALONE})
  add_library(velkor_${ARG_NAME} STATIC ${ARG_SRCS})
  target_include_directories(velkor_${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_compile_options(velkor_${ARG_NAME} PRIVATE ${options})
  target_link_libraries(velkor_${ARG_NAME} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

function(velkor_test)
  cmake_parse_arguments(ARG "" "NAME" "SRCS;DEPS;ALONE" ${ARGN})
  velkor_compile_alone(${ARG_ALONE})
  add_executable(${ARG_NAME} ${ARG_SRCS})
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_compile_options(${ARG_NAME} PRIVATE ${VELKOR_TEST_OPTIONS})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gmock_main)
  gtest_discover_tests(${ARG_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

function(velkor_benchmark)
  if(NOT VELKOR_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME" "SRCS;DEPS;ALONE" ${ARGN})
  velkor_compile_alone(${ARG_ALONE})
  add_executable(${ARG_NAME} ${ARG_SRCS})
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_compile_options(${ARG_NAME} PRIVATE ${VELKOR_CODE_OPTIONS})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

# Executable of the project (the service, test tools).
function(velkor_executable)
  cmake_parse_arguments(ARG "TEST_TOOL" "NAME" "SRCS;DEPS;ALONE" ${ARGN})
  velkor_options_of_kind(options)
  velkor_compile_alone(${ARG_ALONE})
  add_executable(${ARG_NAME} ${ARG_SRCS})
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_compile_options(${ARG_NAME} PRIVATE ${options})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS})
endfunction()

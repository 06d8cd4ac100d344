# Build variants and the helpers every folder uses to declare its targets.
#
# A build tree is one variant. The plain tree builds everything and runs the
# unit, system and VM tests; an "address,undefined" tree runs every unit test
# and (with clang) the fuzz targets; a "thread" tree builds and runs only the
# tests marked THREADED. Test names carry the variant as a prefix so that one
# ctest run over several trees tells them apart.

set(ORVEL_WARNINGS -Wall -Wextra -Wpedantic)
# GCC 12 at -O3 reports -Wrestrict inside libstdc++'s inlined std::string
# concatenation ("..." + std::string&&) where no overlap can occur, a known
# false positive of that release fixed in GCC 13. With warnings as errors it
# breaks the Release build, so only that warning goes, only for GCC 12.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND ORVEL_WARNINGS -Wno-restrict)
endif()
if(ORVEL_WERROR)
  list(APPEND ORVEL_WARNINGS -Werror)
endif()

set(ORVEL_IS_CLANG OFF)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(ORVEL_IS_CLANG ON)
  # What each lock guards is checked at compile time (platform/thread_annotations.h).
  list(APPEND ORVEL_WARNINGS -Wthread-safety)
endif()

set(ORVEL_TEST_PREFIX "")
# Labels, fixtures and environment every GoogleTest test of this tree gets
# (the Windows tree adds its label and its Wine prefix).
set(ORVEL_TEST_LABELS "")
set(ORVEL_TEST_FIXTURES "")
set(ORVEL_TEST_ENVIRONMENT "")
set(ORVEL_THREADED_ONLY OFF)
set(ORVEL_BUILD_BENCHMARKS ON)
set(ORVEL_BUILD_FUZZERS OFF)

if(ORVEL_SANITIZE STREQUAL "")
  if(ORVEL_IS_CLANG)
    set(ORVEL_BUILD_FUZZERS ON)
  endif()
elseif(ORVEL_SANITIZE STREQUAL "address,undefined")
  set(ORVEL_TEST_PREFIX "asan.")
  set(ORVEL_BUILD_BENCHMARKS OFF)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  if(ORVEL_IS_CLANG)
    set(ORVEL_BUILD_FUZZERS ON)
    add_compile_options(-fsanitize=fuzzer-no-link)
  endif()
elseif(ORVEL_SANITIZE STREQUAL "thread")
  set(ORVEL_TEST_PREFIX "tsan.")
  set(ORVEL_THREADED_ONLY ON)
  set(ORVEL_BUILD_BENCHMARKS OFF)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
else()
  message(FATAL_ERROR "ORVEL_SANITIZE must be empty, address,undefined or thread")
endif()

# A Linux tree cross-built for another architecture (cmake/aarch64-linux-gnu.cmake)
# runs its unit tests through the toolchain's emulator, under the Debian
# architecture's name as prefix and label. Benchmarks would time the emulator
# and the script tests run the build machine's programs, so neither is there.
set(ORVEL_UNIT_TESTS_ONLY OFF)
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  if(NOT ORVEL_DEB_ARCHITECTURE)
    message(FATAL_ERROR "A cross build for Linux needs ORVEL_DEB_ARCHITECTURE from its toolchain file")
  endif()
  if(NOT ORVEL_SANITIZE STREQUAL "")
    message(FATAL_ERROR "The ${ORVEL_DEB_ARCHITECTURE} cross tree is built without sanitizers")
  endif()
  set(ORVEL_TEST_PREFIX "${ORVEL_DEB_ARCHITECTURE}.")
  set(ORVEL_TEST_LABELS ${ORVEL_DEB_ARCHITECTURE})
  # Programs the tests start go through the emulator too (tests/support/emulator.h).
  set(ORVEL_TEST_ENVIRONMENT "ORVEL_TEST_EMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}")
  set(ORVEL_BUILD_BENCHMARKS OFF)
  set(ORVEL_BUILD_FUZZERS OFF)
  set(ORVEL_UNIT_TESTS_ONLY ON)
endif()

# Executables that only the plain tree needs (the daemon, tools, benchmarks)
# are still built in the sanitizer trees when tests use them, but a "thread"
# tree builds only what its threaded tests name.

# orvel_add_library(name SOURCES ... [LIBS ...])
function(orvel_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;PUBLIC_LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE ${ORVEL_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS} ${A_LIBS} Threads::Threads)
endfunction()

# orvel_add_executable(name SOURCES ... [LIBS ...])
function(orvel_add_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE ${ORVEL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_LIBS} Threads::Threads)
  if(ORVEL_THREADED_ONLY)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# orvel_add_test(name SOURCES ... [LIBS ...] [THREADED] [LABELS ...] [TIMEOUT s]
#                [DEPENDS targets...])
# A GoogleTest executable registered as one ctest test (gtest filters inside
# stay available to developers). THREADED tests also run under ThreadSanitizer.
function(orvel_add_test name)
  cmake_parse_arguments(A "THREADED" "TIMEOUT" "SOURCES;LIBS;LABELS;DEPENDS;ENVIRONMENT" ${ARGN})
  if(NOT BUILD_TESTING OR (ORVEL_THREADED_ONLY AND NOT A_THREADED))
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE ${ORVEL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  if(A_DEPENDS)
    add_dependencies(${name} ${A_DEPENDS})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(labels unit ${A_LABELS} ${ORVEL_TEST_LABELS})
  if(A_THREADED)
    list(APPEND labels threaded)
  endif()
  add_test(NAME ${ORVEL_TEST_PREFIX}${name} COMMAND ${name})
  set_tests_properties(${ORVEL_TEST_PREFIX}${name} PROPERTIES
    TIMEOUT ${A_TIMEOUT} LABELS "${labels}"
    ENVIRONMENT "ORVEL_SOURCE_DIR=${PROJECT_SOURCE_DIR};ORVEL_BINARY_DIR=${PROJECT_BINARY_DIR};${A_ENVIRONMENT};${ORVEL_TEST_ENVIRONMENT}")
  if(ORVEL_TEST_FIXTURES)
    set_tests_properties(${ORVEL_TEST_PREFIX}${name} PROPERTIES FIXTURES_REQUIRED "${ORVEL_TEST_FIXTURES}")
  endif()
endfunction()

# orvel_add_script_test(name COMMAND ... [LABELS ...] [TIMEOUT s] [PLAIN_ONLY])
# A test driven by a script or an installed program rather than GoogleTest:
# system and VM tests run only in the plain tree.
function(orvel_add_script_test name)
  cmake_parse_arguments(A "PLAIN_ONLY;THREADED" "TIMEOUT" "COMMAND;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT BUILD_TESTING)
    return()
  endif()
  if(A_PLAIN_ONLY AND NOT ORVEL_SANITIZE STREQUAL "")
    return()
  endif()
  if((ORVEL_THREADED_ONLY AND NOT A_THREADED) OR ORVEL_UNIT_TESTS_ONLY)
    return()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  add_test(NAME ${ORVEL_TEST_PREFIX}${name} COMMAND ${A_COMMAND})
  set_tests_properties(${ORVEL_TEST_PREFIX}${name} PROPERTIES
    TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}"
    ENVIRONMENT "ORVEL_SOURCE_DIR=${PROJECT_SOURCE_DIR};ORVEL_BINARY_DIR=${PROJECT_BINARY_DIR};${A_ENVIRONMENT}")
endfunction()

# orvel_add_fuzzer(name SOURCES ... [LIBS ...] CORPUS dir [RUNS n])
# A libFuzzer target (clang only). Its test replays the seed corpus kept in the
# repository and then explores for a bounded number of runs; new inputs go to
# a scratch corpus in the build tree, never into the source tree.
function(orvel_add_fuzzer name)
  cmake_parse_arguments(A "" "CORPUS;RUNS" "SOURCES;LIBS" ${ARGN})
  if(NOT BUILD_TESTING OR NOT ORVEL_BUILD_FUZZERS)
    return()
  endif()
  if(NOT A_RUNS)
    set(A_RUNS 20000)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE ${ORVEL_WARNINGS} -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${A_LIBS} Threads::Threads)
  set(scratch ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  file(MAKE_DIRECTORY ${scratch})
  add_test(NAME ${ORVEL_TEST_PREFIX}fuzz.${name}
           COMMAND ${name} -runs=${A_RUNS} -max_total_time=60 -print_final_stats=1 ${scratch} ${A_CORPUS})
  set_tests_properties(${ORVEL_TEST_PREFIX}fuzz.${name} PROPERTIES TIMEOUT 180 LABELS "fuzz")
endfunction()

# orvel_add_benchmark(name SOURCES ... [LIBS ...]): Google Benchmark, plain tree only.
function(orvel_add_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT BUILD_TESTING OR NOT ORVEL_BUILD_BENCHMARKS)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE ${ORVEL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

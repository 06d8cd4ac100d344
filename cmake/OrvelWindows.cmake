# The Windows tree: what builds for Win32 today, and its tests under Wine.
#
# Everything builds here: uecp/, platform/ with its Win32 implementations,
# the resource tables, device/, sim/, server/, the service host with
# orvelbridge.exe, and uecp-monitor.exe, with their tests; packaging/windows
# makes the release archive of the two programs.

set(ORVEL_TEST_PREFIX "windows.")
set(ORVEL_BUILD_BENCHMARKS OFF)
set(ORVEL_BUILD_FUZZERS OFF)
set(ORVEL_TEST_LABELS windows)

enable_language(RC)
find_package(Threads REQUIRED)

# No GoogleTest is packaged for MinGW: build it from Debian's sources.
set(ORVEL_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for the cross build")
if(NOT EXISTS ${ORVEL_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${ORVEL_GTEST_SOURCE_DIR} "
                      "(Debian: libgtest-dev and googletest; tools/install-deps.sh)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(${ORVEL_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# Every test runs in one Wine prefix of this build tree, set up by a fixture
# before the first test and shut down after the last.
set(ORVEL_WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(ORVEL_TEST_FIXTURES wine_prefix)
set(ORVEL_TEST_ENVIRONMENT "WINEPREFIX=${ORVEL_WINE_PREFIX};WINEARCH=win64;WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree=\\;mshtml=")
add_test(NAME windows.wine_prefix.start
         COMMAND bash ${PROJECT_SOURCE_DIR}/tools/wine-prefix.sh start ${ORVEL_WINE_PREFIX})
add_test(NAME windows.wine_prefix.stop
         COMMAND bash ${PROJECT_SOURCE_DIR}/tools/wine-prefix.sh stop ${ORVEL_WINE_PREFIX})
set_tests_properties(windows.wine_prefix.start PROPERTIES FIXTURES_SETUP wine_prefix
                     LABELS windows TIMEOUT 300)
set_tests_properties(windows.wine_prefix.stop PROPERTIES FIXTURES_CLEANUP wine_prefix
                     LABELS windows TIMEOUT 120)

foreach(dir uecp rds platform alarms mqtt resources sim device server service tools/uecp-monitor
            tests/uecp tests/rds tests/platform tests/alarms tests/device tests/sim tests/server tests/windows packaging/windows)
  add_subdirectory(${dir})
endforeach()

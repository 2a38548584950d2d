# The Windows build's tests run under Wine. Included from tests/CMakeLists.txt
# in a cross build for Windows:
# - GoogleTest is built for Windows from Debian's sources (/usr/src/googletest);
# - every test program runs through wine_run.sh, which keeps one Wine prefix
#   for the build in wine-prefix/, installs the tool stand-ins into it and
#   starts Wine without address-space randomisation;
# - tar.exe and curl.exe, which Wine lacks, are Windows stand-ins that relay
#   to the real Linux bsdtar and curl (win_tool_relay.cpp); where.exe and
#   findstr.exe, stubs in Wine, are replaced by Windows programs that do
#   their work (win_where.cpp, win_findstr.cpp).

if(NOT VMR_WINE)
  message(FATAL_ERROR "The Windows tests need Wine (wine64); set VMR_WINE or BUILD_TESTING=OFF")
endif()

set(VMR_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources, built for the Windows tests")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
# GoogleTest's own code is not held to this project's warning flags.
get_property(vmr_saved_options DIRECTORY PROPERTY COMPILE_OPTIONS)
set_property(DIRECTORY PROPERTY COMPILE_OPTIONS "")
add_subdirectory(${VMR_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
set_property(DIRECTORY PROPERTY COMPILE_OPTIONS ${vmr_saved_options})
# GoogleTest's own build defines GTest::gtest and GTest::gtest_main. Its
# customisation header comes from gtest_win32/ (mingw's win32 threads lack
# std::mutex, which GoogleTest's Notification needs).
target_include_directories(gtest BEFORE PUBLIC ${CMAKE_CURRENT_LIST_DIR}/gtest_win32)

# Every stand-in carries the program's UTF-8 manifest (VMR_UTF8_MANIFEST_RC),
# so that names outside the system's code page pass through it unchanged.

# The stand-ins for the system's tar.exe and curl.exe: each relays to the
# Linux tool and returns its real status. The options named turn Windows
# paths into Linux paths.
# The archive tool's relay logs its runs where VMR_TAR_LOG names a file.
function(vmr_wine_relay name linux_tool path_options log_variable)
  add_executable(vmr_wine_${name} ${CMAKE_CURRENT_LIST_DIR}/win_tool_relay.cpp ${VMR_UTF8_MANIFEST_RC})
  set_target_properties(vmr_wine_${name} PROPERTIES
    OUTPUT_NAME ${name} RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/wine-tools)
  target_compile_definitions(vmr_wine_${name} PRIVATE
    RELAY_TOOL="${linux_tool}" RELAY_PATH_OPTIONS="${path_options}" RELAY_LOG_VARIABLE="${log_variable}")
endfunction()
vmr_wine_relay(tar ${VMR_TAR_PROGRAM} "-f -xf -C" VMR_TAR_LOG)
vmr_wine_relay(curl ${VMR_CURL_PROGRAM} "-o --output --cacert" "")
# The where and findstr stand-ins (bridge lookup and phone tests).
# Wine 8's where.exe and findstr.exe are stubs that print nothing and end
# with status 0; these Windows programs do what the program relies on
# (win_where.cpp, win_findstr.cpp). Copied over the stubs, they run in their
# place (wine_run.sh prefers them by name).
foreach(name where findstr)
  add_executable(vmr_wine_${name} ${CMAKE_CURRENT_LIST_DIR}/win_${name}.cpp ${VMR_UTF8_MANIFEST_RC})
  set_target_properties(vmr_wine_${name} PROPERTIES
    OUTPUT_NAME ${name} RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/wine-tools)
endforeach()

set(VMR_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
set(VMR_WINE_STAND_INS "$<TARGET_FILE:vmr_wine_tar> $<TARGET_FILE:vmr_wine_curl> $<TARGET_FILE:vmr_wine_where> $<TARGET_FILE:vmr_wine_findstr>")
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine_run.sh.in ${CMAKE_BINARY_DIR}/wine_run.sh.tmp @ONLY)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/wine_run.sh INPUT ${CMAKE_BINARY_DIR}/wine_run.sh.tmp
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(VMR_WINE_RUN ${CMAKE_BINARY_DIR}/wine_run.sh)

# Every Windows test program (target property, set when it is made) runs
# through the wrapper.
set(CMAKE_CROSSCOMPILING_EMULATOR ${VMR_WINE_RUN})
# Test programs are listed when ctest runs, not while building, so that the
# build itself never needs Wine.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

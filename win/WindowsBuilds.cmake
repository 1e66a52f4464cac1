# The Windows builds, included by the top CMakeLists.txt: the standalone
# project in win/ is built with the mingw-w64 cross compilers twice, 32-bit
# and 64-bit, each as a build of its own (ExternalProject), whenever the main
# project builds (a build with nothing to do takes a moment).
#
# For the rest of the build:
#   target windows_builds           both builds; add_dependencies on it
#   DOORLOCK_WIN32_DIR              <program folder>/win32: btlock73-bridge.exe
#                                   and btlock73L.dll, 32-bit
#   DOORLOCK_WIN64_DIR              <program folder>/win64: the same, 64-bit
#   DOORLOCK_WIN64_TEST_DLL_DIR     <build>/tests/win64-dlls: {plain,decorated,
#                                   incomplete}/btlock73L.dll, 64-bit
#   DOORLOCK_WINDOWS_BRIDGE         ON when the bridge program is built (its
#                                   source is there)
# The folders are also set as global properties of the same names.
#
# The 32-bit bridge and DLL are installed into bin/win32 of the installed tree.
option(DOORLOCK_BUILD_WINDOWS
  "Build the Windows bridge program and encoder simulator DLL with mingw-w64" ON)

if(NOT DOORLOCK_BUILD_WINDOWS)
  return()
endif()

# The -posix compilers: the win32 thread model of g++ 12 has no std::mutex.
find_program(DOORLOCK_MINGW_I686_CXX i686-w64-mingw32-g++-posix)
find_program(DOORLOCK_MINGW_X86_64_CXX x86_64-w64-mingw32-g++-posix)
set(missing_packages)
if(NOT DOORLOCK_MINGW_I686_CXX)
  list(APPEND missing_packages g++-mingw-w64-i686)
endif()
if(NOT DOORLOCK_MINGW_X86_64_CXX)
  list(APPEND missing_packages g++-mingw-w64-x86-64)
endif()
if(missing_packages)
  list(JOIN missing_packages " and " missing_text)
  message(WARNING
    "The Windows bridge program and simulator DLL are not built: the mingw-w64 "
    "cross compilers (i686-w64-mingw32-g++-posix, x86_64-w64-mingw32-g++-posix) "
    "are missing. Install the Debian package ${missing_text} (scripts/setup does), "
    "or configure with -DDOORLOCK_BUILD_WINDOWS=OFF to leave them out.")
  return()
endif()

include(ExternalProject)

set(DOORLOCK_WIN32_DIR ${DOORLOCK_PROGRAM_DIR}/win32)
set(DOORLOCK_WIN64_DIR ${DOORLOCK_PROGRAM_DIR}/win64)
set(DOORLOCK_WIN64_TEST_DLL_DIR ${CMAKE_BINARY_DIR}/tests/win64-dlls)
# Looked for again at every build, so the bridge's source appearing later
# configures the main project again, and its output and install rule follow.
file(GLOB bridge_main CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bridge/BridgeMain.cpp)
set(DOORLOCK_WINDOWS_BRIDGE OFF)
if(bridge_main)
  set(DOORLOCK_WINDOWS_BRIDGE ON)
endif()
foreach(var DOORLOCK_WIN32_DIR DOORLOCK_WIN64_DIR DOORLOCK_WIN64_TEST_DLL_DIR)
  set_property(GLOBAL PROPERTY ${var} ${${var}})
endforeach()

# The two builds take their turns (each runs its own parallel jobs).
set_property(GLOBAL APPEND PROPERTY JOB_POOLS doorlock_windows=1)

function(doorlock_windows_build arch out_dir test_dlls)
  set(byproducts ${out_dir}/btlock73L.dll)
  if(DOORLOCK_WINDOWS_BRIDGE)
    list(APPEND byproducts ${out_dir}/btlock73-bridge.exe)
  endif()
  if(test_dlls)
    foreach(kind plain decorated incomplete)
      list(APPEND byproducts ${DOORLOCK_WIN64_TEST_DLL_DIR}/${kind}/btlock73L.dll)
    endforeach()
    list(APPEND byproducts ${DOORLOCK_WIN64_TEST_DLL_DIR}/tools/profile-probe.exe
      ${DOORLOCK_WIN64_TEST_DLL_DIR}/tools/com-writer.exe)
  endif()
  ExternalProject_Add(windows_${arch}
    SOURCE_DIR ${CMAKE_SOURCE_DIR}/win
    BINARY_DIR ${CMAKE_BINARY_DIR}/win/${arch}
    PREFIX ${CMAKE_BINARY_DIR}/win/${arch}-ep
    # Compiler flags meant for Linux (CXXFLAGS, LDFLAGS of the environment)
    # stay out of the Windows build.
    CONFIGURE_COMMAND ${CMAKE_COMMAND} -E env --unset=CXXFLAGS --unset=LDFLAGS --unset=CPPFLAGS
      ${CMAKE_COMMAND} -G "${CMAKE_GENERATOR}" -S <SOURCE_DIR> -B <BINARY_DIR>
      -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/win/toolchain-${arch}.cmake
      -DCMAKE_BUILD_TYPE=Release
      -DDOORLOCK_SOURCE_DIR=${CMAKE_SOURCE_DIR}
      -DDOORLOCK_WERROR=${DOORLOCK_WERROR}
      -DDOORLOCK_WIN_OUTPUT_DIR=${out_dir}
      -DDOORLOCK_WIN_TEST_DLLS=${test_dlls}
      -DDOORLOCK_WIN_TEST_DLL_DIR=${DOORLOCK_WIN64_TEST_DLL_DIR}
    BUILD_COMMAND ${CMAKE_COMMAND} -E env --unset=CXXFLAGS --unset=LDFLAGS --unset=CPPFLAGS
      ${CMAKE_COMMAND} --build <BINARY_DIR>
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    JOB_POOLS configure=doorlock_windows build=doorlock_windows
    BUILD_BYPRODUCTS ${byproducts})
endfunction()

doorlock_windows_build(i686 ${DOORLOCK_WIN32_DIR} OFF)
doorlock_windows_build(x86_64 ${DOORLOCK_WIN64_DIR} ON)

add_custom_target(windows_builds)
add_dependencies(windows_builds windows_i686 windows_x86_64)

# The 32-bit programs go with the installation, for a host that runs 32-bit
# Windows programs (wine32) and the vendor's 32-bit library. They are plain
# files to the installation, so that --strip leaves them to themselves.
install(FILES ${DOORLOCK_WIN32_DIR}/btlock73L.dll DESTINATION bin/win32)
if(DOORLOCK_WINDOWS_BRIDGE)
  install(PROGRAMS ${DOORLOCK_WIN32_DIR}/btlock73-bridge.exe DESTINATION bin/win32)
endif()

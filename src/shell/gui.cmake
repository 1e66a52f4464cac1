# The windows and the program. Included by src/CMakeLists.txt when
# DOORLOCK_BUILD_GUI is on; GUI_SOURCES holds the *FormUnit.cpp files and
# everything under shell/gui/.
find_package(Qt6 REQUIRED COMPONENTS Widgets)

# The GUI library: the windows and dialogs, with their pictures bundled as
# Qt resources (registered by InitGuiResources, as the library is static).
add_library(doorlock_gui STATIC ${GUI_SOURCES}
            ${CMAKE_CURRENT_SOURCE_DIR}/shell/gui/doorlock_images.qrc)
set_target_properties(doorlock_gui PROPERTIES AUTOMOC ON AUTORCC ON)
target_link_libraries(doorlock_gui PUBLIC doorlock_core Qt6::Widgets)

# The window program, started from its folder: libbtlock73L.so beside it is
# found through $ORIGIN, Option.ini, Client.mdb, Defaults.ini and the logs
# through the program's own path. The rest of the folder comes with doorlockd
# (src/service/).
file(GLOB PROGRAM_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/shell/main/*.cpp)
if(PROGRAM_SOURCES AND TARGET btlock73L)
  add_executable(Dediru73DArudiver ${PROGRAM_SOURCES})
  target_link_libraries(Dediru73DArudiver PRIVATE doorlock_gui doorlock_core btlock73L)
  # The bridge library lies beside the program, for [Encoder] Library=bridge.
  add_dependencies(Dediru73DArudiver btlock73L-bridge doorlockd)
  set_target_properties(Dediru73DArudiver PROPERTIES
    BUILD_RPATH "$ORIGIN"
    INSTALL_RPATH "$ORIGIN"
    RUNTIME_OUTPUT_DIRECTORY ${DOORLOCK_PROGRAM_DIR})

  install(TARGETS Dediru73DArudiver RUNTIME DESTINATION bin)
endif()

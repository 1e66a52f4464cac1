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

# The program, started from its folder: libbtlock73L.so beside it is found
# through $ORIGIN, Option.ini, Client.mdb, Defaults.ini and the logs through
# the program's own path.
file(GLOB PROGRAM_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/shell/main/*.cpp)
if(PROGRAM_SOURCES AND TARGET btlock73L)
  add_executable(Dediru73DArudiver ${PROGRAM_SOURCES})
  target_link_libraries(Dediru73DArudiver PRIVATE doorlock_gui doorlock_core btlock73L)
  # What --version says.
  target_compile_definitions(Dediru73DArudiver PRIVATE DOORLOCK_VERSION="${PROJECT_VERSION}")
  # The bridge library lies beside the program, for [Encoder] Library=bridge.
  add_dependencies(Dediru73DArudiver btlock73L-bridge)
  set_target_properties(Dediru73DArudiver PROPERTIES
    BUILD_RPATH "$ORIGIN"
    INSTALL_RPATH "$ORIGIN"
    RUNTIME_OUTPUT_DIRECTORY ${DOORLOCK_PROGRAM_DIR})

  # Building the program fills its whole folder: the empty database and the
  # installation defaults come from targets defined after this file.
  function(doorlock_program_folder_dependencies)
    foreach(t client_db installation_defaults)
      if(TARGET ${t})
        add_dependencies(Dediru73DArudiver ${t})
      endif()
    endforeach()
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL doorlock_program_folder_dependencies)

  # The installed folder is laid out like the build's: program, encoder
  # library, an empty Client.mdb (Defaults.ini is installed by defaults/).
  # An existing Client.mdb under the prefix, with its records, is kept.
  install(TARGETS Dediru73DArudiver RUNTIME DESTINATION bin)
  install(TARGETS btlock73L LIBRARY DESTINATION bin)
  find_program(DOORLOCK_SQLITE3_SHELL sqlite3)
  set(DOORLOCK_SCHEMA ${CMAKE_SOURCE_DIR}/db/schema.sql)
  set(DOORLOCK_MAKE_DB ${CMAKE_SOURCE_DIR}/db/MakeClientDb.cmake)
  install(CODE "
    execute_process(COMMAND \"${CMAKE_COMMAND}\" -DSQLITE3=${DOORLOCK_SQLITE3_SHELL}
      -DSCHEMA=${DOORLOCK_SCHEMA}
      \"-DTARGET=\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/Client.mdb\"
      -P ${DOORLOCK_MAKE_DB} RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR \"Could not make Client.mdb under the prefix\")
    endif()
    message(STATUS \"Client.mdb: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/Client.mdb\")")
endif()

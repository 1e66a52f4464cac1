# The service and desktop files of an installation. Their paths name the
# installed program's folder, PREFIX/bin, so they are written when the
# installation runs, with the prefix it is given (cmake --install --prefix).
#
#   PREFIX/lib/systemd/system/doorlock.service                 the system service
#   PREFIX/lib/systemd/system/doorlock@.service                one desk of several on a host
#   PREFIX/bin/doorlock-desk                                   makes a desk's data folder
#   PREFIX/share/applications/quorvelzunari-doorlock.desktop   the desktop menu entry
#   PREFIX/share/icons/hicolor/scalable/apps/quorvelzunari-doorlock.svg

set(DOORLOCK_SERVICE_USER doorlock CACHE STRING "The account the system service runs as")
set(DOORLOCK_SERVICE_GROUP doorlock CACHE STRING "The group the system service runs as")
set(DOORLOCK_DESK_ROOT /var/lib/quorvelzunari-doorlock CACHE STRING
    "The folder holding the data folders of the desks (doorlock@NAME)")

set(DOORLOCK_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
install(FILES ${DOORLOCK_PACKAGING_DIR}/quorvelzunari-doorlock.svg
        DESTINATION share/icons/hicolor/scalable/apps)
install(CODE "
  set(DOORLOCK_PACKAGING_DIR \"${DOORLOCK_PACKAGING_DIR}\")
  set(DOORLOCK_PACKAGING_WORK \"${CMAKE_CURRENT_BINARY_DIR}/packaging\")
  set(DOORLOCK_SERVICE_USER \"${DOORLOCK_SERVICE_USER}\")
  set(DOORLOCK_SERVICE_GROUP \"${DOORLOCK_SERVICE_GROUP}\")
  set(DOORLOCK_DESK_ROOT \"${DOORLOCK_DESK_ROOT}\")
  set(DOORLOCK_VERSION \"${PROJECT_VERSION}\")")
install(SCRIPT ${DOORLOCK_PACKAGING_DIR}/InstallPackaging.cmake)

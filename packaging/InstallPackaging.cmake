# Runs during the installation (see Packaging.cmake): fills the installed
# program's folder into the service units, the desk script and the desktop
# entry, and installs them. DESTDIR, when set, is where the files land; the
# paths inside them name the prefix alone, as the installed system sees it.

get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(DOORLOCK_DIR "${prefix}/bin")
set(DOORLOCK_SHARE_DIR "${prefix}/share/quorvelzunari-doorlock")
set(DOORLOCK_ICON "${prefix}/share/icons/hicolor/scalable/apps/quorvelzunari-doorlock.svg")

# A work folder of this destination's own: installations into other
# prefixes may run at the same time from the same build.
string(MD5 key "$ENV{DESTDIR}|${prefix}")
set(DOORLOCK_PACKAGING_WORK "${DOORLOCK_PACKAGING_WORK}/${key}")

configure_file("${DOORLOCK_PACKAGING_DIR}/doorlock.service.in"
               "${DOORLOCK_PACKAGING_WORK}/doorlock.service" @ONLY)
configure_file("${DOORLOCK_PACKAGING_DIR}/doorlock@.service.in"
               "${DOORLOCK_PACKAGING_WORK}/doorlock@.service" @ONLY)
configure_file("${DOORLOCK_PACKAGING_DIR}/doorlock-desk.in" "${DOORLOCK_PACKAGING_WORK}/doorlock-desk"
               @ONLY)
configure_file("${DOORLOCK_PACKAGING_DIR}/quorvelzunari-doorlock.desktop.in"
               "${DOORLOCK_PACKAGING_WORK}/quorvelzunari-doorlock.desktop" @ONLY)

file(INSTALL "${DOORLOCK_PACKAGING_WORK}/doorlock.service"
             "${DOORLOCK_PACKAGING_WORK}/doorlock@.service"
     DESTINATION "${prefix}/lib/systemd/system"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${DOORLOCK_PACKAGING_WORK}/doorlock-desk"
     DESTINATION "${prefix}/bin"
     PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                 WORLD_EXECUTE)
file(INSTALL "${DOORLOCK_PACKAGING_WORK}/quorvelzunari-doorlock.desktop"
     DESTINATION "${prefix}/share/applications"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(REMOVE_RECURSE "${DOORLOCK_PACKAGING_WORK}")

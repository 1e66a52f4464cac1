# Writes an empty Client.mdb made from the schema, only when there is none:
# an existing database, with whatever records it holds, is never touched.
#   cmake -DSQLITE3=<sqlite3 shell> -DSCHEMA=<schema.sql> -DTARGET=<Client.mdb> -P MakeClientDb.cmake

if(EXISTS "${TARGET}")
  return()
endif()
if(NOT SQLITE3 OR NOT EXISTS "${SQLITE3}")
  message(FATAL_ERROR "The sqlite3 shell is needed to make ${TARGET} (Debian package sqlite3)")
endif()
if(NOT EXISTS "${SCHEMA}")
  message(FATAL_ERROR "No schema at ${SCHEMA}")
endif()

get_filename_component(folder "${TARGET}" DIRECTORY)
file(MAKE_DIRECTORY "${folder}")

# Written under a temporary name and renamed, so that an interrupted build
# leaves no half-made database behind.
set(temp "${TARGET}.new")
file(REMOVE "${temp}" "${temp}-journal")
execute_process(
  COMMAND "${SQLITE3}" -batch -bail "${temp}"
  INPUT_FILE "${SCHEMA}"
  RESULT_VARIABLE result
  ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  file(REMOVE "${temp}" "${temp}-journal")
  message(FATAL_ERROR "Making ${TARGET} from ${SCHEMA} failed: ${errors}")
endif()

# The records are for the service's owner only: readable and writable by
# the owner (0600). SQLite gives its journal files the database's permissions.
file(CHMOD "${temp}" PERMISSIONS OWNER_READ OWNER_WRITE)

# NO_REPLACE: a database another build put there meanwhile is kept. CMake
# may do this rename as a link, so the temporary name is removed after it.
file(RENAME "${temp}" "${TARGET}" RESULT renamed NO_REPLACE)
file(REMOVE "${temp}")

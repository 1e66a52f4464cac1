# Copies the installation defaults into the program's folder, readable and
# writable by the owner only (the file holds the lock system's default password).
#   cmake -DSOURCE=<Defaults.ini> -DTARGET=<program folder>/Defaults.ini -P CopyDefaults.cmake
get_filename_component(target_dir ${TARGET} DIRECTORY)
file(MAKE_DIRECTORY ${target_dir})
file(COPY_FILE ${SOURCE} ${TARGET})
file(CHMOD ${TARGET} PERMISSIONS OWNER_READ OWNER_WRITE)

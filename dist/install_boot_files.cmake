# Run at install time: the boot files name the installation root, which is
# known only once the prefix is (cmake --install BUILD --prefix DIR).
set(VARO_HOME "${CMAKE_INSTALL_PREFIX}")
set(destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
configure_file("${VARO_DIST_DIR}/varomgrmon.service.in"
    "${destination}/lib/systemd/system/varomgrmon.service" @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# cron ignores files in cron.d whose names hold a dot.
configure_file("${VARO_DIST_DIR}/varotasks.cron.in" "${destination}/etc/cron.d/varotasks" @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
message(STATUS "Installing: ${destination}/lib/systemd/system/varomgrmon.service")
message(STATUS "Installing: ${destination}/etc/cron.d/varotasks")

# Run at install time (cmake --install, cpack): writes pulsehub's systemd
# unit naming the program where this install puts it, and installs it.
# Expects UNIT_SOURCE (the .in file), UNIT_BUILT (where to write it),
# UNIT_DIR (its folder under the prefix) and BINDIR; CMAKE_INSTALL_PREFIX
# is the install's own.
set(path "${CMAKE_INSTALL_PREFIX}/${BINDIR}/pulsehub")
string(ASCII 1 first_control)
string(ASCII 31 last_control)
string(ASCII 127 delete)
if(path MATCHES "[${first_control}-${last_control}${delete}]")
  message(FATAL_ERROR "pulsehub's unit cannot name ${path}: it holds a control character")
endif()
# The command of ExecStart= as systemd reads it back: quoted when it holds
# more than plain characters, "%" doubled so that no specifier is expanded
# in it (systemd expands no variable in the command itself, so "$" stays).
if(path MATCHES "^[A-Za-z0-9/._+-]+$")
  set(PULSEHUB_PATH "${path}")
else()
  string(REPLACE "\\" "\\\\" quoted "${path}")
  string(REPLACE "\"" "\\\"" quoted "${quoted}")
  string(REPLACE "%" "%%" quoted "${quoted}")
  set(PULSEHUB_PATH "\"${quoted}\"")
endif()
configure_file("${UNIT_SOURCE}" "${UNIT_BUILT}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${UNIT_DIR}" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${UNIT_BUILT}")

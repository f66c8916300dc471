# Install rules and the Debian package.
#
#   cmake --install build --prefix /usr/local   programs in bin/, pages in share/man/man1/,
#                                               README.md and docs/ in share/doc/pulsehub/
#   cpack --config build/CPackConfig.cmake     build/pulsehub_<version>_<arch>.deb
#   scripts/uninstall.sh build [PREFIX]         removes what the install put under PREFIX
#
# Included at the end of the top CMakeLists.txt, so that every program
# target exists by the time the rules below look for it.
include(GNUInstallDirs)

set(PULSE_PROGRAMS pulsehub pulsetap)
if(TARGET pulsereport)
  list(APPEND PULSE_PROGRAMS pulsereport)
endif()

install(TARGETS ${PULSE_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# pulsepair: its launcher beside the programs, its package where the
# launcher and the mesh role look for it.
if(PULSE_PAIR_SCRIPT)
  install(PROGRAMS ${PULSE_PAIR_INSTALLED} DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/pulsepair/pulsepair DESTINATION ${PULSE_PAIR_PACKAGE_DIR}
          PATTERN __pycache__ EXCLUDE)
  list(APPEND PULSE_PROGRAMS pulsepair)
endif()

# The mesh playbook and its role, for a controller to copy from.
if(NOT WIN32)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/ansible/ DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/pulsehub/ansible
          PATTERN results EXCLUDE PATTERN __pycache__ EXCLUDE)
  # The role's own copy of pulsepair's hostrun module, which its filter
  # plugin reads: a copy of the installed folder then still has it.
  install(FILES ${PROJECT_SOURCE_DIR}/pulsepair/pulsepair/hostrun.py
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/pulsehub/ansible/roles/pulsemesh/files)
endif()

# pulsehub as a system service: a template unit that names the program
# where this install puts it. Written at install time, since only then is
# the prefix known (cpack installs under /usr whatever the build's prefix);
# systemd reads units from <prefix>/lib/systemd/system for /usr and
# /usr/local alike.
if(NOT WIN32)
  set(PULSE_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
      "Folder under the prefix for pulsehub's systemd unit")
  mark_as_advanced(PULSE_SYSTEMD_UNIT_DIR)
  install(CODE "
    set(UNIT_SOURCE \"${PROJECT_SOURCE_DIR}/pulsehub/pulsehub@.service.in\")
    set(UNIT_BUILT \"${PROJECT_BINARY_DIR}/systemd/pulsehub@.service\")
    set(UNIT_DIR \"${PULSE_SYSTEMD_UNIT_DIR}\")
    set(BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    include(\"${CMAKE_CURRENT_LIST_DIR}/install_unit.cmake\")")
endif()

# The documentation that the manual pages point at: the README and the
# pages of docs/, laid out as in the source tree so that their links hold.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
        FILES_MATCHING PATTERN "*.md")

# Manual pages. Debian ships them compressed; man reads both forms, so a
# machine without gzip installs them as they are. -n keeps the name and
# time stamp out of the archive, so equal pages give equal packages.
find_program(PULSE_GZIP gzip)
mark_as_advanced(PULSE_GZIP)
set(PULSE_MAN_PAGES)
foreach(program IN LISTS PULSE_PROGRAMS)
  # The footer of an installed page names the project's version, whatever
  # the page in the tree says; the page is read again when it changes.
  set(source ${PROJECT_SOURCE_DIR}/man/${program}.1)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(READ ${source} text)
  string(REGEX REPLACE "(\n?\\.TH [^\n]*)\"pulsehub [^\"\n]*\"" "\\1\"pulsehub ${PROJECT_VERSION}\""
         text "${text}")
  set(page ${PROJECT_BINARY_DIR}/man-source/${program}.1)
  set(before "")
  if(EXISTS ${page})
    file(READ ${page} before)
  endif()
  if(NOT before STREQUAL text)
    file(WRITE ${page} "${text}")
  endif()
  if(PULSE_GZIP)
    set(staged ${PROJECT_BINARY_DIR}/man/${program}.1)
    add_custom_command(
      OUTPUT ${staged}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${CMAKE_COMMAND} -E copy ${page} ${staged}
      COMMAND ${PULSE_GZIP} -9nf ${staged}
      DEPENDS ${page}
      COMMENT "Compressing the manual page ${program}.1"
      VERBATIM)
    list(APPEND PULSE_MAN_PAGES ${staged}.gz)
  else()
    list(APPEND PULSE_MAN_PAGES ${page})
  endif()
endforeach()
add_custom_target(man_pages ALL DEPENDS ${PULSE_MAN_PAGES})

# A native package carries its changelog, in Debian's format, beside the
# copyright file: one entry for the version being built.
if(PULSE_GZIP AND NOT WIN32)
  string(TIMESTAMP PULSE_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(changelog ${PROJECT_BINARY_DIR}/doc/changelog)
  file(WRITE ${changelog}.in "pulsehub (@PROJECT_VERSION@) unstable; urgency=medium

  * Version @PROJECT_VERSION@.

 -- @PULSE_PACKAGE_MAINTAINER@  @PULSE_CHANGELOG_DATE@
")
endif()
install(FILES ${PULSE_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The licence: LICENSE beside the programs of a source install, and in the
# package the machine-readable copyright file Debian asks for, its licence
# paragraph made from the same LICENSE text.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
string(FIND "${license}" "Redistribution" terms)
string(SUBSTRING "${license}" ${terms} -1 license)
string(STRIP "${license}" license)
string(REGEX REPLACE "\n\n" "\n.\n" license "${license}")
string(REGEX REPLACE "\n" "\n " license "${license}")
set(PULSE_LICENSE_TEXT " ${license}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${PROJECT_BINARY_DIR}/copyright @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/pulsehub)

set(PULSE_PACKAGE_MAINTAINER "pulsehub developers <pulsehub@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

if(PULSE_GZIP AND NOT WIN32)
  configure_file(${changelog}.in ${changelog} @ONLY)
  add_custom_command(
    OUTPUT ${changelog}.gz
    COMMAND ${PULSE_GZIP} -9nc ${changelog} > ${changelog}.gz
    DEPENDS ${changelog}
    COMMENT "Compressing the package changelog")
  add_custom_target(package_changelog ALL DEPENDS ${changelog}.gz)
  install(FILES ${changelog}.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/pulsehub)
endif()

set(CPACK_PACKAGE_NAME pulsehub)
set(CPACK_PACKAGE_VENDOR "pulsehub developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${PULSE_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "paced UDP datagram measurement between two IPv4 hosts")
# Wrapped by hand: CPack indents the lines for the control file but does not
# fold them, and an empty line becomes the paragraph break " .".
set(CPACK_PACKAGE_DESCRIPTION [[
pulsehub waits on a known UDP port; pulsetap, given the server's address
and that port, starts a measurement in one direction. A download streams a
requested number of identical datagrams from pulsehub to pulsetap, an
upload from pulsetap to pulsehub, each a fixed number of milliseconds
after the previous one.

Both sides time every datagram and append one record per run to a log
file in the current folder: the delays between successive datagrams, the
elapsed time, and the datagrams and bytes sent or received.]])
if(TARGET pulsereport)
  string(APPEND CPACK_PACKAGE_DESCRIPTION [[


pulsereport pairs the sending and the receiving record of a measurement
and reports loss, rates, spacing and delay variation, as text, JSON, CSV
or an SVG picture.]])
endif()
if(PULSE_PAIR_SCRIPT)
  string(APPEND CPACK_PACKAGE_DESCRIPTION [[


pulsepair runs both ends of a measurement on two hosts over SSH from one
command, brings both records home and reports on them.]])
  # The script needs Python; ssh only for hosts other than this one.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3")
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "openssh-client")
endif()
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${PULSE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The Depends field comes from the libraries the programs really load.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/out/" "\\\\.swp$")

include(CPack)

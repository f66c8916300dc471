# Builds the Debian package, unpacks it into a scratch root with dpkg -x and
# checks it the way a user meets it: its control fields, exactly which files
# it installs, each program's --help and --version run from that root, and
# each manual page linted and held against the program's own usage text:
# every form and every option, long and short, of its --help; every path
# that a page points at under /usr/share/doc/pulsehub is in the package.
#
#   cmake -D CPACK=<cpack> -D CONFIG=<build>/CPackConfig.cmake -D SCRATCH=<dir>
#         -D VERSION=<project version> -D PROGRAMS=pulsehub,pulsetap
#         -D SOURCE=<source tree> -P check_package.cmake

string(REPLACE "," ";" PROGRAMS "${PROGRAMS}")

foreach(tool dpkg dpkg-deb dpkg-shlibdeps file mandoc gzip)
  string(MAKE_C_IDENTIFIER "${tool}" name)
  find_program(TOOL_${name} ${tool})
  if(NOT TOOL_${name})
    message(FATAL_ERROR "The package check needs '${tool}', which is not installed; "
                        "scripts/install-deps.sh dpkg-dev file mandoc installs what it needs.")
  endif()
endforeach()
find_program(TOOL_groff groff)

set(failures "")
function(fail text)
  set(failures "${failures}  ${text}\n" PARENT_SCOPE)
endfunction()

# run(<prefix> <command>...): runs in the scratch folder, with a time limit;
# sets <prefix>_rc, <prefix>_out and <prefix>_err. Several COMMAND groups
# make a pipe.
function(run prefix)
  set(command ${ARGN})
  if(NOT ARGV1 STREQUAL "COMMAND")
    list(PREPEND command COMMAND)
  endif()
  execute_process(${command}
    WORKING_DIRECTORY "${SCRATCH}"
    TIMEOUT 240
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${prefix}_rc "${rc}" PARENT_SCOPE)
  set(${prefix}_out "${out}" PARENT_SCOPE)
  set(${prefix}_err "${err}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}")
set(root "${SCRATCH}/root")

# --- the package -----------------------------------------------------------
run(cpack "${CPACK}" --config "${CONFIG}" -G DEB -B "${SCRATCH}/out")
if(NOT cpack_rc EQUAL 0)
  message(FATAL_ERROR "cpack failed (${cpack_rc}):\n${cpack_out}${cpack_err}")
endif()
file(GLOB debs "${SCRATCH}/out/*.deb")
list(LENGTH debs deb_count)
if(NOT deb_count EQUAL 1)
  message(FATAL_ERROR "cpack made ${deb_count} .deb files instead of one: ${debs}")
endif()

function(field name variable)
  run(f "${TOOL_dpkg_deb}" --field "${debs}" "${name}")
  string(STRIP "${f_out}" value)
  set(${variable} "${value}" PARENT_SCOPE)
endfunction()

run(arch "${TOOL_dpkg}" --print-architecture)
string(STRIP "${arch_out}" arch)
field(Package package)
field(Version version)
field(Architecture architecture)
field(Section section)
field(Maintainer maintainer)
field(Depends depends)
field(Description description)
if(NOT package STREQUAL "pulsehub")
  fail("Package is '${package}', not 'pulsehub'")
endif()
if(NOT version STREQUAL VERSION)
  fail("Version is '${version}', not the project's '${VERSION}'")
endif()
if(NOT architecture STREQUAL arch)
  fail("Architecture is '${architecture}', not this machine's '${arch}'")
endif()
if(NOT section STREQUAL "net")
  fail("Section is '${section}', not 'net'")
endif()
if(maintainer STREQUAL "")
  fail("the package names no maintainer")
endif()
# Versioned entries for both runtime libraries show that dpkg-shlibdeps
# looked at the programs rather than a list written by hand.
foreach(library libc6 libstdc++6)
  string(REPLACE "+" "\\+" pattern "${library}")
  if(NOT depends MATCHES "(^|, )${pattern} \\(>= [0-9]")
    fail("Depends lacks a versioned ${library}: '${depends}'")
  endif()
endforeach()
if(NOT description MATCHES "^[^\n]+\n .+")
  fail("Description needs a summary line and a long description: '${description}'")
endif()

# --- installed into a scratch root ----------------------------------------
run(x "${TOOL_dpkg}" -x "${debs}" "${root}")
if(NOT x_rc EQUAL 0)
  message(FATAL_ERROR "dpkg -x failed (${x_rc}): ${x_err}")
endif()

set(expected "usr/share/doc/pulsehub/copyright" "usr/share/doc/pulsehub/changelog.gz"
             "usr/share/doc/pulsehub/README.md")
# The documentation that the pages point at: every page of docs/.
file(GLOB doc_pages RELATIVE "${SOURCE}/docs" "${SOURCE}/docs/*.md")
if(NOT doc_pages)
  fail("no pages found in ${SOURCE}/docs")
endif()
foreach(doc IN LISTS doc_pages)
  list(APPEND expected "usr/share/doc/pulsehub/docs/${doc}")
endforeach()
foreach(program IN LISTS PROGRAMS)
  list(APPEND expected "usr/bin/${program}" "usr/share/man/man1/${program}.1.gz")
endforeach()
# pulsehub's service, naming the program where the package puts it.
set(unit "usr/lib/systemd/system/pulsehub@.service")
list(APPEND expected "${unit}")
if(EXISTS "${root}/${unit}")
  file(STRINGS "${root}/${unit}" exec_start REGEX "^ExecStart=")
  if(NOT exec_start MATCHES "^ExecStart=/usr/bin/pulsehub --serve ")
    fail("${unit} starts '${exec_start}', not /usr/bin/pulsehub --serve")
  endif()
endif()
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${root}" "${root}/*")
# The mesh playbook's folder is taken whole; its entry points must be there.
set(playbooks "usr/share/pulsehub/ansible")
# must_have(FOLDER FILE...): each FILE is installed in FOLDER.
function(must_have folder)
  foreach(file IN LISTS ARGN)
    list(FIND installed "${folder}/${file}" at)
    if(at EQUAL -1)
      fail("the package lacks ${folder}/${file}")
      set(failures "${failures}" PARENT_SCOPE)
    endif()
  endforeach()
endfunction()
must_have(${playbooks} mesh.yml schedule.yml roles/pulsemesh/tasks/main.yml roles/pulsemesh/tasks/mesh.yml
          roles/pulsemesh/meta/main.yml roles/pulsemesh/meta/argument_specs.yml
          roles/pulsemesh/filter_plugins/pulsemesh.py roles/pulsemesh/files/hostrun.py
          roles/pulsemesh/files/meshrun.py)
list(FILTER installed EXCLUDE REGEX "^${playbooks}/")
# pulsepair's package likewise, beside the playbooks whose role reads its
# hostrun module.
list(FIND PROGRAMS pulsepair pair_at)
if(NOT pair_at EQUAL -1)
  set(pair_package "usr/share/pulsehub/pulsepair/pulsepair")
  must_have(${pair_package} __init__.py cli.py hostrun.py remote.py sh/run.sh)
  list(FILTER installed EXCLUDE REGEX "^${pair_package}/")
endif()
list(SORT expected)
list(SORT installed)
if(NOT installed STREQUAL expected)
  fail("the package installs [${installed}], expected [${expected}]")
endif()

# A copy of the installed playbook folder, as docs/mesh.md has users make,
# still finds pulsepair's hostrun module: the role's filter plugin loads.
find_program(TOOL_python3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(TOOL_python3)
  file(COPY "${root}/${playbooks}/" DESTINATION "${SCRATCH}/mesh-copy")
  run(plugin "${TOOL_python3}" -c [[
import runpy, sys
plugin = runpy.run_path(sys.argv[1])
print(plugin["hostrun"].time_limit(10 ** 6, 0))
]] "${SCRATCH}/mesh-copy/roles/pulsemesh/filter_plugins/pulsemesh.py")
  if(NOT plugin_rc EQUAL 0 OR NOT plugin_out STREQUAL "130\n")
    fail("the role's filter plugin does not load from a copy of the playbook folder: ${plugin_out}${plugin_err}")
  endif()
endif()

# The licence, in Debian's machine-readable form.
file(READ "${root}/usr/share/doc/pulsehub/copyright" copyright)
if(NOT copyright MATCHES "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
   OR NOT copyright MATCHES "\nLicense: BSD-2-Clause\n Redistribution and use")
  fail("usr/share/doc/pulsehub/copyright is not the machine-readable BSD-2-Clause file:\n${copyright}")
endif()
# Lintian, where installed, finds no error in the package.
find_program(TOOL_lintian lintian)
if(TOOL_lintian)
  run(lintian "${TOOL_lintian}" --tag-display-limit 0 "${debs}")
  if(lintian_out MATCHES "(^|\n)E: ")
    fail("lintian reports errors:\n${lintian_out}${lintian_err}")
  endif()
endif()

string(ASCII 8 backspace)
foreach(program IN LISTS PROGRAMS)
  set(binary "${root}/usr/bin/${program}")
  if(NOT EXISTS "${binary}")
    continue()
  endif()

  run(help "${binary}" --help)
  if(NOT help_rc EQUAL 0 OR help_out STREQUAL "" OR NOT help_err STREQUAL "")
    fail("${program} --help: status ${help_rc}, output '${help_out}', errors '${help_err}'")
  endif()

  run(v "${binary}" --version)
  if(NOT v_rc EQUAL 0 OR NOT v_out STREQUAL "${program} ${VERSION}\n" OR NOT v_err STREQUAL "")
    fail("${program} --version: status ${v_rc}, output '${v_out}', errors '${v_err}'")
  endif()
  # Next to another argument it is no request for the version: the command
  # line keeps its meaning, here a wrong one.
  run(v2 "${binary}" --version 1)
  if(NOT v2_rc EQUAL 2 OR v2_out MATCHES "${VERSION}")
    fail("${program} --version 1: status ${v2_rc}, output '${v2_out}'")
  endif()

  # --- its manual page -----------------------------------------------------
  set(page "${root}/usr/share/man/man1/${program}.1.gz")
  if(NOT EXISTS "${page}")
    continue()
  endif()
  run(lint "${TOOL_mandoc}" -T lint "${page}")
  if(NOT lint_out STREQUAL "" OR NOT lint_err STREQUAL "")
    fail("mandoc -T lint ${program}.1:\n${lint_out}${lint_err}")
  endif()
  if(TOOL_groff)
    run(groff COMMAND "${TOOL_gzip}" -dc "${page}" COMMAND "${TOOL_groff}" -ww -man -z)
    if(NOT groff_rc EQUAL 0 OR NOT groff_err STREQUAL "")
      fail("groff -ww ${program}.1 (${groff_rc}):\n${groff_err}")
    endif()
  endif()

  # Wide enough that no synopsis line wraps; the overstrikes of bold and
  # underlined text are removed so that words compare as typed.
  run(render "${TOOL_mandoc}" -T ascii -O width=250 "${page}")
  string(REGEX REPLACE "[^\n]${backspace}" "" text "${render_out}")
  string(REGEX REPLACE "[ \t]+" " " text "${text}")
  string(FIND "${text}" "pulsehub ${VERSION}" at)
  if(at EQUAL -1)
    fail("${program}.1 does not give the package version pulsehub ${VERSION} in its footer")
  endif()
  # What the page sends its reader to is installed.
  string(REGEX MATCHALL "/usr/share/doc/pulsehub/[A-Za-z0-9_./-]*[A-Za-z0-9_/]" pointers "${text}")
  if(NOT pointers)
    fail("${program}.1 does not point at the installed documentation")
  endif()
  foreach(pointer IN LISTS pointers)
    if(NOT EXISTS "${root}${pointer}")
      fail("${program}.1 points at ${pointer}, which the package does not install")
    endif()
  endforeach()
  # The synopsis shows the options as [...] groups between the program's
  # name and its operands; without them, each form reads as the usage text
  # gives it. Groups nest ("[--allow address[/prefix]]..."), so the
  # innermost go first (three levels are more than a page needs).
  set(bare "${text}")
  foreach(pass RANGE 3)
    string(REGEX REPLACE "\\[[^][]*\\]\\.* ?" "" stripped "${bare}")
    if(stripped STREQUAL bare)
      break()
    endif()
    set(bare "${stripped}")
  endforeach()
  # Every form that the usage text names is in the manual page as written,
  # and so is every option it lists. A generic form such as
  # "[OPTIONS] [LOG...]" is left to the options.
  string(REGEX MATCHALL "[^\n]+" help_lines "${help_out}")
  set(forms 0)
  foreach(line IN LISTS help_lines)
    if(line MATCHES "^[Uu]sage[^:]*: *(.+)$")
      math(EXPR forms "${forms} + 1")
      string(REGEX REPLACE "[ \t]+" " " form "${CMAKE_MATCH_1}")
      string(REGEX REPLACE "\\[[^]]*\\] ?" "" form "${form}")
      string(STRIP "${form}" form)
      string(FIND "${bare}" "${form}" at)
      if(at EQUAL -1 AND NOT form MATCHES "\\[OPTIONS\\]")
        fail("${program}.1 lacks the form '${form}' of its usage text")
      endif()
    endif()
  endforeach()
  if(forms EQUAL 0)
    fail("${program} --help names no form to look for in ${program}.1: '${help_out}'")
  endif()
  string(REGEX MATCHALL "(^|[ ,])--[a-z][a-z-]*" options "${help_out}")
  foreach(option IN LISTS options)
    string(REGEX REPLACE "^[ ,]" "" option "${option}")
    string(FIND "${text}" "${option}" at)
    if(at EQUAL -1)
      fail("${program}.1 does not describe the option ${option} of its help text")
    endif()
  endforeach()
  # Short options stand at the start of a help line ("  -b, --bind",
  # "  -h,--help", "  -n COUNT, --count COUNT"); in the page each must stand
  # as a word of its own, since "-d" is also part of "--direction".
  string(REGEX MATCHALL "\n +-[A-Za-z][ ,]" shorts "\n${help_out}")
  foreach(short IN LISTS shorts)
    string(REGEX REPLACE "^\n +(-[A-Za-z]).$" "\\1" short "${short}")
    if(NOT text MATCHES "(^|[^-A-Za-z0-9])${short}([^A-Za-z0-9]|$)")
      fail("${program}.1 does not describe the option ${short} of its help text")
    endif()
  endforeach()
endforeach()

if(failures)
  message(FATAL_ERROR "The package ${debs} is not right:\n${failures}")
endif()
message(STATUS "Checked ${debs}: ${PROGRAMS}")

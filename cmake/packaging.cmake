# The Debian package: the five programs and zutool, the soundpacks, the web page, the
# example configuration and the systemd unit template sonivale@.service with its
# helpers. `cmake --build --preset default --target deb` builds what is packaged and
# runs `cpack -G DEB`, which writes build/default/sonivale_<version>_<arch>.deb.
#
# The package's paths are Debian's (prefix /usr, /etc/default, /usr/lib/systemd);
# the helpers and the unit name them literally.

set(SONIVALE_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(SONIVALE_PACKAGE_MAINTAINER "sonivale maintainers <maintainers@sonivale.invalid>" CACHE STRING
    "Maintainer field of the Debian package: \"Name <address>\"")

install(TARGETS zutool RUNTIME DESTINATION bin)
install(PROGRAMS ${SONIVALE_PACKAGING_DIR}/sonivale-home ${SONIVALE_PACKAGING_DIR}/sonivale-run
                 ${SONIVALE_PACKAGING_DIR}/amixer
        DESTINATION lib/sonivale COMPONENT system)
install(FILES ${SONIVALE_PACKAGING_DIR}/configparams.xml DESTINATION share/sonivale COMPONENT system)
install(FILES ${SONIVALE_PACKAGING_DIR}/sonivale@.service DESTINATION lib/systemd/system
        COMPONENT system)
# Absolute, like the web page's resource path: a configuration file belongs in /etc
# whatever the prefix.
install(FILES ${SONIVALE_PACKAGING_DIR}/sonivale.default DESTINATION /etc/default
        RENAME sonivale COMPONENT system)

# Debian's documentation files: the copyright notice and the changelog, compressed
# the way dpkg wants it (gzip -9, no name or time stamp inside).
set(changelog_gz ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
configure_file(${SONIVALE_PACKAGING_DIR}/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${changelog_gz}
  COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/packaging/changelog > ${changelog_gz}
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog
  COMMENT "Debian changelog"
  VERBATIM)
# The machine-readable copyright file, written from the training-data manifest so
# that each soundpack's licences cannot drift from the recordings it was trained on.
set(SONIVALE_COPYRIGHT ${CMAKE_BINARY_DIR}/packaging/copyright)
find_program(SONIVALE_PACKAGING_PYTHON3 NAMES python3 REQUIRED)
add_custom_command(OUTPUT ${SONIVALE_COPYRIGHT}
  COMMAND ${SONIVALE_PACKAGING_PYTHON3} ${SONIVALE_PACKAGING_DIR}/make_copyright.py
          ${PROJECT_SOURCE_DIR}/data/manifest.csv ${SONIVALE_COPYRIGHT}
  DEPENDS ${SONIVALE_PACKAGING_DIR}/make_copyright.py ${PROJECT_SOURCE_DIR}/data/manifest.csv
  COMMENT "Debian copyright file"
  VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${changelog_gz} ${SONIVALE_COPYRIGHT})
install(FILES ${SONIVALE_COPYRIGHT} ${changelog_gz} ${PROJECT_SOURCE_DIR}/README.md
              ${PROJECT_SOURCE_DIR}/docs/credits.md
        DESTINATION share/doc/sonivale COMPONENT system)

# Files under /etc are the administrator's once installed: dpkg keeps their edits.
file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles "/etc/default/sonivale\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sonivale)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${SONIVALE_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "sound-event detection for network cameras")
# The extended description, in lines of at most 80 characters as dpkg shows them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Programs that listen to a microphone and raise a camera event when they hear a"
  "gunshot, breaking glass, a car alarm or aggressive voices, with an integer-only"
  "sound-recognition engine for cameras without a floating-point unit."
  "The package holds the five programs (sonivaleGunshot, sonivaleGlassBreak,"
  "sonivaleCarAlarm, sonivaleAggression, sonivaleDemo), their production and test"
  "soundpacks, the live audio-level web page, the zutool inspection tool and the"
  "systemd unit template sonivale@.service, which runs one program as a service"
  "with its home in /var/lib/sonivale/PROGRAM.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${SONIVALE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The armel package (the cross tree) is named for Debian's architecture, its programs
# are stripped by the target's strip (CMAKE_STRIP), and dpkg-shlibdeps takes the armel
# libraries from the root scripts/setup.sh unpacked them into, and which armel package
# holds each of them, with its shlibs and symbols, from that root's package index.
if(CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armel)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
      ${SONIVALE_ARMEL_ROOT}/lib/${SONIVALE_ARMEL_TRIPLET}
      ${SONIVALE_ARMEL_ROOT}/usr/lib/${SONIVALE_ARMEL_TRIPLET})
  # Read by cpack itself, whoever runs it: the environment of dpkg-shlibdeps.
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/packaging/cpack_armel.cmake)
  file(WRITE ${CPACK_PROJECT_CONFIG_FILE}
    "set(ENV{DEB_HOST_ARCH} armel)\n"
    "set(ENV{DPKG_ADMINDIR} \"${SONIVALE_ARMEL_ROOT}/var/lib/dpkg\")\n")
endif()
# arecord is the services' default audio source.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS alsa-utils)
# Maintainer scripts: systemd reloads the unit, running services restart on upgrade and
# stop on removal; purge removes the homes and logs.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/conffiles
    ${SONIVALE_PACKAGING_DIR}/postinst ${SONIVALE_PACKAGING_DIR}/prerm ${SONIVALE_PACKAGING_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
include(CPack)

# Packaging builds what it installs, not the whole tree (tests and benchmarks):
# cpack's pre-install step would otherwise build `all` first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
get_property(packaged_soundpacks GLOBAL PROPERTY SONIVALE_SOUNDPACKS)
set(packaged_targets zutool package_changelog)
get_property(app_targets DIRECTORY ${PROJECT_SOURCE_DIR}/app PROPERTY BUILDSYSTEM_TARGETS)
foreach(target ${app_targets})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    list(APPEND packaged_targets ${target})
  endif()
endforeach()
foreach(spk ${packaged_soundpacks})
  get_filename_component(stem ${spk} NAME_WE)
  list(APPEND packaged_targets soundpack_${stem})
endforeach()
add_custom_target(deb
  COMMAND ${CMAKE_CPACK_COMMAND} -G DEB --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  COMMENT "Debian package"
  VERBATIM)
add_dependencies(deb ${packaged_targets})

add_subdirectory(${PROJECT_SOURCE_DIR}/tests/package ${CMAKE_BINARY_DIR}/tests/package)

# Release builds take Debian's hardening flags from dpkg-buildflags (dpkg-dev),
# the way Debian builds its own packages with DEB_BUILD_MAINT_OPTIONS set to
# hardening=+all: _FORTIFY_SOURCE=2, the strong stack protector, format-string
# errors, and -z relro -z now (PIE is already the compiler's default there).
# The build type's own optimisation stays: the -g and -O2 that dpkg-buildflags
# would add are stripped. dpkg before 1.22 (Debian 12) has no stackclash
# feature; there -fstack-clash-protection is appended the way a package adds a
# flag of its own, through DEB_CXXFLAGS_MAINT_APPEND (a newer dpkg gives it
# itself). Control-flow protection (dpkg 1.22's branch feature) is left to
# dpkg: Debian 13's gives -fcf-protection, Debian 12's nothing; on both the C
# library's start files carry no CET marks, so no program linked there is
# marked as protected, whatever it is compiled with.
# -DLANPASS_HARDEN=OFF builds without them (to compare, or where there is no dpkg).
# The Debian package does not come through here: debhelper configures with
# the build type None and passes dpkg-buildflags' own flags (-g -O2 and the
# same hardening, see debian/rules), so that DEB_BUILD_OPTIONS (noopt,
# nostrip, ...) take effect and the debugging symbols go to lanpass-dbgsym.
option(LANPASS_HARDEN "Release builds: Debian's hardening flags from dpkg-buildflags" ON)

if(LANPASS_HARDEN AND CMAKE_BUILD_TYPE STREQUAL "Release")
  find_program(DPKG_BUILDFLAGS dpkg-buildflags)
  if(NOT DPKG_BUILDFLAGS)
    message(FATAL_ERROR "dpkg-buildflags not found: install dpkg-dev (scripts/setup does), "
                        "or configure with -DLANPASS_HARDEN=OFF")
  endif()
  set(buildflags_env DEB_BUILD_MAINT_OPTIONS=hardening=+all "DEB_CXXFLAGS_MAINT_STRIP=-g -O2")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env ${buildflags_env} ${DPKG_BUILDFLAGS} --query-features hardening
    OUTPUT_VARIABLE hardening_features COMMAND_ERROR_IS_FATAL ANY)
  if(NOT hardening_features MATCHES "Feature: stackclash\n")
    list(APPEND buildflags_env DEB_CXXFLAGS_MAINT_APPEND=-fstack-clash-protection)
  endif()
  # Run from the source folder: its -ffile-prefix-map then writes source paths
  # into the binary relative to it.
  foreach(flags CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env ${buildflags_env} ${DPKG_BUILDFLAGS} --get ${flags}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(DEBIAN_${flags} UNIX_COMMAND "${value}")
  endforeach()
  add_compile_options(${DEBIAN_CPPFLAGS} ${DEBIAN_CXXFLAGS})
  add_link_options(${DEBIAN_LDFLAGS})
  list(JOIN DEBIAN_CPPFLAGS " " cppflags)
  list(JOIN DEBIAN_CXXFLAGS " " cxxflags)
  list(JOIN DEBIAN_LDFLAGS " " ldflags)
  message(STATUS "Hardening flags from dpkg-buildflags: ${cppflags} ${cxxflags} ${ldflags}")
endif()

# Packages of whatever the build installs: a .deb on Linux, a .zip of the Windows build.
# Reproducible with SOURCE_DATE_EPOCH set (scripts/package sets it from the last commit).
set(CPACK_PACKAGE_NAME kalmora)
set(CPACK_PACKAGE_VENDOR "Kalmora")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "puts settings back into a known state, as a script lists")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# A placeholder address (the reserved .invalid domain) until the project names one.
set(KALMORA_PACKAGE_CONTACT "Kalmora developers <kalmora@kalmora.invalid>" CACHE STRING "The packages' maintainer")
set(CPACK_PACKAGE_CONTACT "${KALMORA_PACKAGE_CONTACT}")
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME Kalmora-${PROJECT_VERSION}-win32)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_KALMORA_STRIP "${CMAKE_STRIP}")
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/StripLikeDebian.cmake)
  # The summary above is the synopsis line.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "Kalmora carries out a script file, Kalmora.ini, found in its current
directory: it deletes the files, removes the registry key trees, copies
the files and erases the INI file sections that the script lists, in
that order. On Linux the registry is a store of Kalmora's own
(SQLite). Opening a Kalmora.ini from the desktop starts Kalmora in the
script's folder. The window is in German.")
endif()

include(CPack)

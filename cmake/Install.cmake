# The documentation folder is named after the package, as Debian has it.
set(CMAKE_INSTALL_DOCDIR share/doc/kalmora CACHE PATH "Documentation (DATAROOTDIR/doc/kalmora)")
include(GNUInstallDirs)

# Compresses SOURCE into OUTPUT as part of the default build, without a name or time stamp in the
# header, so that two builds give the same bytes.
function(kalmora_gzip source output target)
  add_custom_command(OUTPUT ${output} COMMAND gzip -9 -n -c ${source} > ${output} DEPENDS ${source})
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()

# Installs a man page from the current source directory, compressed, into its section's folder. A page
# named PAGE.in is configured first (@PROJECT_VERSION@, @KALMORA_RELEASE_DATE@).
function(kalmora_install_man_page source)
  set(page ${source})
  set(input ${CMAKE_CURRENT_SOURCE_DIR}/${source})
  if(source MATCHES "\\.in$")
    string(REGEX REPLACE "\\.in$" "" page ${source})
    set(input ${CMAKE_CURRENT_BINARY_DIR}/${page})
    configure_file(${source} ${input} @ONLY)
  endif()
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${page}.gz)
  kalmora_gzip(${input} ${output} kalmora_man_${page})
  install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()

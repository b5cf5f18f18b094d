# The documentation folder is named after the package, as Debian has it.
set(CMAKE_INSTALL_DOCDIR share/doc/kalmora CACHE PATH "Documentation (DATAROOTDIR/doc/kalmora)")
include(GNUInstallDirs)

# Installs SOURCE compressed as NAME into DESTINATION, without a name or time stamp in the header so
# that two builds give the same bytes. Compressed while installing: an install after a build of the
# program alone finds it.
function(kalmora_install_gzipped source name destination)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${name})
  install(CODE "execute_process(COMMAND gzip -9 -n -c \"${source}\" OUTPUT_FILE \"${output}\"
                                COMMAND_ERROR_IS_FATAL ANY)")
  install(FILES ${output} DESTINATION ${destination})
endfunction()

# Installs a man page from the current source directory, compressed, into its section's folder. A page
# named PAGE.in is configured first (@PROJECT_VERSION@, @KALMORA_RELEASE_DATE@).
function(kalmora_install_man_page source)
  set(input ${CMAKE_CURRENT_SOURCE_DIR}/${source})
  # Named by the page alone: a page in a subfolder must not land where a target of that name is built.
  get_filename_component(page ${source} NAME)
  if(page MATCHES "\\.in$")
    string(REGEX REPLACE "\\.in$" "" page ${page})
    set(input ${CMAKE_CURRENT_BINARY_DIR}/${page})
    configure_file(${source} ${input} @ONLY)
  endif()
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
  kalmora_install_gzipped(${input} ${page}.gz ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()

# Writes TEXT to OUTPUT with CRLF line ends, rewriting the file only when its bytes change.
function(kalmora_write_crlf text output)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${output}.new "${text}")
  file(COPY_FILE ${output}.new ${output} ONLY_IF_DIFFERENT)
endfunction()

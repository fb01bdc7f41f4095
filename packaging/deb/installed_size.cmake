# Run by cpack after it made the Debian packages (CPACK_POST_BUILD_SCRIPTS): sets each one's
# Installed-Size to its own files, counted as dpkg-gencontrol counts them (a file or link its
# size in KiB rounded up, a folder 1). CPack's own figure adds a folder's block size and
# follows links, into the package's own files or into this machine.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(tree "${deb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb -R "${deb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  execute_process(
    COMMAND sh -c "cd \"$1\" && find . -path ./DEBIAN -prune -o ! -path . -printf '%y %s\\n' |
                   awk '{ n += ($1 == \"f\" || $1 == \"l\") ? int(($2 + 1023) / 1024) : 1 } END { print n + 0 }'"
            sh "${tree}"
    OUTPUT_VARIABLE size OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  file(READ "${tree}/DEBIAN/control" control)
  string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${size}\n" control
         "${control}")
  file(WRITE "${tree}/DEBIAN/control" "${control}")
  # dpkg-deb clamps every time to SOURCE_DATE_EPOCH, so the package stays reproducible.
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b "${tree}" "${deb}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()

# Run by cpack once it has made the package (CPACK_POST_BUILD_SCRIPTS). CPack
# gives a package holding a shared object anywhere below /usr/lib a postinst
# and a postrm that run ldconfig; the program's modules in /usr/lib/melvra are
# opened by their path, never through the loader's cache, so the package is
# made again without the two scripts and has none at all.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  set(tree ${package}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb --raw-extract ${package} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE ${tree}/DEBIAN/postinst ${tree}/DEBIAN/postrm)
  execute_process(COMMAND dpkg-deb --root-owner-group --build ${tree} ${package} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()

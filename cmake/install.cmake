# Installing and packaging: `cmake --install` puts tunnel, its manual page
# and its bash, zsh and fish completions under the prefix (component
# "tunnel"), and tunneld with its manual page apart (component "tunneld");
# CPack turns the two components into two Debian packages
# (scripts/package.sh). `cmake --install --strip` strips the executables as
# the packages do.

include(GNUInstallDirs)

option(TUNNEL_DEBIAN_DOCS "Install the copyright file and changelog a Debian package carries" OFF)
set(TUNNEL_PACKAGE_MAINTAINER "The tunnel developers <tunnel@example.net>" CACHE STRING
    "Maintainer field of the Debian packages")

# Every installed directory is 0755 whatever the umask of the build.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Manual pages: written by hand in man/, compressed at build time (gzip -n
# leaves out the time stamp, so the same page gives the same bytes).
set(tunnel_docs_dir ${CMAKE_BINARY_DIR}/docs)
set(tunnel_doc_outputs)
foreach(page tunnel.1 tunneld.8)
  set(out ${tunnel_docs_dir}/${page}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/man/${page} ${tunnel_docs_dir}/${page}
    COMMAND gzip -9nf ${tunnel_docs_dir}/${page}
    DEPENDS ${CMAKE_SOURCE_DIR}/man/${page}
    COMMENT "Compressing the manual page ${page}")
  list(APPEND tunnel_doc_outputs ${out})
endforeach()

if(TUNNEL_DEBIAN_DOCS)
  # changelog.Debian of each package: one entry for this build, dated by
  # SOURCE_DATE_EPOCH when set (scripts/package.sh sets the commit's time).
  if(TUNNEL_BUILD_VERSION)
    set(tunnel_package_version ${TUNNEL_BUILD_VERSION})
  else()
    set(tunnel_package_version ${PROJECT_VERSION})
  endif()
  string(TIMESTAMP tunnel_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  string(SUBSTRING "${TUNNEL_VCS_REVISION}" 0 12 tunnel_short_revision)
  foreach(pkg tunnel tunneld)
    file(WRITE ${tunnel_docs_dir}/${pkg}/changelog.Debian
      "${pkg} (${tunnel_package_version}-1) unstable; urgency=medium\n\n"
      "  * Built from revision ${tunnel_short_revision}.\n\n"
      " -- ${TUNNEL_PACKAGE_MAINTAINER}  ${tunnel_changelog_date}\n")
    set(out ${tunnel_docs_dir}/${pkg}/changelog.Debian.gz)
    add_custom_command(OUTPUT ${out}
      COMMAND gzip -9nkf ${tunnel_docs_dir}/${pkg}/changelog.Debian
      DEPENDS ${tunnel_docs_dir}/${pkg}/changelog.Debian
      COMMENT "Compressing the changelog of ${pkg}")
    list(APPEND tunnel_doc_outputs ${out})
  endforeach()
endif()
add_custom_target(docs ALL DEPENDS ${tunnel_doc_outputs})

install(TARGETS tunnel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tunnel)
install(FILES ${tunnel_docs_dir}/tunnel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tunnel)
install(FILES ${CMAKE_SOURCE_DIR}/completions/tunnel.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME tunnel COMPONENT tunnel)
# zsh reads the distribution's completions from vendor-completions and local
# ones from site-functions (both on Debian's fpath); fish reads
# vendor_completions.d under each directory of XDG_DATA_DIRS (/usr/share
# when that is not set).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(tunnel_zsh_dir ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
else()
  set(tunnel_zsh_dir ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/completions/tunnel.zsh
  DESTINATION ${tunnel_zsh_dir} RENAME _tunnel COMPONENT tunnel)
install(FILES ${CMAKE_SOURCE_DIR}/completions/tunnel.fish
  DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d COMPONENT tunnel)

if(TARGET tunneld)
  install(TARGETS tunneld RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT tunneld)
  install(FILES ${tunnel_docs_dir}/tunneld.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT tunneld)
endif()

if(TUNNEL_DEBIAN_DOCS)
  foreach(pkg tunnel tunneld)
    install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${tunnel_docs_dir}/${pkg}/changelog.Debian.gz
      DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${pkg} COMPONENT ${pkg})
  endforeach()
endif()

# ---- Debian packages ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tunnel)
set(CPACK_PACKAGE_VENDOR "The tunnel developers")
if(TUNNEL_BUILD_VERSION)
  set(CPACK_PACKAGE_VERSION ${TUNNEL_BUILD_VERSION})
endif()
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tunnel tunneld)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TUNNEL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Cross-compiled (cmake/cross/): the target's architecture, not this machine's.
if(TUNNEL_CROSS_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TUNNEL_CROSS_DEB_ARCH})
endif()
# Depends: from the shared libraries the binaries link, by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# tunnel loads libcurl.so.4 at run time (dashboard, status, doctor), which
# dpkg-shlibdeps cannot see; the version is the one it found when libcurl was
# linked.
set(CPACK_DEBIAN_TUNNEL_PACKAGE_DEPENDS "libcurl4 (>= 7.80.0)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_TUNNEL_PACKAGE_NAME tunnel)
set(CPACK_DEBIAN_TUNNELD_PACKAGE_NAME tunneld)
string(CONCAT CPACK_COMPONENT_TUNNEL_DESCRIPTION
  "client of the glimmerwharf reverse-tunnel service\n"
  "Makes services on this machine reachable from the internet, also from behind\n"
  "NAT or a firewall: one outbound TLS connection to the service's tunnel server\n"
  "carries every public connection to a local HTTP app or TCP service, such as\n"
  "the local SSH daemon. Quick tunnels from the command line, several tunnels\n"
  "from a YAML file, persistent tunnels as systemd services, and diagnostics.")
string(CONCAT CPACK_COMPONENT_TUNNELD_DESCRIPTION
  "development server for the tunnel client\n"
  "A tunnel server for one machine, for developing, testing and demonstrating\n"
  "the tunnel client: token or shared-secret authentication over TLS, public\n"
  "TCP listeners, an HTTP listener that routes by host name, the identity API,\n"
  "and faults on request. Not the production service.")
include(CPack)

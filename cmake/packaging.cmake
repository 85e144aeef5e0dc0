# Install rules and the Debian package (cpack -G DEB, or the `package` target).
#
# Layout under the install prefix (/usr in the package):
#   bin/quillmere                           the server
#   lib/quillmere/quillmere-start           prepares the state directory, then execs the server
#   lib/systemd/system/quillmere.service    the systemd unit (state in /var/lib/quillmere)
#   share/quillmere/schema.sql              the schema that init_db runs
#   share/quillmere/schema-postgres.sql     the same on PostgreSQL (DATABASE_URL)
#   share/quillmere/config.ini.example      every setting, explained
#   share/doc/quillmere/                    README.md, openapi.yaml, copyright, changelog.gz
#   share/man/man8/quillmere.8.gz           the manual page

set(QUILLMERE_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(QUILLMERE_PACKAGE_CONTACT "Quillmere developers <quillmere@example.org>"
    CACHE STRING "Maintainer named in the Debian package")

# Directories made by the install are world-readable whatever the builder's umask is.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS quillmere RUNTIME DESTINATION bin)
# A stripped install drops the compilers' notes too (the .comment section), as Debian's own
# helpers strip a packaged program.
if(CMAKE_OBJCOPY)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/quillmere\"
                      COMMAND_ERROR_IS_FATAL ANY)
    endif()")
endif()
install(PROGRAMS ${QUILLMERE_PACKAGING_DIR}/quillmere-start DESTINATION lib/quillmere)
install(FILES ${CMAKE_SOURCE_DIR}/schema.sql ${CMAKE_SOURCE_DIR}/schema-postgres.sql
        ${QUILLMERE_PACKAGING_DIR}/config.ini.example DESTINATION share/quillmere)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/openapi.yaml
        ${QUILLMERE_PACKAGING_DIR}/copyright DESTINATION share/doc/quillmere)

# The changelog and the manual page go in compressed as Debian keeps them: gzip -9 without
# a name or time stamp, so the same sources always give the same bytes.
find_program(QUILLMERE_GZIP gzip REQUIRED)
set(QUILLMERE_PACKAGING_BUILD_DIR ${CMAKE_BINARY_DIR}/packaging)
configure_file(${QUILLMERE_PACKAGING_DIR}/quillmere.8.in ${QUILLMERE_PACKAGING_BUILD_DIR}/quillmere.8
               @ONLY)
set(QUILLMERE_COMPRESSED_DOCS "")
foreach(source IN ITEMS ${QUILLMERE_PACKAGING_DIR}/changelog ${QUILLMERE_PACKAGING_BUILD_DIR}/quillmere.8)
  get_filename_component(name ${source} NAME)
  set(compressed ${QUILLMERE_PACKAGING_BUILD_DIR}/gz/${name}.gz)
  add_custom_command(
    OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${QUILLMERE_PACKAGING_BUILD_DIR}/gz/${name}
    COMMAND ${QUILLMERE_GZIP} -9nf ${QUILLMERE_PACKAGING_BUILD_DIR}/gz/${name}
    DEPENDS ${source}
    COMMENT "Compressing ${name}"
    VERBATIM)
  list(APPEND QUILLMERE_COMPRESSED_DOCS ${compressed})
endforeach()
add_custom_target(quillmere_docs ALL DEPENDS ${QUILLMERE_COMPRESSED_DOCS})
install(FILES ${QUILLMERE_PACKAGING_BUILD_DIR}/gz/changelog.gz DESTINATION share/doc/quillmere)
install(FILES ${QUILLMERE_PACKAGING_BUILD_DIR}/gz/quillmere.8.gz DESTINATION share/man/man8)

# The unit names the start helper by its installed path, which is known only at install
# time (cmake --install --prefix ..., or /usr inside the package), so it is written then.
install(CODE "set(QUILLMERE_UNIT_TEMPLATE \"${QUILLMERE_PACKAGING_DIR}/quillmere.service.in\")")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_unit.cmake)

set(CPACK_PACKAGE_NAME quillmere)
set(CPACK_PACKAGE_VENDOR "Quillmere")
set(CPACK_PACKAGE_CONTACT "${QUILLMERE_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "notes service with a JSON API over HTTP")
# Each line of the extended description stays well within lintian's 80 columns.
set(CPACK_PACKAGE_DESCRIPTION
    "Quillmere keeps people's notes under a storage quota per account and\n"
    "serves them as a JSON API and a web page over plain HTTP, from SQLite\n"
    "or PostgreSQL. The package runs it as a sandboxed systemd service.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# Install scripts see the real prefix (/usr) and write below DESTDIR, which the unit needs.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # quillmere_VERSION_ARCH.deb
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# sqlite3 takes online backups of the running server's database.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "sqlite3")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${QUILLMERE_PACKAGING_DIR}/postinst ${QUILLMERE_PACKAGING_DIR}/prerm
    ${QUILLMERE_PACKAGING_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/" "/build-[^/]*/" "/var/" "/node_modules/")

include(CPack)

# Install step: writes the systemd unit with the paths of this install. Run by
# `cmake --install` and by cpack, with QUILLMERE_UNIT_TEMPLATE set by packaging.cmake.
set(QUILLMERE_LIBEXEC_DIR "${CMAKE_INSTALL_PREFIX}/lib/quillmere")
set(QUILLMERE_DOC_DIR "${CMAKE_INSTALL_PREFIX}/share/doc/quillmere")
set(unit "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system/quillmere.service")
message(STATUS "Installing: ${unit}")
configure_file("${QUILLMERE_UNIT_TEMPLATE}" "${unit}" @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit}")

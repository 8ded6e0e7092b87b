# What `cmake --install` puts where (the GNU install directories), and the
# Debian package CPack builds from the same rules. The desktop program's own
# files are installed by src/app/CMakeLists.txt.
include(GNUInstallDirs)

# The documentation folder takes the package's name (GNUInstallDirs would
# take the project's, "Vellumix").
set(VELLUMIX_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/vellumix)
set(VELLUMIX_MAINTAINER "The Vellumix authors <vellumix@users.noreply.invalid>")

install(TARGETS vellumix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages and the changelog are installed compressed (gzip -9n: no name
# or time in the header, so the same sources give the same bytes), as
# Debian's policy asks; man and less read them as they are.
find_program(GZIP_EXECUTABLE gzip REQUIRED)
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
set(VELLUMIX_COMPRESSED)
function(vellumix_compress source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${GZIP_EXECUTABLE} -9 -n -c ${source} > ${output}
    DEPENDS ${source}
    VERBATIM)
  set(VELLUMIX_COMPRESSED ${VELLUMIX_COMPRESSED} ${output} PARENT_SCOPE)
endfunction()
vellumix_compress(${CMAKE_SOURCE_DIR}/docs/vellumix.1 ${CMAKE_BINARY_DIR}/packaging/vellumix.1.gz)
vellumix_compress(${CMAKE_BINARY_DIR}/packaging/changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/packaging/vellumix.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
if(TARGET vellumix-gui)
  vellumix_compress(${CMAKE_SOURCE_DIR}/docs/vellumix-gui.1 ${CMAKE_BINARY_DIR}/packaging/vellumix-gui.1.gz)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/vellumix-gui.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
add_custom_target(vellumix_compressed_docs ALL DEPENDS ${VELLUMIX_COMPRESSED})

# Shell completion, where bash-completion and zsh look for a command's script.
install(FILES ${CMAKE_SOURCE_DIR}/completions/vellumix.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME vellumix)
install(FILES ${CMAKE_SOURCE_DIR}/completions/_vellumix DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)

install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${VELLUMIX_DOCDIR} RENAME copyright)
# What lintian is told about the package, and why (see the file).
install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
  RENAME vellumix)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${VELLUMIX_DOCDIR})

# The Debian package: `cpack -G DEB` in the build folder. Its dependencies
# are the shared libraries the programs link, as dpkg-shlibdeps finds them.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vellumix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the Vellumix authors")
set(CPACK_PACKAGE_CONTACT ${VELLUMIX_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert CD and DVD images to ISO, and ISO to CSO")
# The extended description, one line of the control file per line here. It
# names every format of the format table (format_lists_test.cpp checks it).
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Vellumix converts CD and DVD images of many formats into a plain ISO image"
  "beside the input: sector images (B5I, BIN, C2D, CDI, IMG, MDF, NRG, PDI"
  "and RAW), images described by a cue sheet (CUE), a TOC file (TOC), a"
  "CloneCD control file (CCD) or an MDS file (MDS), compressed images (CSO,"
  "ZSO, DAX, GI, UIF, DAA, GBI, DMG, CHD and ISZ) and ECM-packed images"
  "(ECM); ISO and TOAST images are taken as they are. On request it"
  "compresses the ISO into CSO, at a zlib or libdeflate level, or into ZSO."
  "Outputs are written to a temporary file and take their name only when"
  "complete, so nothing is lost on a full disk or a stop.")
if(TARGET vellumix-gui)
  string(APPEND CPACK_PACKAGE_DESCRIPTION "\n.\n"
    "The package holds the command line, vellumix, and the desktop program,\n"
    "vellumix-gui, a one-window FLTK program that also takes images dropped\n"
    "on it.")
endif()
set(CPACK_PACKAGE_FILE_NAME "vellumix_${PROJECT_VERSION}")
set(CPACK_STRIP_FILES ON)
set(CPACK_VELLUMIX_STRIP ${CMAKE_STRIP})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/strip_programs.cmake)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VELLUMIX_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# vellumix mount needs fusermount3 to mount as a user who is not root.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS fuse3)
include(CPack)

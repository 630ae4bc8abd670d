# What `cmake --install` puts under the prefix on Linux: pxc, its manual
# page, the shell completions and the documentation. The Debian package
# (scripts/make-deb) is this same tree installed under /usr.
include(GNUInstallDirs)

find_package(Python3 REQUIRED COMPONENTS Interpreter)

install(TARGETS pxc RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The page is written by hand; only the version comes from the build.
set(PIXCRATE_MAN_PAGE ${CMAKE_BINARY_DIR}/pxc.1)
configure_file(${PROJECT_SOURCE_DIR}/docs/pxc.1 ${PIXCRATE_MAN_PAGE} @ONLY)
install(FILES ${PIXCRATE_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(_pixcrate_completions ${PROJECT_SOURCE_DIR}/resources/completions)
install(FILES ${_pixcrate_completions}/pxc.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME pxc)
install(FILES ${_pixcrate_completions}/_pxc
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${_pixcrate_completions}/pxc.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

# The licence texts: pixcrate's own, and those of the libraries compiled
# into pxc (the header-only ones, and ISA-L, linked statically from the
# archive scripts/setup builds), copied from the copyright files of their
# Debian packages. libpng and zlib are shared libraries with packages of
# their own.
set(PIXCRATE_CLI11_COPYRIGHT /usr/share/doc/libcli11-dev/copyright CACHE FILEPATH
  "CLI11's copyright file (Debian's libcli11-dev)")
set(PIXCRATE_JSON_COPYRIGHT /usr/share/doc/nlohmann-json3-dev/copyright CACHE FILEPATH
  "nlohmann's JSON copyright file (Debian's nlohmann-json3-dev)")
set(PIXCRATE_ISAL_COPYRIGHT /usr/share/doc/libisal-dev/copyright CACHE FILEPATH
  "ISA-L's copyright file (Debian's libisal-dev, from the source package pxc's copy is built from)")
foreach(copyright PIXCRATE_CLI11_COPYRIGHT PIXCRATE_JSON_COPYRIGHT PIXCRATE_ISAL_COPYRIGHT)
  if(NOT EXISTS "${${copyright}}")
    message(FATAL_ERROR "${copyright} (${${copyright}}) is missing: run scripts/setup")
  endif()
endforeach()
set(PIXCRATE_COPYRIGHT ${CMAKE_BINARY_DIR}/copyright)
set(_pixcrate_copyright_template ${PROJECT_SOURCE_DIR}/resources/debian/copyright.in)
add_custom_command(OUTPUT ${PIXCRATE_COPYRIGHT}
  COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/scripts/make-copyright
    ${PIXCRATE_COPYRIGHT} ${_pixcrate_copyright_template}
    CLI=${PIXCRATE_CLI11_COPYRIGHT} nlohmann=${PIXCRATE_JSON_COPYRIGHT}
    "isa-l=${PIXCRATE_ISAL_COPYRIGHT}=compiled into pxc from the Debian source package libisal, with the patch in scripts/patches/ of the pixcrate sources"
  DEPENDS ${PROJECT_SOURCE_DIR}/scripts/make-copyright ${_pixcrate_copyright_template}
    ${PIXCRATE_CLI11_COPYRIGHT} ${PIXCRATE_JSON_COPYRIGHT} ${PIXCRATE_ISAL_COPYRIGHT}
  COMMENT "Writing the copyright file")
add_custom_target(pixcrate_copyright ALL DEPENDS ${PIXCRATE_COPYRIGHT})

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/manual.md
              ${PROJECT_SOURCE_DIR}/docs/format.md ${PIXCRATE_COPYRIGHT}
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

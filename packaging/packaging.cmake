# SPDX-License-Identifier: MIT
# The install rules and the Debian packages, included from the top folder so
# that cpack finds its configuration in the build folder itself.
# What a user installs, in four parts that are also the four Debian
# packages: the shared library (runtime), what a program built against it
# needs (development), the converter (program) and the Python module
# (python). Each part carries the licence and NEWS.md in the forms Debian
# wants them: a machine-readable copyright file, and a changelog; both
# compressed files with no name or time stamp in them, so that a build is
# repeatable.
set(maintainer "xpstories maintainers <maintainers@xpstories.invalid>")
# Libraries go where Debian keeps those of the machine's architecture,
# under any prefix, so that pkg-config also finds the one that fits when
# building for another architecture.
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CMAKE_INSTALL_LIBDIR)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries")
endif()
include(GNUInstallDirs)
set(runtime_package libxpstories${xpstories_soversion})
set(development_package libxpstories-dev)
set(program_package xpstories)
set(python_package python3-xpstories)
install(TARGETS libxpstories LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_SKIP)
install(TARGETS libxpstories LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development NAMELINK_ONLY)
install(TARGETS libxpstories_static ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES include/xpstories.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(TARGETS xpstories RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
# The compiler's name and version in the .comment section serve no one.
foreach(shipped ${CMAKE_INSTALL_BINDIR}/xpstories ${CMAKE_INSTALL_LIBDIR}/libxpstories.so.${PROJECT_VERSION}
    ${CMAKE_INSTALL_LIBDIR}/libxpstories.a)
  if(shipped MATCHES "^${CMAKE_INSTALL_BINDIR}/")
    set(component program)
  elseif(shipped MATCHES "[.]a$")
    set(component development)
  else()
    set(component runtime)
  endif()
  install(CODE "execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${shipped}\")" COMPONENT ${component})
endforeach()
# The pkg-config file finds the prefix from where it lies, so that the same
# file serves a package under /usr and an install under /usr/local.
file(RELATIVE_PATH pc_to_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/xpstories.pc.in xpstories.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/xpstories.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/python/xpstories/__init__.py ${PROJECT_SOURCE_DIR}/python/xpstories/py.typed DESTINATION lib/python3/dist-packages/xpstories COMPONENT python)

configure_file(${PROJECT_SOURCE_DIR}/man/xpstories.1 xpstories.1 @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/man/xpstories.3 xpstories.3 @ONLY)
set(package_outputs)
foreach(page xpstories.1 xpstories.3)
  add_custom_command(OUTPUT ${page}.gz
    COMMAND sh -c "gzip -9 -n -c \"$1\" > \"$2\"" sh ${page} ${page}.gz
    DEPENDS ${PROJECT_BINARY_DIR}/${page} VERBATIM)
  list(APPEND package_outputs ${page}.gz)
endforeach()
install(FILES ${PROJECT_BINARY_DIR}/xpstories.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
if(XPSTORIES_STATIC_PIE_LINKS)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/xpstories.lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
    RENAME xpstories COMPONENT program)
endif()
install(FILES ${PROJECT_BINARY_DIR}/xpstories.3.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
add_custom_command(OUTPUT copyright
  COMMAND sh ${PROJECT_SOURCE_DIR}/packaging/debian_copyright.sh ${PROJECT_SOURCE_DIR}/LICENSE copyright
    ${PROJECT_NAME}
  DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/packaging/debian_copyright.sh VERBATIM)
list(APPEND package_outputs copyright)
foreach(component runtime development program python)
  set(package ${${component}_package})
  add_custom_command(OUTPUT changelog-${package}/changelog.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory changelog-${package}
    COMMAND sh ${PROJECT_SOURCE_DIR}/packaging/debian_changelog.sh ${PROJECT_SOURCE_DIR}/NEWS.md
      changelog-${package}/changelog.gz ${package} ${PROJECT_VERSION} ${maintainer}
    DEPENDS ${PROJECT_SOURCE_DIR}/NEWS.md ${PROJECT_SOURCE_DIR}/packaging/debian_changelog.sh VERBATIM)
  list(APPEND package_outputs changelog-${package}/changelog.gz)
  install(FILES ${PROJECT_BINARY_DIR}/copyright ${PROJECT_BINARY_DIR}/changelog-${package}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()
add_custom_target(package_files ALL DEPENDS ${package_outputs})

# The runtime package's control files: its symbols, and the trigger that
# has the loader's cache rebuilt when it comes and goes.
configure_file(${PROJECT_SOURCE_DIR}/packaging/libxpstories.symbols symbols COPYONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/libxpstories.shlibs shlibs COPYONLY)
file(WRITE ${PROJECT_BINARY_DIR}/triggers "activate-noawait ldconfig\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_CONTACT ${maintainer})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development program python)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(summary "the text stories of XPress block documents")
set(about "An XPress block document (version 3 or 4) is read as its 256-byte
blocks, the chains that link them and the story headers; every text story
is found by strict structural tests, and a damaged document still yields
the stories that remain whole. Pages, boxes, pictures and styles are not
converted.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${runtime_package})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# Its one dependency is written out: dpkg-shlibdeps would find it, but
# CPack then also writes maintainer scripts that call ldconfig, which the
# trigger does better. pthread_mutex_lock came into libc6 with 2.34.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6 (>= 2.34)")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${PROJECT_BINARY_DIR}/symbols ${PROJECT_BINARY_DIR}/shlibs ${PROJECT_BINARY_DIR}/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "library that finds ${summary}
${about}
.
This package holds the shared library, which writes a document's stories
as one HTML 3.2 page or hands them over one by one.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${development_package})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${runtime_package} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "development files of the library of ${summary}
${about}
.
This package holds the C header, the static library, the pkg-config file
and the manual page xpstories(3).")

set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME ${program_package})
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION text)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SHLIBDEPS ON)
set(CPACK_COMPONENT_PROGRAM_DESCRIPTION "write the text stories of an XPress block document as one HTML page
xpstories reads one page-layout document in the XPress block format,
version 3 or 4, finds every text story in it by strict structural tests,
and writes all of them as one HTML 3.2 page in UTF-8 to standard output.
A damaged document still yields the stories that remain whole.
.
Only the document's 256-byte blocks, the chains that link them and the
story headers are read; pages, boxes, pictures and styles are not
converted. The manual shows how to convert whole archives with GNU
parallel, on one machine or several.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${python_package})
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3, ${runtime_package} (>= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "Python module for ${summary}
${about}
.
This package holds the module xpstories, which converts a document given
by its path or its bytes to its page, or yields the text of its stories.")
include(CPack)


# The Debian package, todo-api_<version>_amd64.deb, made by `cpack -G DEB`
# (scripts/package). CPack rather than debhelper: the build is already CMake's,
# so the package comes from the same install rules in the same build folder,
# with no debian/ source tree, no dpkg-buildpackage writing into the folder
# above the checkout and no further build tools; what debhelper would add
# (dependencies from the shared libraries, stripping, md5sums, the
# maintainer scripts' systemd steps) is dpkg-shlibdeps through CPack, CPack's
# own options and the short scripts in deploy/debian/.
set(deb ${CMAKE_SOURCE_DIR}/deploy/debian)
set(deb_out ${CMAKE_BINARY_DIR}/debian)
file(MAKE_DIRECTORY ${deb_out})

# Made at build time by the target package_files (see scripts/package).
add_custom_command(OUTPUT ${deb_out}/logo.jpeg
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/sample-logo ${deb_out}/logo.jpeg
  DEPENDS ${CMAKE_SOURCE_DIR}/scripts/sample-logo)
add_custom_command(OUTPUT ${deb_out}/changelog.gz
  COMMAND gzip -9n -c ${deb}/changelog > ${deb_out}/changelog.gz
  DEPENDS ${deb}/changelog)
add_custom_command(OUTPUT ${deb_out}/todo-api.1.gz
  COMMAND gzip -9n -c ${deb}/todo-api.1 > ${deb_out}/todo-api.1.gz
  DEPENDS ${deb}/todo-api.1)
add_custom_target(package_files
  DEPENDS ${deb_out}/logo.jpeg ${deb_out}/changelog.gz ${deb_out}/todo-api.1.gz)
# The working directory's links to the settings: the service reads ./.env
# and ./config/config.json, and settings belong under /etc.
file(CREATE_LINK /etc/todo-api/todo-api.env ${deb_out}/dotenv SYMBOLIC)
file(CREATE_LINK /etc/todo-api ${deb_out}/config SYMBOLIC)

install(TARGETS todo-api RUNTIME DESTINATION bin)
install(FILES ${CMAKE_SOURCE_DIR}/deploy/todo-api.service DESTINATION /lib/systemd/system)
install(FILES ${deb}/todo-api.env DESTINATION /etc/todo-api)
# The template postinst fills with a secret made on the machine.
install(FILES ${deb}/config.json DESTINATION share/todo-api)
install(FILES ${deb}/copyright ${deb_out}/changelog.gz ${CMAKE_SOURCE_DIR}/README.md
              ${CMAKE_SOURCE_DIR}/docs/OPERATIONS.md ${CMAKE_SOURCE_DIR}/docs/DEPLOYMENT.md
        DESTINATION share/doc/todo-api)
# The API document and its rendered reference, which reads Redoc's script
# from beside it (copied into docs/ by scripts/setup) and so works offline.
install(FILES ${CMAKE_SOURCE_DIR}/api/openapi.yaml ${CMAKE_SOURCE_DIR}/docs/api.html
              ${CMAKE_SOURCE_DIR}/docs/redoc.standalone.js
        DESTINATION share/doc/todo-api/api)
# Rotation of the access log under /var/log/todo-api (the unit's LogsDirectory).
install(FILES ${deb}/todo-api.logrotate DESTINATION /etc/logrotate.d RENAME todo-api)
install(FILES ${deb_out}/todo-api.1.gz DESTINATION share/man/man1)
install(DIRECTORY DESTINATION /var/lib/todo-api/generated_files)
install(FILES ${deb_out}/logo.jpeg DESTINATION /var/lib/todo-api/uploads)
install(FILES ${deb_out}/dotenv DESTINATION /var/lib/todo-api RENAME .env)
install(FILES ${deb_out}/config DESTINATION /var/lib/todo-api)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME todo-api)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "todo-api developers <todo-api@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tasks and user accounts over JSON/HTTP")
# Lines of at most 80 columns, as Debian's control format wants them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "todo-api keeps tasks and user accounts in MariaDB and serves them as JSON"
  "over HTTP/1.1: callers register, log in for a signed access token and list,"
  "create, update and delete tasks and users with it. Posted tables are written"
  "on the server as XLSX workbooks or as PDF documents headed by a logo."
  "."
  "The package runs the service under systemd as its own system account, with"
  "its settings in /etc/todo-api and its working directory in /var/lib/todo-api;"
  "the token signing secret is generated at installation.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# postinst makes the account with adduser.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mariadb-server, logrotate")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${deb}/conffiles ${deb}/postinst ${deb}/prerm ${deb}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

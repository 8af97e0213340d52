# The per-user archive of the desktop program: `cmake --build <build> --target package` makes
# Tovimar-Desktop-<version>-linux-x64-<language>.tar.gz, holding one folder, tovimar-desktop/, with
# bin/tovimar-desktop, bin/tovimar-updater (which finishes an update once the program has quit),
# the desktop entry and the icons, and nothing beside that folder (the updater refuses an archive
# that holds anything else). The same layout is what `cmake --install <build> --prefix
# "${XDG_DATA_HOME:-$HOME/.local/share}"` puts in place, and what the program's updater replaces.
if(NOT TARGET tovimar-desktop OR NOT TARGET tovimar-updater)
    return()
endif()

set(TOVIMAR_PACKAGE_LANGUAGE "en-US" CACHE STRING
    "The language tag in the archive's name: en-US or zh-CN (the program itself holds both)")

install(TARGETS tovimar-desktop tovimar-updater RUNTIME DESTINATION tovimar-desktop/bin)
install(FILES ${PROJECT_SOURCE_DIR}/app/shell/tovimar-desktop.desktop
        DESTINATION tovimar-desktop/share/applications)
foreach(size 16 24 32 48 64 128 256)
    install(FILES ${PROJECT_SOURCE_DIR}/app/shell/icons/tovimar-desktop-${size}.png
            DESTINATION tovimar-desktop/share/icons/hicolor/${size}x${size}/apps
            RENAME tovimar-desktop.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/app/shell/icons/tovimar-desktop.svg
        DESTINATION tovimar-desktop/share/icons/hicolor/scalable/apps)

set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_NAME "Tovimar-Desktop")
set(CPACK_PACKAGE_VENDOR "Nurvik")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME
    "Tovimar-Desktop-${PROJECT_VERSION}-linux-x64-${TOVIMAR_PACKAGE_LANGUAGE}")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
include(CPack)

# What `cmake --install` puts where (layout in InstallLayout.cmake), and the Debian package
# `cpack -G DEB` makes of it.

install(TARGETS hygrowart hygrowart-reader hygrowart-cli hygrowart-proxy-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The data files the program looks up through resource_path.
install(FILES ${PROJECT_SOURCE_DIR}/assets/hygrowart_icon.png DESTINATION ${HYGROWART_INSTALL_RESOURCEDIR}/assets)
# The firewall script the settings dialog runs on Windows, shipped once the tree has it.
set(HYGROWART_FIREWALL_SCRIPT ${PROJECT_SOURCE_DIR}/tools/configure_govee_firewall.ps1)
if(EXISTS ${HYGROWART_FIREWALL_SCRIPT})
    install(FILES ${HYGROWART_FIREWALL_SCRIPT} DESTINATION ${HYGROWART_INSTALL_RESOURCEDIR}/tools)
endif()
if(HYGROWART_HYPHENATION_PATTERNS)
    install(FILES ${HYGROWART_HYPHENATION_PATTERNS} DESTINATION ${HYGROWART_INSTALL_RESOURCEDIR}/hyphen
        RENAME hyph_de_DE.dic)
endif()

if(NOT WIN32)
    # The desktop's menu entry and the icon theme's sizes.
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/hygrowart.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    foreach(size IN ITEMS 16 24 32 48 64 128)
        install(FILES ${PROJECT_SOURCE_DIR}/assets/icons/hygrowart-${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME hygrowart.png)
    endforeach()
    install(FILES ${PROJECT_SOURCE_DIR}/assets/hygrowart_icon.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps RENAME hygrowart.png)
    # The systemd user unit of the collector without a window (`hygrowart --headless`).
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/hygrowart-headless.service DESTINATION lib/systemd/user)
endif()

set(CPACK_PACKAGE_NAME hygrowart)
set(CPACK_PACKAGE_VENDOR "Brackwald Software")
set(CPACK_PACKAGE_CONTACT "Brackwald Software")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Govee-H5075-Thermo-Hygrometer lokal aufzeichnen")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Hygrowart empfängt die Messwerte von Govee-H5075-Thermo-Hygrometern über Bluetooth oder einen "
    "ESPHome-Proxy, speichert sie lokal ohne Cloud und zeigt sie als Tabelle und Diagramme. Dazu "
    "gehören die Konsolenprogramme hygrowart-reader, hygrowart-cli und hygrowart-proxy-sim.")
# All four parts: CPack's default keeps only three.
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The shared libraries' packages as dpkg-shlibdeps finds them, plus what is loaded or read at
# run time: the German hyphenation patterns; BlueZ for the radio, which a proxy can replace.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "hyphen-de, qt6-translations-l10n")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bluez")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-keyring")
include(CPack)

# Where `cmake --install` puts the programs and the files they ship with. Included before the
# sources, which compile the layout into the program's lookup of its files (resource_path).
include(GNUInstallDirs)

# The shipped data files (icon, firewall script, bundled hyphenation patterns): beside the
# executables in a Windows program folder, share/hygrowart elsewhere.
if(WIN32)
    set(HYGROWART_INSTALL_RESOURCEDIR ${CMAKE_INSTALL_BINDIR})
else()
    set(HYGROWART_INSTALL_RESOURCEDIR ${CMAKE_INSTALL_DATADIR}/hygrowart)
endif()

# That folder as the installed program sees it from its own folder.
file(RELATIVE_PATH HYGROWART_INSTALLED_RESOURCES
    ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_PREFIX}/${HYGROWART_INSTALL_RESOURCEDIR})
if(HYGROWART_INSTALLED_RESOURCES STREQUAL "")
    set(HYGROWART_INSTALLED_RESOURCES .)
endif()

# Debian's hyphen-de provides the German patterns on Linux; elsewhere (Windows) the program
# carries a copy of its own in hyphen/ among its data files.
set(HYGROWART_HYPHENATION_PATTERNS "" CACHE FILEPATH
    "hyph_de_DE.dic to install with the program, for systems without Debian's hyphen-de")

# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 GCC in its POSIX-threads flavour
# (std::thread, std::jthread and std::mutex need it). HYGROWART_WINDOWS_PREFIX names the folder
# with Qt and the libraries built for Windows (tools/windows/build.sh makes it); Qt's tools that
# run during the build (moc, rcc, uic) are Debian's own of the same Qt version.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(HYGROWART_WINDOWS_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${HYGROWART_WINDOWS_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HYGROWART_WINDOWS_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${HYGROWART_WINDOWS_TRIPLET}-windres)

if(NOT HYGROWART_WINDOWS_PREFIX AND DEFINED ENV{HYGROWART_WINDOWS_PREFIX})
    set(HYGROWART_WINDOWS_PREFIX $ENV{HYGROWART_WINDOWS_PREFIX})
endif()
# try_compile projects read this file again and need the same folders.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HYGROWART_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${HYGROWART_WINDOWS_TRIPLET} ${HYGROWART_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see the Windows libraries only, never the build machine's.
if(HYGROWART_WINDOWS_PREFIX)
    set(ENV{PKG_CONFIG_LIBDIR}
        "${HYGROWART_WINDOWS_PREFIX}/lib/pkgconfig:/usr/${HYGROWART_WINDOWS_TRIPLET}/lib/pkgconfig")
    set(ENV{PKG_CONFIG_PATH} "")
endif()

if(NOT DEFINED QT_HOST_PATH)
    set(QT_HOST_PATH /usr CACHE PATH "Qt for the build machine (its moc, rcc and uic)")
    set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "CMake packages of the host Qt")
endif()

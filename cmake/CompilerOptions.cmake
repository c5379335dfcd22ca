# Warnings and definitions for the project's own targets. Imported targets (Qt, GoogleTest, …)
# reach the compiler as system include folders, so their warnings never fail our build.

add_library(hygrowart_options INTERFACE)
target_compile_options(hygrowart_options INTERFACE
    -Wall -Wextra -Wpedantic -Werror -Woverloaded-virtual -Wnon-virtual-dtor)
target_compile_definitions(hygrowart_options INTERFACE
    QT_NO_CAST_FROM_ASCII
    QT_NO_CAST_TO_ASCII
    QT_NO_CAST_FROM_BYTEARRAY
    QT_STRICT_ITERATORS
    QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
    QT_NO_URL_CAST_FROM_STRING
    QT_USE_QSTRINGBUILDER)

if(HYGROWART_SANITIZE)
    set(_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    add_compile_options(${_sanitize_flags})
    add_link_options(${_sanitize_flags})
endif()

# Applies the project's warnings and definitions to one of our own targets.
function(hygrowart_target target)
    target_link_libraries(${target} PRIVATE hygrowart_options)
endfunction()

# An executable of ours: warnings, and a copy in build/bin of the source tree.
function(hygrowart_executable target)
    add_executable(${target} ${ARGN})
    hygrowart_target(${target})
    set_property(GLOBAL APPEND PROPERTY HYGROWART_STAGED_EXECUTABLES ${target})
endfunction()

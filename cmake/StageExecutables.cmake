# Copies the executables of whichever configuration was built last to build/bin of the source
# tree, so the two README commands leave the programs in the same place.
set(HYGROWART_STAGE_DIR ${PROJECT_SOURCE_DIR}/build/bin)
get_property(_staged GLOBAL PROPERTY HYGROWART_STAGED_EXECUTABLES)
option(HYGROWART_STAGE "Copy the executables to build/bin of the source tree" ON)
if(HYGROWART_STAGE AND _staged AND NOT CMAKE_RUNTIME_OUTPUT_DIRECTORY STREQUAL HYGROWART_STAGE_DIR)
    set(_commands)
    foreach(_target IN LISTS _staged)
        list(APPEND _commands COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${_target}> ${HYGROWART_STAGE_DIR}/)
    endforeach()
    add_custom_target(stage_executables ALL
        COMMAND ${CMAKE_COMMAND} -E make_directory ${HYGROWART_STAGE_DIR}
        ${_commands}
        DEPENDS ${_staged}
        COMMENT "Copying executables to build/bin")
endif()

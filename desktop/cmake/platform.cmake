# The page script that the platform, local and popup windows inject: the launcher files' own
# platform-toolbar.js, compiled into kivo_core byte for byte at build time.
set(KIVO_TOOLBAR_SCRIPT ${KIVO_REPO_DIR}/src/platform-toolbar.js)
set(KIVO_TOOLBAR_SCRIPT_CPP ${CMAKE_BINARY_DIR}/generated/platform_toolbar_script.cpp)
add_custom_command(
    OUTPUT ${KIVO_TOOLBAR_SCRIPT_CPP}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${KIVO_TOOLBAR_SCRIPT} -DOUTPUT=${KIVO_TOOLBAR_SCRIPT_CPP}
            -DFUNCTION=kivo::platform_toolbar_script -DHEADER=platform/window_builder.hpp
            -P ${CMAKE_CURRENT_SOURCE_DIR}/tools/embed_text.cmake
    DEPENDS ${KIVO_TOOLBAR_SCRIPT} ${CMAKE_CURRENT_SOURCE_DIR}/tools/embed_text.cmake
    COMMENT "Embedding the platform page script"
    VERBATIM)
target_sources(kivo_core PRIVATE ${KIVO_TOOLBAR_SCRIPT_CPP})

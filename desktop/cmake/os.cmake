# System services: the pixels of the flavor's 32 x 32 icon compiled into kivo_core (the default
# window icon on Linux), and the check that the committed flavor icons are what the icon script
# makes from the application icon.

find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(KIVO_ICON_PIXELS_SOURCE ${CMAKE_BINARY_DIR}/generated/os/embedded_icon_pixels.cpp)
add_custom_command(
    OUTPUT ${KIVO_ICON_PIXELS_SOURCE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated/os
    COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/tools/embed_icon_pixels.py
            ${CMAKE_CURRENT_SOURCE_DIR}/flavors/vuvedud/icons/32x32.png ${KIVO_ICON_PIXELS_SOURCE}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tools/embed_icon_pixels.py
            ${CMAKE_CURRENT_SOURCE_DIR}/flavors/vuvedud/icons/32x32.png
    COMMENT "Embedding the default window icon"
    VERBATIM)
target_sources(kivo_core PRIVATE ${KIVO_ICON_PIXELS_SOURCE})

add_test(NAME flavor_icons_reproducible
    COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/tools/make_flavor_icons.py --check)

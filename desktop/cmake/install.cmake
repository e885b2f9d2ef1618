# The desktop entry and icons of the application: the flavor icons compiled into the program (it
# writes them with its entry for the current user at start), and `cmake --install` installing the
# program, the same entry and the icons system-wide.
include(GNUInstallDirs)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(KIVO_THEME_ICONS 32 32x32.png 128 128x128.png 256 128x128@2x.png)
set(KIVO_THEME_ICON_SOURCES)
while(KIVO_THEME_ICONS)
    list(POP_FRONT KIVO_THEME_ICONS size file)
    set(output ${CMAKE_BINARY_DIR}/generated/os/icon_png_${size}.cpp)
    add_custom_command(
        OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_CURRENT_SOURCE_DIR}/flavors/vuvedud/icons/${file}
                -DOUTPUT=${output} -DFUNCTION=kivo::os::freedesktop::icon_png_${size}
                -DHEADER=os/linux/desktop_entry.hpp -P ${CMAKE_CURRENT_SOURCE_DIR}/tools/embed_text.cmake
        DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/flavors/vuvedud/icons/${file}
                ${CMAKE_CURRENT_SOURCE_DIR}/tools/embed_text.cmake
        COMMENT "Embedding the ${size} px application icon"
        VERBATIM)
    list(APPEND KIVO_THEME_ICON_SOURCES ${output})
    install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/flavors/vuvedud/icons/${file}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME org.kivo.vuvedud.desktop.png)
endwhile()
target_sources(kivo_platform PRIVATE ${KIVO_THEME_ICON_SOURCES})

# The installed entry, made by the program's own code from the configuration when installing, so
# that it names the program where this installation puts it (also under `--prefix`). Desktops
# learn the entry's types from the folder's cache, which update-desktop-database writes; a staged
# installation (DESTDIR) leaves that to the package's own triggers.
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/config/app.json KIVO_APP_JSON)
string(JSON KIVO_IDENTIFIER GET "${KIVO_APP_JSON}" identifier)
string(JSON KIVO_PRODUCT_NAME GET "${KIVO_APP_JSON}" product_name)
string(JSON KIVO_SCHEME GET "${KIVO_APP_JSON}" components deep-link desktop schemes 0)
add_executable(kivo-desktop-entry tools/desktop_entry_gen.cpp src/os/linux/desktop_entry.cpp
                                  ${KIVO_THEME_ICON_SOURCES})
target_include_directories(kivo-desktop-entry PRIVATE src)
target_link_libraries(kivo-desktop-entry PRIVATE PkgConfig::GTK)

install(PROGRAMS $<TARGET_FILE:kivo-vuvedud> DESTINATION ${CMAKE_INSTALL_BINDIR})
install(CODE "
    set(applications \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\")
    file(MAKE_DIRECTORY \"\${applications}\")
    message(STATUS \"Installing: \${applications}/${KIVO_IDENTIFIER}.desktop\")
    execute_process(
        COMMAND \"$<TARGET_FILE:kivo-desktop-entry>\" \"${KIVO_IDENTIFIER}\" \"${KIVO_PRODUCT_NAME}\"
                \"${KIVO_SCHEME}\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/kivo-vuvedud\"
                \"\${applications}/${KIVO_IDENTIFIER}.desktop\"
        COMMAND_ERROR_IS_FATAL ANY)
    find_program(update_desktop_database update-desktop-database)
    if(update_desktop_database AND \"\$ENV{DESTDIR}\" STREQUAL \"\")
        execute_process(COMMAND \"\${update_desktop_database}\" -q \"\${applications}\")
    endif()
")

# The entry written at start and the installed one, as the desktop meets them.
add_test(NAME desktop_entry_e2e
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/desktop_entry_e2e.py
                 $<TARGET_FILE:kivo-vuvedud> ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR})
set_tests_properties(desktop_entry_e2e PROPERTIES TIMEOUT 240 RUN_SERIAL TRUE)

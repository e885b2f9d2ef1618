# The window shell's web process extension (the navigation guard): a module that WebKit loads into
# its web processes. It is embedded into the program, which puts it in place itself at start, so
# the program is one file: copied alone or replaced by an update, it brings its own guard.
pkg_check_modules(WEBKIT_EXTENSION REQUIRED IMPORTED_TARGET webkit2gtk-web-extension-4.1)
pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
add_library(kivo_web_extension MODULE ${CMAKE_CURRENT_SOURCE_DIR}/src/webshell/gtk/extension/navigation_guard.cpp
                                      ${CMAKE_CURRENT_SOURCE_DIR}/src/webshell/gtk/extension/font_families.cpp)
target_include_directories(kivo_web_extension PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(kivo_web_extension PRIVATE PkgConfig::WEBKIT_EXTENSION PkgConfig::FONTCONFIG)
# WebKit's own processes are not built with the sanitizers: a module that needs their run-time
# would not load there, so it is built without them in every build. Its debugging information
# stays out of the copy every start compares and every program carries.
set_target_properties(kivo_web_extension PROPERTIES
    OUTPUT_NAME kivo-navigation-guard
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/generated/extension
    COMPILE_OPTIONS "-Wall;-Wextra;-Wpedantic;-Wno-missing-field-initializers"
    LINK_OPTIONS "-Wl,--strip-debug")

# The module's bytes and their SHA-256, compiled into the window shell. Naming the target makes
# the module build first and this source follow every new build of it.
set(KIVO_GUARD_SOURCE ${CMAKE_BINARY_DIR}/generated/webshell/navigation_guard_module.cpp)
add_custom_command(
    OUTPUT ${KIVO_GUARD_SOURCE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated/webshell
    COMMAND ${CMAKE_COMMAND} -DINPUT=$<TARGET_FILE:kivo_web_extension> -DOUTPUT=${KIVO_GUARD_SOURCE}
            -DFUNCTION=kivo::webshell::gtk::guard_module_bytes
            -DDIGEST_FUNCTION=kivo::webshell::gtk::guard_module_digest
            -DHEADER=webshell/gtk/gtk_guard_module.hpp -P ${CMAKE_CURRENT_SOURCE_DIR}/tools/embed_text.cmake
    DEPENDS kivo_web_extension ${CMAKE_CURRENT_SOURCE_DIR}/tools/embed_text.cmake
    COMMENT "Embedding the navigation guard"
    VERBATIM)
target_sources(kivo_platform PRIVATE ${KIVO_GUARD_SOURCE})

# The real program copied alone keeps its guard; the guard's folder is private and content-named;
# unsafe folders and a guard that does not load stop the start.
add_test(NAME guard_e2e
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/guard_e2e.py $<TARGET_FILE:kivo-vuvedud>)
set_tests_properties(guard_e2e PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)

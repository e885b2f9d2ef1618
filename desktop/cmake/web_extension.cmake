# The window shell's web process extension: a module that WebKit loads into its web processes from
# the folder "web-extensions" beside the program file. Programs are built into the build folder and
# into build/e2e, so the module is put beside both.
pkg_check_modules(WEBKIT_EXTENSION REQUIRED IMPORTED_TARGET webkit2gtk-web-extension-4.1)
add_library(kivo_web_extension MODULE ${CMAKE_CURRENT_SOURCE_DIR}/src/webshell/gtk/extension/navigation_guard.cpp)
target_include_directories(kivo_web_extension PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(kivo_web_extension PRIVATE PkgConfig::WEBKIT_EXTENSION)
# WebKit's own processes are not built with the sanitizers: a module that needs their run-time
# would not load there, so it is built without them in every build.
set_target_properties(kivo_web_extension PROPERTIES
    OUTPUT_NAME kivo-navigation-guard
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/web-extensions
    COMPILE_OPTIONS "-Wall;-Wextra;-Wpedantic;-Wno-missing-field-initializers"
    LINK_OPTIONS "")
add_custom_command(TARGET kivo_web_extension POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/e2e/web-extensions
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:kivo_web_extension> ${CMAKE_BINARY_DIR}/e2e/web-extensions/)
# Every program of the shell looks for it at run time.
add_dependencies(kivo_platform kivo_web_extension)
# Installed where the program looks for it: the folder "web-extensions" beside the program file.
include(GNUInstallDirs)
install(TARGETS kivo_web_extension LIBRARY DESTINATION ${CMAKE_INSTALL_BINDIR}/web-extensions)

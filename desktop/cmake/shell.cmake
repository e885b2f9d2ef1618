# The window shell: the application core calls the shell's build step and the system services,
# which kivo_platform defines, so every program linking kivo_core also links kivo_platform after
# it (the two static libraries form a cycle that CMake repeats on the link line).
if(TARGET kivo_platform)
    get_target_property(_kivo_platform_type kivo_platform TYPE)
    if(_kivo_platform_type STREQUAL "STATIC_LIBRARY")
        target_link_libraries(kivo_core INTERFACE $<LINK_ONLY:kivo_platform>)
    endif()
endif()

# The real program end to end: launcher page, screenshot, second start, clean exit.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME program_e2e
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/program_e2e.py
                 $<TARGET_FILE:kivo-vuvedud> ${KIVO_REPO_DIR}/tests/artifacts)
set_tests_properties(program_e2e PROPERTIES TIMEOUT 180 RUN_SERIAL TRUE)

# The start-up benchmark's yardstick: a bare GTK + WebKitGTK window (bench/startup/run).
add_executable(kivo-bench-minimal-window ${KIVO_REPO_DIR}/bench/startup/minimal_window.cpp)
target_link_libraries(kivo-bench-minimal-window PRIVATE PkgConfig::GTK PkgConfig::WEBKIT)
set_target_properties(kivo-bench-minimal-window PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# The real program ends when its last visible window closes while the launcher is hidden.
add_test(NAME last_window_e2e
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/last_window_e2e.py
                 $<TARGET_FILE:kivo-vuvedud>)
set_tests_properties(last_window_e2e PROPERTIES TIMEOUT 180 RUN_SERIAL TRUE)

# What local pages do to their windows: an export saved under its name, refused ways out said as
# refusals, popups that close themselves through the window's close handling.
add_test(NAME local_pages_e2e
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/local_pages_e2e.py
                 $<TARGET_FILE:kivo-vuvedud>)
set_tests_properties(local_pages_e2e PROPERTIES TIMEOUT 180 RUN_SERIAL TRUE)

# A refusal leaves the page alone: a save under way when the page follows a refused way out ends
# with the server's answer (real program, fake platform trusted through a mount namespace).
add_test(NAME refusals_e2e
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/refusals_e2e.py
                 $<TARGET_FILE:kivo-vuvedud>)
set_tests_properties(refusals_e2e PROPERTIES TIMEOUT 240 RUN_SERIAL TRUE SKIP_RETURN_CODE 77)

# A platform page that cannot load (a closed port, a refused certificate, a port the engine
# blocks) shows its French page, and the diagnostics say it failed, never that it loaded.
add_test(NAME load_failures_e2e
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/load_failures_e2e.py
                 $<TARGET_FILE:kivo-vuvedud> ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/https_server.py)
set_tests_properties(load_failures_e2e PROPERTIES TIMEOUT 240 RUN_SERIAL TRUE)

# Web processes run inside WebKit's sandbox; a system that cannot set it up is told so.
add_test(NAME sandbox_e2e
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/sandbox_e2e.py $<TARGET_FILE:kivo-vuvedud>)
set_tests_properties(sandbox_e2e PROPERTIES TIMEOUT 180 RUN_SERIAL TRUE)

# A first web process that never says whether its navigation guard runs keeps no window hidden.
add_test(NAME hung_web_process_e2e
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/hung_web_process_e2e.py
                 $<TARGET_FILE:kivo-vuvedud>)
set_tests_properties(hung_web_process_e2e PROPERTIES TIMEOUT 180 RUN_SERIAL TRUE)

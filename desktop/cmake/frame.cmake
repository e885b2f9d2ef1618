# The launcher page in the real program: its start sequence and a registration refused by the
# probe, against the local HTTPS test server; then the drawer opened from the platform window's
# menu, with screenshots that must show the diagnostic and the drawer's message.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME launcher_e2e
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/launcher_e2e.py
                 $<TARGET_FILE:kivo-vuvedud> ${KIVO_REPO_DIR}/tests/artifacts
                 ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/https_server.py)
set_tests_properties(launcher_e2e PROPERTIES TIMEOUT 180 RUN_SERIAL TRUE)

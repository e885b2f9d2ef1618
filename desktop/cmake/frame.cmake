# The launcher page in the real program: its start sequence and a registration refused by the
# probe, against the local HTTPS test server; then the drawer opened from the platform window's
# menu, with screenshots that must show the diagnostic and the drawer's message; the drawer's
# keyboard; the server registry beside an open platform window. kivo-launcher-trust-e2e is the
# program whose launcher probes also trust the test server's authority, for registrations.
add_executable(kivo-launcher-trust-e2e ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/launcher_trust_e2e.cpp)
target_link_libraries(kivo-launcher-trust-e2e PRIVATE kivo_platform)
set_target_properties(kivo-launcher-trust-e2e PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/e2e)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME launcher_e2e
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/launcher_e2e.py
                 $<TARGET_FILE:kivo-vuvedud> ${KIVO_REPO_DIR}/tests/artifacts
                 ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/https_server.py
                 $<TARGET_FILE:kivo-launcher-trust-e2e>)
set_tests_properties(launcher_e2e PROPERTIES TIMEOUT 180 RUN_SERIAL TRUE)

# Second starts against the running program: large argument lists, broken hand-overs, a copy
# that does not take the hand-over.
add_test(NAME second_start_e2e
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/second_start_e2e.py
                 $<TARGET_FILE:kivo-vuvedud>)
set_tests_properties(second_start_e2e PROPERTIES TIMEOUT 240 RUN_SERIAL TRUE)

# Second starts against a running copy that is stopped: no process started before the hand-over,
# every wait bounded, a start that gave up never carried out, the message box without a terminal.
add_test(NAME second_start_frozen_e2e
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/second_start_frozen_e2e.py
                 $<TARGET_FILE:kivo-vuvedud>)
set_tests_properties(second_start_frozen_e2e PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)

# The folders of src/ include only from their own layer and the layers below.
add_test(NAME include_layers
    COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/tools/check_layers.py ${CMAKE_CURRENT_SOURCE_DIR}/src)

# A deep link asks a local page with unsaved changes before taking it elsewhere, and the question
# of a page that keeps its visitor is asked in French.
add_test(NAME leave_page_e2e
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/leave_page_e2e.py
                 $<TARGET_FILE:kivo-vuvedud>)
set_tests_properties(leave_page_e2e PROPERTIES TIMEOUT 240 RUN_SERIAL TRUE)

# A page asked whether it may be left that goes elsewhere instead of answering: the next page is
# asked in its turn.
add_test(NAME asked_page_left_e2e
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/asked_page_left_e2e.py
                 $<TARGET_FILE:kivo-vuvedud>)
set_tests_properties(asked_page_left_e2e PROPERTIES TIMEOUT 240 RUN_SERIAL TRUE)

# A page asked to close that never answers: after a while the user is asked whether to close its
# window anyway, and the end goes on once it is closed.
add_test(NAME hung_page_e2e
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/hung_page_e2e.py
                 $<TARGET_FILE:kivo-vuvedud>)
set_tests_properties(hung_page_e2e PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)

# A page that agreed to be left and then kept by the user stays protected; a page that agreed
# through its hook is not asked a second time.
add_test(NAME agree_then_stay_e2e
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/agree_then_stay_e2e.py
                 $<TARGET_FILE:kivo-vuvedud>)
set_tests_properties(agree_then_stay_e2e PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)

# A document handed over to a page with unsaved changes asks the page first; a page that left a
# question unanswered is asked again.
add_test(NAME guarded_hand_over_e2e
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/guarded_hand_over_e2e.py
                 $<TARGET_FILE:kivo-vuvedud>)
set_tests_properties(guarded_hand_over_e2e PROPERTIES TIMEOUT 240 RUN_SERIAL TRUE)

# The local scheme and the file service in a real WebKitGTK window, and the file service
# benchmark against cp.
add_executable(kivo-local-e2e ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/local_window_e2e.cpp)
target_link_libraries(kivo-local-e2e PRIVATE kivo_platform)
# Only the header-only helpers of tests/support: this program runs under a script, without GoogleTest.
target_include_directories(kivo-local-e2e PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
set_target_properties(kivo-local-e2e PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/e2e)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME local_window_e2e
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/local_window_e2e.py
                 $<TARGET_FILE:kivo-local-e2e> ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/standalone)
set_tests_properties(local_window_e2e PROPERTIES TIMEOUT 180)

# bench/files: the file service on documents of 100 and 300 MiB next to cp. Run it with
# bench/files/run.
add_executable(files_bench EXCLUDE_FROM_ALL "${KIVO_REPO_DIR}/bench/files/files_bench.cpp")
target_link_libraries(files_bench PRIVATE kivo_test_support kivo_core)
set_target_properties(files_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")

# bench/files/webview: the file service in a real WebKitGTK page next to the same page's transfers
# with nginx on the loopback. Run it with bench/files/webview/run.
add_executable(files_webview_bench EXCLUDE_FROM_ALL "${KIVO_REPO_DIR}/bench/files/webview/webview_bench.cpp")
target_link_libraries(files_webview_bench PRIVATE kivo_platform)
set_target_properties(files_webview_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
# Document arguments of the real program started from a folder: relative paths stored absolute,
# arguments that are not UTF-8 never documents, the data folder private.
add_test(NAME documents_e2e
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/documents_e2e.py
                 $<TARGET_FILE:kivo-vuvedud>)
set_tests_properties(documents_e2e PROPERTIES TIMEOUT 240 RUN_SERIAL TRUE)
# A save under way when the real program is asked to end lands whole, and leaves nothing beside
# the document.
add_test(NAME saves_e2e
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/saves_e2e.py
                 $<TARGET_FILE:kivo-vuvedud>)
set_tests_properties(saves_e2e PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)
# A document that its owner made read-only is never replaced by the real program, root included.
add_test(NAME read_only_e2e
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/read_only_e2e.py
                 $<TARGET_FILE:kivo-vuvedud>)
set_tests_properties(read_only_e2e PROPERTIES TIMEOUT 240 RUN_SERIAL TRUE)

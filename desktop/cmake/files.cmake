# The local scheme and the file service in a real WebKitGTK window, and the file service
# benchmark against cp.
add_executable(kivo-local-e2e ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/local_window_e2e.cpp)
target_link_libraries(kivo-local-e2e PRIVATE kivo_platform)
set_target_properties(kivo-local-e2e PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/e2e)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME local_window_e2e
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/local_window_e2e.py
                 $<TARGET_FILE:kivo-local-e2e> ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/standalone)
set_tests_properties(local_window_e2e PROPERTIES TIMEOUT 180)

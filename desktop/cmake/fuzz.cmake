# Coverage-guided fuzz targets (libFuzzer): one executable per desktop/fuzz/<name>_fuzz.cpp, built
# only in a clang build configured with -DKIVO_FUZZ=ON (bench/fuzz/run, scripts/test.d/25-fuzz.sh).
# Every library of such a build carries the fuzzer's coverage instrumentation and the sanitizers.
if(KIVO_FUZZ)
    file(GLOB KIVO_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
    add_custom_target(fuzz_targets)
    foreach(fuzz_source IN LISTS KIVO_FUZZ_SOURCES)
        get_filename_component(fuzz_name ${fuzz_source} NAME_WE)
        add_executable(${fuzz_name} EXCLUDE_FROM_ALL ${fuzz_source})
        target_link_libraries(${fuzz_name} PRIVATE kivo_core)
        target_include_directories(${fuzz_name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
        target_link_options(${fuzz_name} PRIVATE -fsanitize=fuzzer)
        set_target_properties(${fuzz_name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
        add_dependencies(fuzz_targets ${fuzz_name})
    endforeach()
endif()

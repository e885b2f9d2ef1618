# The probe's compiled-in trust anchors and its benchmark.

# The Mozilla root set of Debian's ca-certificates, turned into a constant of kivo_core at build
# time. Nothing at run time reads the system's certificate store.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(KIVO_MOZILLA_ROOTS_DIR "/usr/share/ca-certificates/mozilla" CACHE PATH
    "Folder of the Mozilla root certificates (*.crt) compiled into the program")
file(GLOB KIVO_MOZILLA_ROOTS CONFIGURE_DEPENDS "${KIVO_MOZILLA_ROOTS_DIR}/*.crt")
if(NOT KIVO_MOZILLA_ROOTS)
    message(FATAL_ERROR "No root certificate in ${KIVO_MOZILLA_ROOTS_DIR}: install ca-certificates")
endif()
set(KIVO_TRUST_ANCHORS_CPP "${CMAKE_BINARY_DIR}/generated/trust_anchors.cpp")
add_custom_command(
    OUTPUT "${KIVO_TRUST_ANCHORS_CPP}"
    COMMAND Python3::Interpreter "${CMAKE_CURRENT_SOURCE_DIR}/tools/trust_anchors.py"
            "${KIVO_MOZILLA_ROOTS_DIR}" "${KIVO_TRUST_ANCHORS_CPP}"
    DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tools/trust_anchors.py" ${KIVO_MOZILLA_ROOTS}
    COMMENT "Embedding the Mozilla trust anchors"
    VERBATIM)
target_sources(kivo_core PRIVATE "${KIVO_TRUST_ANCHORS_CPP}")

# bench/probe: the probe against the local HTTPS test server, next to curl on the same server.
# Run it with bench/probe/run.
add_executable(probe_bench EXCLUDE_FROM_ALL "${KIVO_REPO_DIR}/bench/probe/probe_bench.cpp")
target_link_libraries(probe_bench PRIVATE kivo_test_support kivo_core)
set_target_properties(probe_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")

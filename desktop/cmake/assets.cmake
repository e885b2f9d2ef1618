# The embedded launcher files and the compiled configuration: a host generator compresses every
# file of the front-end folder (the repository's src/), computes the script hashes and the
# perfect-hash maps, and writes them as a C++ source of kivo_core, together with the page API
# scripts of the window shell and the configuration sources of config/. The source is regenerated
# whenever a file of these folders changes, appears or disappears.

add_executable(kivo-asset-gen tools/asset_gen.cpp src/configuration/siphash.cpp)
target_include_directories(kivo-asset-gen PRIVATE src)
target_link_libraries(kivo-asset-gen PRIVATE PkgConfig::BROTLI OpenSSL::Crypto nlohmann_json::nlohmann_json)
set_target_properties(kivo-asset-gen PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

set(KIVO_FRONT_END_DIR ${KIVO_REPO_DIR}/src)
set(KIVO_PAGE_API_DIR ${CMAKE_CURRENT_SOURCE_DIR}/src/webshell/page_api)
file(GLOB_RECURSE KIVO_FRONT_END_FILES CONFIGURE_DEPENDS ${KIVO_FRONT_END_DIR}/*)
file(GLOB KIVO_PAGE_API_FILES CONFIGURE_DEPENDS ${KIVO_PAGE_API_DIR}/*.js)
set(KIVO_CONFIG_DIR ${CMAKE_CURRENT_SOURCE_DIR}/config)
file(GLOB KIVO_CONFIG_FILES CONFIGURE_DEPENDS ${KIVO_CONFIG_DIR}/app.json ${KIVO_CONFIG_DIR}/capabilities/*.json)

# A file removed from either folder leaves no newer dependency behind; the list of files, rewritten
# only when it changes, makes the removal a change too.
string(REPLACE ";" "\n" KIVO_EMBEDDED_FILE_LIST "${KIVO_FRONT_END_FILES};${KIVO_PAGE_API_FILES};${KIVO_CONFIG_FILES}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/embedded_files.txt CONTENT "${KIVO_EMBEDDED_FILE_LIST}\n" @ONLY)

set(KIVO_EMBEDDED_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
add_custom_command(
    OUTPUT ${KIVO_EMBEDDED_ASSETS_CPP}
    COMMAND kivo-asset-gen --src ${KIVO_FRONT_END_DIR} --page-api ${KIVO_PAGE_API_DIR}
            --config ${KIVO_CONFIG_DIR} --out ${KIVO_EMBEDDED_ASSETS_CPP}
    DEPENDS kivo-asset-gen ${KIVO_FRONT_END_FILES} ${KIVO_PAGE_API_FILES} ${KIVO_CONFIG_FILES}
            ${CMAKE_BINARY_DIR}/generated/embedded_files.txt
    COMMENT "Embedding the launcher files and the configuration"
    VERBATIM)
target_sources(kivo_core PRIVATE ${KIVO_EMBEDDED_ASSETS_CPP})

# Benchmark of the catalogue's lookup and decompression.
find_package(benchmark QUIET)
if(benchmark_FOUND)
    add_executable(assets_bench ${KIVO_REPO_DIR}/bench/assets_bench.cpp)
    target_link_libraries(assets_bench PRIVATE kivo_core benchmark::benchmark)
    set_target_properties(assets_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()

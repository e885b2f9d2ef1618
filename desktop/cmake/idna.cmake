# The Unicode tables of internationalised domain names, generated from the data file shipped in
# desktop/data/unicode (see its README for the source and the Unicode version).

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(KIVO_IDNA_DATA ${CMAKE_CURRENT_SOURCE_DIR}/data/unicode/idna-17.0.0.txt)
set(KIVO_IDNA_TABLES_CPP ${CMAKE_BINARY_DIR}/generated/idna_tables.cpp)
add_custom_command(
    OUTPUT ${KIVO_IDNA_TABLES_CPP}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tools/idna_tables.py ${KIVO_IDNA_DATA} ${KIVO_IDNA_TABLES_CPP}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tools/idna_tables.py ${KIVO_IDNA_DATA}
    COMMENT "Generating the Unicode tables of internationalised domain names"
    VERBATIM)
target_sources(kivo_core PRIVATE ${KIVO_IDNA_TABLES_CPP})

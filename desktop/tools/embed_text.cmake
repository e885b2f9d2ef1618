# Writes a C++ source that defines one function returning the bytes of a file, unchanged.
# Usage: cmake -DINPUT=file -DOUTPUT=file.cpp -DFUNCTION=qualified::name -DHEADER=include.hpp -P embed_text.cmake
file(READ "${INPUT}" bytes HEX)
string(LENGTH "${bytes}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," array "${bytes}")
string(REGEX MATCH "^(.*)::([^:]+)$" _ "${FUNCTION}")
set(namespace "${CMAKE_MATCH_1}")
set(name "${CMAKE_MATCH_2}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT} at build time; do not edit.
#include \"${HEADER}\"

namespace ${namespace} {

namespace {
constexpr char EMBEDDED_TEXT[] = {
    ${array}
};
} // namespace

std::string_view ${name}() {
    return {EMBEDDED_TEXT, ${size}};
}

} // namespace ${namespace}
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")

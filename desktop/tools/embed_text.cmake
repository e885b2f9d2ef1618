# Writes a C++ source that defines one function returning the bytes of a file, unchanged.
# Usage: cmake -DINPUT=file -DOUTPUT=file.cpp -DFUNCTION=qualified::name -DHEADER=include.hpp -P embed_text.cmake
# With -DDIGEST_FUNCTION=qualified::name, a second function of the same namespace returns the
# file's SHA-256 in lower-case hexadecimal.
file(READ "${INPUT}" bytes HEX)
string(LENGTH "${bytes}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," array "${bytes}")
string(REGEX MATCH "^(.*)::([^:]+)$" _ "${FUNCTION}")
set(namespace "${CMAKE_MATCH_1}")
set(name "${CMAKE_MATCH_2}")
set(digest_definition "")
if(DIGEST_FUNCTION)
    file(SHA256 "${INPUT}" digest)
    string(REGEX MATCH "([^:]+)$" digest_name "${DIGEST_FUNCTION}")
    set(digest_definition "
std::string_view ${digest_name}() {
    return \"${digest}\";
}
")
endif()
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
${digest_definition}
} // namespace ${namespace}
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")

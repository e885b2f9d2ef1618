// Document arguments of a start: the input is an argument list separated by NUL bytes.
#include "fuzz_support.hpp"
#include "local/tokens.hpp"

#include <string>
#include <vector>

using namespace kivo;

// Splits the input at each NUL into arguments after a program name, so n NUL bytes give n+1
// arguments, empty ones included; e.g. "a\0\0b" gives "a", "", "b" and an empty input gives one
// empty argument. Documents are then drawn from index 1, and their count must stay below the
// number of arguments.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::text_of(data, size);
    std::vector<std::string> arguments{"kivo-vuvedud"};
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find('\0', start);
        arguments.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    auto documents = document_argument(arguments, 1, "vuvedud");
    std::size_t count = 0;
    while (auto document = documents.next()) {
        fuzz::require(++count < arguments.size(), "no more documents than arguments");
        fuzz::require(is_document_argument(*document, "vuvedud") || !document->empty(), "a document is named");
    }
    return 0;
}

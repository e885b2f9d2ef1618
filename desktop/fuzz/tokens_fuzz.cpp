// The token file reader: whatever it reads is written and read back equal.
#include "fuzz_support.hpp"
#include "local/tokens.hpp"

#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace kivo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One store file per process, named by pid, so fuzzing processes running side by side do not
    // overwrite each other's input. It is truncated and rewritten on every call.
    static const auto store = std::filesystem::temp_directory_path() /
                              ("kivo-tokens-fuzz-" + std::to_string(::getpid()) + ".json");
    {
        std::ofstream out(store, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    // Whatever is read, even from malformed bytes, is serialised and written over the store. It
    // must then read back equal to the first reading.
    const auto entries = read_file_entries(store);
    const auto written = serialize_file_entries(entries);
    {
        std::ofstream out(store, std::ios::binary | std::ios::trunc);
        out << written;
    }
    fuzz::require(read_file_entries(store) == entries, "written entries read back equal");
    return 0;
}

#include "webshell/process.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::webshell {

namespace {

// The name of the running program file. The link's text gets " (deleted)" appended once the file
// it names was removed or replaced; the suffix is dropped unless a file of that very name is the
// running one.
std::filesystem::path read_program_path() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return {};
    }
    constexpr std::string_view DELETED = " (deleted)";
    const std::string text = path.string();
    struct stat running {};
    struct stat named {};
    const bool is_running = ::stat("/proc/self/exe", &running) == 0 && ::stat(text.c_str(), &named) == 0 &&
                            running.st_dev == named.st_dev && running.st_ino == named.st_ino;
    if (!is_running && text.ends_with(DELETED)) {
        return std::filesystem::path(text.substr(0, text.size() - DELETED.size()));
    }
    return path;
}

} // namespace

const std::filesystem::path& program_path() {
    static const std::filesystem::path path = read_program_path();
    return path;
}

namespace {

// Taken while the program starts (static initialisation), before any update can replace the file.
[[maybe_unused]] const std::filesystem::path& TAKEN_AT_START = program_path();

} // namespace

std::vector<std::string> process_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> args;
    std::string::size_type start = 0;
    while (start < all.size()) {
        auto end = all.find('\0', start);
        if (end == std::string::npos) {
            end = all.size();
        }
        args.emplace_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

std::string current_directory() {
    std::string buffer(4096, '\0');
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE || buffer.size() > (1u << 20)) {
            return {};
        }
        buffer.resize(buffer.size() * 2);
    }
    buffer.resize(buffer.find('\0'));
    return buffer;
}

} // namespace kivo::webshell

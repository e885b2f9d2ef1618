// Writes the application's desktop entry for an installed program, the same text that the
// program writes for the current user at start.
//
//     kivo-desktop-entry IDENTIFIER PRODUCT_NAME SCHEME PROGRAM OUTPUT
//
// The identifier of the configuration must be the entry's ID compiled into the program.

#include "os/linux/desktop_entry.hpp"

#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: kivo-desktop-entry IDENTIFIER PRODUCT_NAME SCHEME PROGRAM OUTPUT\n";
        return 2;
    }
    namespace freedesktop = kivo::os::freedesktop;
    if (argv[1] != freedesktop::APPLICATION_ID) {
        std::cerr << "kivo-desktop-entry: the identifier " << argv[1] << " is not the entry's ID "
                  << freedesktop::APPLICATION_ID << '\n';
        return 1;
    }
    std::ofstream out(argv[5], std::ios::binary);
    out << freedesktop::application_entry(argv[2], argv[4], argv[3]);
    return out.good() ? 0 : 1;
}

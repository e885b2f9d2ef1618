#include "lib/run.hpp"

int main() {
    kivo::program_entry();
}

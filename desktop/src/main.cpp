/*
 * Process entry point: control passes straight to kivo::program_entry, then main returns zero.
 */
#include "app/run.hpp"

int main() {
    kivo::program_entry();
}

#pragma once
// The trust anchors compiled into the program: the Mozilla root certificate set as Debian's
// ca-certificates package ships it when the program is built. The TLS client of the probe trusts
// these and nothing else; the system's certificate store is never read at run time.

#include <cstddef>
#include <string_view>

namespace kivo {

// The root certificates in PEM, one after the other.
extern const std::string_view MOZILLA_TRUST_ANCHORS;
extern const std::size_t MOZILLA_TRUST_ANCHOR_COUNT;

} // namespace kivo

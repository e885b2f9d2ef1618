#pragma once
// Trust anchors as an OpenSSL certificate store, ready to hand to a TLS client.
//
// Parsing the whole Mozilla set takes tens of milliseconds with OpenSSL 3. A client that parses
// its anchors itself does so while connecting, inside the measured exchange; a store built here
// beforehand keeps that work out of it. A store is never changed once built, so any number of
// connections on any threads may use it at once.

#include <cstddef>
#include <memory>
#include <string_view>

#include <openssl/types.h>

namespace kivo {

struct TrustStoreDeleter {
    void operator()(X509_STORE* store) const;
};
using TrustStore = std::unique_ptr<X509_STORE, TrustStoreDeleter>;

// A store of the PEM certificates in the text, with the number of certificates it took. Every
// certificate in it is a trust anchor, self-signed or not. Empty when the text holds none.
struct ParsedTrustStore {
    TrustStore store;
    std::size_t count = 0;
};
[[nodiscard]] ParsedTrustStore parse_trust_store(std::string_view pem);

// The store of the compiled-in Mozilla set, built at first use and kept for the whole process.
// Null if it could not be built.
[[nodiscard]] X509_STORE* compiled_trust_store();

} // namespace kivo

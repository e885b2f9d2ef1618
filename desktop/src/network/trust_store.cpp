#include "network/trust_store.hpp"

#include <climits>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "network/trust_anchors.hpp"

namespace kivo {

void TrustStoreDeleter::operator()(X509_STORE* store) const { X509_STORE_free(store); }

ParsedTrustStore parse_trust_store(std::string_view pem) {
    ParsedTrustStore parsed;
    if (pem.empty() || pem.size() > static_cast<std::size_t>(INT_MAX)) {
        return parsed;
    }
    TrustStore store(X509_STORE_new());
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!store || bio == nullptr) {
        BIO_free(bio);
        return parsed;
    }
    while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store.get(), certificate) == 1) {
            ++parsed.count;
        }
        X509_free(certificate);
    }
    BIO_free(bio);
    // The end of the text shows up as a "no start line" error; nothing else is left queued.
    ERR_clear_error();
    if (parsed.count == 0) {
        return parsed;
    }
    // An anchor ends the chain wherever it appears in it, whether it signed itself or not.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    parsed.store = std::move(store);
    return parsed;
}

X509_STORE* compiled_trust_store() {
    // Deliberately kept until the process ends: probes may still be running at exit.
    static X509_STORE* const store = parse_trust_store(MOZILLA_TRUST_ANCHORS).store.release();
    return store;
}

} // namespace kivo

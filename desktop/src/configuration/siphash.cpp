/*
 * Computes keyed SipHash values through OpenSSL's MAC interface, with caller-chosen compression
 * and finalization round counts and an 8- or 16-byte output. Both public functions go through
 * compute. It writes the two key words little-endian into a 16-byte key, passes size and round
 * counts as parameters, and runs one init, update and final pass on a new context. All calls share
 * the fetched algorithm object. Each call gets its own context, and its deleter frees it on every
 * exit path, including throws.
 */
#include "configuration/siphash.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstddef>
#include <memory>
#include <stdexcept>

namespace kivo {

namespace {

struct MacDeleter {
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacContextDeleter {
    void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};

// Fetching the algorithm walks OpenSSL's provider tables, so it is done once; the fetched
// object is immutable and may be shared between threads.
EVP_MAC* siphash_algorithm() {
    // This is a function-local static, so it is initialized once even when the first calls are
    // concurrent. When the fetch fails, the null pointer stays stored, and every later call throws
    // again instead of retrying.
    static const std::unique_ptr<EVP_MAC, MacDeleter> mac{EVP_MAC_fetch(nullptr, "SIPHASH", nullptr)};
    if (!mac) {
        throw std::runtime_error("OpenSSL does not provide SIPHASH");
    }
    return mac.get();
}

// Writes byte i from bits 8i to 8i+7, least significant first, so 0x0102 becomes 02 01 00 00 00 00
// 00 00.
void store_le(std::uint64_t value, unsigned char* out) {
    for (std::size_t i = 0; i < 8; ++i) {
        out[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

std::uint64_t load_le(const unsigned char* in) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    }
    return value;
}

// Runs SipHash-c-d over the data, writing `size` (8 or 16) bytes of output.
void compute(std::uint64_t k0, std::uint64_t k1, std::string_view data, int c_rounds, int d_rounds,
             std::size_t size, unsigned char* out) {
    // Checked before the casts below, so a negative count can't turn into a huge unsigned one.
    if (c_rounds < 1 || d_rounds < 1) {
        throw std::invalid_argument("SipHash needs at least one round of each kind");
    }
    std::array<unsigned char, 16> key{};
    store_le(k0, key.data());
    store_le(k1, key.data() + 8);

    unsigned int size_param = static_cast<unsigned int>(size);
    unsigned int c_param = static_cast<unsigned int>(c_rounds);
    unsigned int d_param = static_cast<unsigned int>(d_rounds);
    const std::array<OSSL_PARAM, 4> params{
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size_param),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_param),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_param),
        OSSL_PARAM_construct_end(),
    };

    const std::unique_ptr<EVP_MAC_CTX, MacContextDeleter> context{EVP_MAC_CTX_new(siphash_algorithm())};
    // The output size must be set before the key: SipHash fixes its initial state from both.
    std::size_t written = 0;
    // The same parameter list goes to set_params and again to init. Any failing step, or a write
    // shorter than the requested size, becomes one runtime_error.
    if (!context || EVP_MAC_CTX_set_params(context.get(), params.data()) != 1 ||
        EVP_MAC_init(context.get(), key.data(), key.size(), params.data()) != 1 ||
        EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) !=
            1 ||
        EVP_MAC_final(context.get(), out, &written, size) != 1 || written != size) {
        throw std::runtime_error("SipHash computation failed in OpenSSL");
    }
}

} // namespace

std::uint64_t siphash64(std::uint64_t k0, std::uint64_t k1, std::string_view data, int c_rounds,
                        int d_rounds) {
    std::array<unsigned char, 8> out{};
    compute(k0, k1, data, c_rounds, d_rounds, out.size(), out.data());
    return load_le(out.data());
}

SipHash128 siphash128(std::uint64_t k0, std::uint64_t k1, std::string_view data, int c_rounds, int d_rounds) {
    std::array<unsigned char, 16> out{};
    compute(k0, k1, data, c_rounds, d_rounds, out.size(), out.data());
    return {load_le(out.data()), load_le(out.data() + 8)};
}

} // namespace kivo

#pragma once
// Minisign signatures: the public key file, the signature file and their verification with
// libsodium. "Ed" signs the file itself with Ed25519; "ED" signs its BLAKE2b-512 hash. The trusted
// comment is signed too (the global signature) and is only trusted once that verifies.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kivo::update {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    // True for "ED" (hashed), false for "Ed".
    bool prehashed = false;
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// Reads a public key given as the text of a minisign public key file, as that text in Base64
// (the program's setting), or as the bare key line.
[[nodiscard]] std::expected<MinisignPublicKey, std::string> parse_public_key(std::string_view text);

// Reads a signature given as the text of a .minisig file or as that text in Base64.
[[nodiscard]] std::expected<MinisignSignature, std::string> parse_signature(std::string_view text);

// Verifies the signature of the data and of the trusted comment with the key. On success answers
// the trusted comment.
[[nodiscard]] std::expected<std::string, std::string> verify(const MinisignPublicKey& key,
                                                             const MinisignSignature& signature,
                                                             std::string_view data);

// What can be checked before the data is known: the signature names the key, and its trusted
// comment verifies with it. Answers the trusted comment; refuses with the same sentences as
// verify.
[[nodiscard]] std::expected<std::string, std::string> verify_signer(const MinisignPublicKey& key,
                                                                    const MinisignSignature& signature);

// The BLAKE2b-512 hash that the prehashed form ("ED") signs, computed as the data arrives.
class MinisignHasher {
public:
    MinisignHasher();
    void update(std::string_view data);
    [[nodiscard]] std::array<std::uint8_t, 64> finish();

private:
    // crypto_generichash_state, kept opaque here; libsodium wants it 64-byte aligned.
    alignas(64) std::array<std::uint8_t, 384> m_state{};
};

// Verifies a prehashed signature given the hash of the data (MinisignHasher), and the trusted
// comment. On success answers the trusted comment. A signature of the legacy form is refused: it
// needs the data itself (verify).
[[nodiscard]] std::expected<std::string, std::string> verify_hashed(const MinisignPublicKey& key,
                                                                    const MinisignSignature& signature,
                                                                    const std::array<std::uint8_t, 64>& hash);

// Base64 (standard alphabet, padding required); no white space.
[[nodiscard]] std::expected<std::string, std::string> base64_decode(std::string_view text);

} // namespace kivo::update

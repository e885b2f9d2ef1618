/*
 * Parses minisign public keys and signatures and verifies them with libsodium's Ed25519 and
 * BLAKE2b. Key and signature text may come raw or wrapped in Base64; file_text and
 * parse_public_key unwrap it before fixed-size byte layouts are copied into the structs. Each
 * verifier first compares key ids, then judge_signature weighs the data check against the
 * trusted-comment check, so the sentence returned tells a foreign key from altered bytes.
 * MinisignHasher lets the prehashed form be checked while data streams, and verify_hashed finishes
 * that check.
 */
#include "platform/update/minisign.hpp"

#include "text/characters.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace kivo::update {

namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment:";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";

// Splits on '\n' and drops one trailing '\r' per line, so CRLF files read alike. A final newline
// adds no empty line because the loop stops on empty text: "a\nb\n" gives ["a", "b"], while
// "a\n\nb" keeps its empty middle line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return lines;
}

// White space around the lines of a minisign file and of its Base64 form.
constexpr std::string_view LINE_SPACE = " \t\r\n";

std::string_view trim(std::string_view text) { return text::trim_ascii(text, LINE_SPACE); }

bool sodium_ready() {
    // A function-local static, so sodium_init runs once even with several threads; a failed result
    // is cached and reported on every call rather than retried.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// The text itself when it reads as a minisign file, else its Base64 decoding.
std::expected<std::string, std::string> file_text(std::string_view text, std::string_view invalid) {
    text = trim(text);
    if (text.starts_with(UNTRUSTED_PREFIX)) {
        return std::string(text);
    }
    auto decoded = base64_decode(text);
    // The decoded text must itself start, once trimmed, with the untrusted prefix; any other valid
    // Base64 is refused with the caller's sentence.
    if (!decoded || !trim(*decoded).starts_with(UNTRUSTED_PREFIX)) {
        return std::unexpected(std::string(invalid));
    }
    return *decoded;
}

} // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
    if (!sodium_ready()) {
        return std::unexpected(std::string("la bibliothèque de signatures est indisponible."));
    }
    // Every 4 characters decode to at most 3 bytes, and the extra 3 cover a length that is not a
    // multiple of 4: 56 characters get a 45-byte buffer.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // With no characters to ignore, and end required to reach the text's end, trailing characters
    // after a valid prefix make the text invalid.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::unexpected(std::string("texte Base64 invalide."));
    }
    out.resize(length);
    return out;
}

std::expected<MinisignPublicKey, std::string> parse_public_key(std::string_view text) {
    constexpr std::string_view INVALID = "la clé publique des mises à jour est invalide.";
    std::string key_line(trim(text));
    if (key_line.empty()) {
        return std::unexpected(std::string("aucune clé publique des mises à jour n’est configurée."));
    }
    if (!key_line.starts_with(UNTRUSTED_PREFIX)) {
        // Either the bare key line, or the whole file in Base64.
        if (auto decoded = base64_decode(key_line); decoded && trim(*decoded).starts_with(UNTRUSTED_PREFIX)) {
            key_line = *decoded;
        }
    }
    if (key_line.starts_with(UNTRUSTED_PREFIX)) {
        auto lines = lines_of(key_line);
        if (lines.size() < 2) {
            return std::unexpected(std::string(INVALID));
        }
        // The line after the untrusted comment holds the key itself in Base64.
        key_line = std::string(trim(lines[1]));
    }
    auto bytes = base64_decode(key_line);
    // 42 bytes: the algorithm "Ed" (2), the key id (8) and the Ed25519 public key (32), matching
    // the copy offsets below.
    if (!bytes || bytes->size() != 42 || bytes->compare(0, 2, "Ed") != 0) {
        return std::unexpected(std::string(INVALID));
    }
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
    std::memcpy(key.key.data(), bytes->data() + 10, 32);
    return key;
}

std::expected<MinisignSignature, std::string> parse_signature(std::string_view text) {
    constexpr std::string_view INVALID = "la signature de la mise à jour est illisible.";
    auto file = file_text(text, INVALID);
    if (!file) {
        return std::unexpected(file.error());
    }
    auto lines = lines_of(*file);
    // Lines in order: untrusted comment, signature in Base64, trusted comment, global signature in
    // Base64.
    if (lines.size() < 4 || !lines[0].starts_with(UNTRUSTED_PREFIX) || !lines[2].starts_with(TRUSTED_PREFIX)) {
        return std::unexpected(std::string(INVALID));
    }
    auto signature_bytes = base64_decode(trim(lines[1]));
    auto global_bytes = base64_decode(trim(lines[3]));
    // 74 bytes: algorithm (2), key id (8), signature (64); the global signature is a bare 64-byte
    // signature.
    if (!signature_bytes || signature_bytes->size() != 74 || !global_bytes || global_bytes->size() != 64) {
        return std::unexpected(std::string(INVALID));
    }
    MinisignSignature signature;
    // "ED" marks the hashed form and "Ed" keeps the default false; any other algorithm is refused.
    const std::string algorithm = signature_bytes->substr(0, 2);
    if (algorithm == "ED") {
        signature.prehashed = true;
    } else if (algorithm != "Ed") {
        return std::unexpected(std::string(INVALID));
    }
    std::memcpy(signature.key_id.data(), signature_bytes->data() + 2, 8);
    std::memcpy(signature.signature.data(), signature_bytes->data() + 10, 64);
    // Only the prefix is cut, with no trimming, because verify_trusted_comment signs these exact
    // bytes.
    signature.trusted_comment = std::string(lines[2].substr(TRUSTED_PREFIX.size()));
    std::memcpy(signature.global_signature.data(), global_bytes->data(), 64);
    return signature;
}

namespace {

constexpr std::string_view REFUSED = "la signature de la mise à jour ne correspond pas à la clé de l’application.";
constexpr std::string_view MISMATCH =
    "le paquet téléchargé ne correspond pas à sa signature : il est incomplet ou a été modifié.";

// The signature of the trusted comment, made over the data's signature followed by the comment.
std::expected<std::string, std::string> verify_trusted_comment(const MinisignPublicKey& key,
                                                               const MinisignSignature& signature) {
    // The signed message is the 64 signature bytes followed by the comment's bytes.
    std::string global(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
    global += signature.trusted_comment;
    if (crypto_sign_verify_detached(signature.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                                    key.key.data()) != 0) {
        return std::unexpected(std::string("le commentaire signé de la mise à jour a été altéré."));
    }
    return signature.trusted_comment;
}

// The outcome for a signature that names the key, once its signature of the data was checked.
// The trusted comment's signature covers the data's signature too: when it verifies, this key made
// the signature, and a data signature that fails says that the bytes are not those that were
// signed (a truncated or altered package), not that another key signed them.
std::expected<std::string, std::string> judge_signature(const MinisignPublicKey& key,
                                                        const MinisignSignature& signature, bool data_verified) {
    // The comment is always checked, so that a data failure can be explained: data valid gives the
    // comment result (possibly its own "altered" error); data invalid with a valid comment gives
    // MISMATCH; both invalid give REFUSED.
    auto trusted = verify_trusted_comment(key, signature);
    if (data_verified) {
        return trusted;
    }
    return std::unexpected(std::string(trusted ? MISMATCH : REFUSED));
}

} // namespace

// m_state is a 384-byte buffer in the header and finish returns 64 bytes: the build fails if
// libsodium's state grows past it or its largest hash differs.
static_assert(sizeof(crypto_generichash_state) <= 384);
static_assert(crypto_generichash_BYTES_MAX == 64);

MinisignHasher::MinisignHasher() {
    (void)sodium_ready();
    // No key, and a 64-byte output, which is BLAKE2b-512.
    crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(m_state.data()), nullptr, 0,
                            crypto_generichash_BYTES_MAX);
}

void MinisignHasher::update(std::string_view data) {
    crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(m_state.data()),
                              reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

std::array<std::uint8_t, 64> MinisignHasher::finish() {
    std::array<std::uint8_t, 64> hash{};
    crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(m_state.data()), hash.data(), hash.size());
    return hash;
}

std::expected<std::string, std::string> verify_hashed(const MinisignPublicKey& key, const MinisignSignature& signature,
                                                      const std::array<std::uint8_t, 64>& hash) {
    if (!sodium_ready()) {
        return std::unexpected(std::string("la bibliothèque de signatures est indisponible."));
    }
    // A legacy "Ed" signature covers the bytes, not their hash, so it cannot be checked from a
    // hash and is refused with the key sentence.
    if (!signature.prehashed || key.key_id != signature.key_id) {
        return std::unexpected(std::string(REFUSED));
    }
    return judge_signature(
        key, signature,
        crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(), key.key.data()) == 0);
}

std::expected<std::string, std::string> verify_signer(const MinisignPublicKey& key,
                                                      const MinisignSignature& signature) {
    if (!sodium_ready()) {
        return std::unexpected(std::string("la bibliothèque de signatures est indisponible."));
    }
    // Only the key id and the trusted comment are checked; the data signature may still fail once
    // the package is known.
    if (key.key_id != signature.key_id) {
        return std::unexpected(std::string(REFUSED));
    }
    return verify_trusted_comment(key, signature);
}

std::expected<std::string, std::string> verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                                               std::string_view data) {
    if (!sodium_ready()) {
        return std::unexpected(std::string("la bibliothèque de signatures est indisponible."));
    }
    if (key.key_id != signature.key_id) {
        return std::unexpected(std::string(REFUSED));
    }
    // The hashed form hashes the whole data in one go and reuses verify_hashed, which repeats the
    // key id check.
    if (signature.prehashed) {
        MinisignHasher hasher;
        hasher.update(data);
        return verify_hashed(key, signature, hasher.finish());
    }
    return judge_signature(key, signature,
                           crypto_sign_verify_detached(signature.signature.data(),
                                                       reinterpret_cast<const unsigned char*>(data.data()),
                                                       data.size(), key.key.data()) == 0);
}

} // namespace kivo::update

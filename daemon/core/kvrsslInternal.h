// Pieces of the password encryption shared with its tests: the built-in key
// pair and the key scrambling.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kvrssl {

// PEM text of the public key ("PUBLIC KEY" form).
extern const char kPublicKeyPem[];
// The private key's PEM text, scrambled, as Base64 on one line.
extern const char kScrambledPrivateKey[];

// Bytes that are wiped when they go (key texts, plain text).
class SecureBytes {
public:
    SecureBytes() = default;
    explicit SecureBytes(size_t n) : bytes(n) {}
    ~SecureBytes();
    SecureBytes(SecureBytes&& other) noexcept : bytes(std::move(other.bytes)) {}
    SecureBytes& operator=(SecureBytes&& other) noexcept;
    SecureBytes(const SecureBytes&) = delete;
    SecureBytes& operator=(const SecureBytes&) = delete;

    unsigned char* data() { return bytes.data(); }
    const unsigned char* data() const { return bytes.data(); }
    size_t size() const { return bytes.size(); }
    bool empty() const { return bytes.empty(); }
    // Shortens without reallocating; the cut-off bytes are wiped.
    void shrink(size_t n);
    void wipe();

private:
    std::vector<unsigned char> bytes;
};

// The scrambling of kvrsslEncryptRSAKey, in place, and its inverse.
void scramble(unsigned char* p, size_t n);
void unscramble(unsigned char* p, size_t n);

// Base64 without line breaks. decode: empty on invalid text.
std::string encodeBase64(const unsigned char* p, size_t n);
SecureBytes decodeBase64(const char* text, size_t len);

// Base64 rules of the stored passwords.
size_t decodedLength(const char* text, size_t len);
bool looksLikeCipherText(const char* text, size_t len);

// Decodes and unscrambles a scrambled key text; empty on failure.
SecureBytes unscrambleKey(const char* base64);

} // namespace kvrssl

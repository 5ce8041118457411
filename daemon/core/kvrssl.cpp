// Password encryption on OpenSSL 3 (EVP key interfaces only).
#define OPENSSL_API_COMPAT 30000
#define OPENSSL_NO_DEPRECATED

#include "core/kvrssl.h"
#include "core/kvrsslInternal.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

namespace kvrssl {

namespace {

// A 1024-bit key encrypts at most 117 bytes with PKCS #1 v1.5 padding and
// gives 128 bytes of cipher text, 172 characters of Base64.
constexpr unsigned kMaxPlain = 117;
constexpr unsigned kMinDecryptSize = 128;
constexpr int kMinEncryptSize = 176;

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

bool isB64Char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Copies at most size - 1 bytes and terminates; the number of bytes copied.
size_t copyOut(char* out, unsigned size, const char* src, size_t n)
{
    if (size == 0)
        return 0;
    size_t k = n < size - 1 ? n : size - 1;
    std::memcpy(out, src, k);
    out[k] = '\0';
    return k;
}

PkeyPtr readPrivateKey(const SecureBytes& pem)
{
    if (pem.empty() || pem.size() > INT_MAX)
        return nullptr;
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio)
        return nullptr;
    // A null passphrase callback with no user data: an encrypted key fails
    // instead of prompting on the terminal.
    return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
}

PkeyPtr readPublicKey()
{
    BioPtr bio(BIO_new_mem_buf(kPublicKeyPem, -1));
    if (!bio)
        return nullptr;
    return PkeyPtr(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

} // namespace

SecureBytes::~SecureBytes() { wipe(); }

SecureBytes& SecureBytes::operator=(SecureBytes&& other) noexcept
{
    if (this != &other) {
        wipe();
        bytes = std::move(other.bytes);
    }
    return *this;
}

void SecureBytes::shrink(size_t n)
{
    if (n < bytes.size()) {
        OPENSSL_cleanse(bytes.data() + n, bytes.size() - n);
        bytes.resize(n);
    }
}

void SecureBytes::wipe()
{
    if (!bytes.empty())
        OPENSSL_cleanse(bytes.data(), bytes.size());
}

namespace {

void invertAll(unsigned char* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        p[i] = static_cast<unsigned char>(~p[i]);
}

// Swaps the pairs (0, 1), (2, 3), ... whose second byte is not the last.
void swapPairs(unsigned char* p, size_t n)
{
    if (n <= 2)
        return;
    for (size_t i = 0; i + 1 < n - 1; i += 2)
        std::swap(p[i], p[i + 1]);
}

} // namespace

void scramble(unsigned char* p, size_t n)
{
    invertAll(p, n);
    // Each byte takes in its (not yet changed) successor; the last one
    // takes in the terminating zero and so stays as it is.
    for (size_t i = 0; i + 1 < n; ++i)
        p[i] ^= p[i + 1];
    swapPairs(p, n);
    invertAll(p, n);
}

void unscramble(unsigned char* p, size_t n)
{
    invertAll(p, n);
    swapPairs(p, n);
    // From the end towards the start: each byte's successor is already
    // restored.
    for (size_t i = n; i-- > 1;)
        p[i - 1] ^= p[i];
    invertAll(p, n);
}

std::string encodeBase64(const unsigned char* p, size_t n)
{
    if (n > static_cast<size_t>(INT_MAX / 4 * 3 - 3))
        return std::string();
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
    if (len < 0)
        return std::string();
    out.resize(static_cast<size_t>(len));
    return out;
}

size_t decodedLength(const char* text, size_t len)
{
    if (len == 0)
        return 0;
    size_t n = len * 3 / 4;
    if (len >= 2 && text[len - 1] == '=' && text[len - 2] == '=')
        n -= 2;
    else if (text[len - 1] == '=')
        n -= 1;
    return n;
}

bool looksLikeCipherText(const char* text, size_t len)
{
    // Length a multiple of 4, at least 128, and one run of Base64 quanta of
    // which only the last may carry "=" or "==" padding: the same as the
    // expression ^([A-Za-z0-9+/]{4})*([A-Za-z0-9+/]{4}|[A-Za-z0-9+/]{3}=|[A-Za-z0-9+/]{2}==)$
    // but independent of the locale's collation of character ranges.
    if (len < kMinDecryptSize || len % 4 != 0)
        return false;
    for (size_t i = 0; i + 2 < len; ++i)
        if (!isB64Char(text[i]))
            return false;
    const char a = text[len - 2];
    const char b = text[len - 1];
    if (isB64Char(a))
        return isB64Char(b) || b == '=';
    return a == '=' && b == '=';
}

SecureBytes decodeBase64(const char* text, size_t len)
{
    if (len == 0 || len % 4 != 0 || len > static_cast<size_t>(INT_MAX))
        return SecureBytes();
    SecureBytes out(len / 4 * 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text), static_cast<int>(len));
    if (n < 0)
        return SecureBytes();
    // EVP_DecodeBlock counts padding as data; the text's own rule says how
    // many bytes are real.
    out.shrink(decodedLength(text, len));
    return out;
}

SecureBytes unscrambleKey(const char* base64)
{
    SecureBytes key = decodeBase64(base64, std::strlen(base64));
    unscramble(key.data(), key.size());
    return key;
}

} // namespace kvrssl

using namespace kvrssl;

extern "C" int kvrsslDecrypt(const char* input, char* output, unsigned size)
{
    if (!input || !output || size <= kMinDecryptSize)
        return -1;
    const size_t len = std::strlen(input);
    if (!looksLikeCipherText(input, len)) {
        // A password typed in plain into the encrypted field still works.
        copyOut(output, size, input, len);
        return static_cast<int>(size > INT_MAX ? INT_MAX : size);
    }
    output[0] = '\0';

    // The key text lives only for this call and is wiped when it goes, so
    // concurrent calls do not share it.
    PkeyPtr key;
    {
        SecureBytes pem = unscrambleKey(kScrambledPrivateKey);
        key = readPrivateKey(pem);
    }
    SecureBytes cipher = decodeBase64(input, len);
    if (!key || cipher.empty()) {
        ERR_clear_error();
        return -1;
    }

    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    size_t plainLen = 0;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
        ERR_clear_error();
        return -1;
    }
    // Libraries that answer a bad padding with a made-up plain text
    // (implicit rejection) are told not to: text that is no cipher text for
    // this key must fail. Libraries without the setting ignore it.
    unsigned int implicitRejection = 0;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_uint("implicit-rejection", &implicitRejection), OSSL_PARAM_END};
    EVP_PKEY_CTX_set_params(ctx.get(), params);
    ERR_clear_error();
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &plainLen, cipher.data(), cipher.size()) <= 0) {
        ERR_clear_error();
        return -1;
    }
    SecureBytes plain(plainLen + 1);
    if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &plainLen, cipher.data(), cipher.size()) <= 0 ||
        plainLen > INT_MAX) {
        ERR_clear_error();
        return -1;
    }
    copyOut(output, size, reinterpret_cast<const char*>(plain.data()), plainLen);
    return static_cast<int>(plainLen);
}

extern "C" int kvrsslEncrypt(const unsigned char* input, char* output, unsigned length, int size)
{
    if (!input || !output || length > kMaxPlain || size <= kMinEncryptSize)
        return -1;
    PkeyPtr key = readPublicKey();
    if (!key) {
        ERR_clear_error();
        return -1;
    }
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    size_t cipherLen = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &cipherLen, input, length) <= 0) {
        ERR_clear_error();
        return -1;
    }
    std::vector<unsigned char> cipher(cipherLen);
    if (EVP_PKEY_encrypt(ctx.get(), cipher.data(), &cipherLen, input, length) <= 0) {
        ERR_clear_error();
        return -1;
    }
    const std::string text = encodeBase64(cipher.data(), cipherLen);
    if (text.empty())
        return -1;
    return static_cast<int>(copyOut(output, static_cast<unsigned>(size), text.data(), text.size()));
}

extern "C" int kvrsslEncodeBaseLength(int n)
{
    if (n < 0)
        return -1;
    const int64_t b = (static_cast<int64_t>(n) + 2) / 3 * 4;
    const int64_t total = b + (b / 72) * 2;
    return total > INT_MAX ? -1 : static_cast<int>(total);
}

extern "C" int kvrsslEncryptRSAKey(const char* key, char* output, int size)
{
    if (!key || !output)
        return -1;
    const size_t n = std::strlen(key);
    if (n == 0 || n > static_cast<size_t>(INT_MAX))
        return -1;
    const int allowance = kvrsslEncodeBaseLength(static_cast<int>(n));
    if (allowance < 0 || size <= allowance)
        return -1;
    SecureBytes copy(n);
    std::memcpy(copy.data(), key, n);
    scramble(copy.data(), n);
    const std::string text = encodeBase64(copy.data(), n);
    if (text.empty())
        return -1;
    copyOut(output, static_cast<unsigned>(size), text.data(), text.size());
    return static_cast<int>(n);
}

// Password encryption: round trips, the length rules and bounds, inputs
// that are no cipher text, and interoperation with the openssl tool.
#include "TestSupport.h"

#include "core/kvrssl.h"
#include "core/kvrsslInternal.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

using tvx::test::Process;
using tvx::test::TempDir;

namespace {

// Encrypts a text; "" when encryption fails.
std::string encrypt(const std::string& plain, int size = 177)
{
    std::string out(static_cast<size_t>(size > 0 ? size : 1), 'X');
    int n = kvrsslEncrypt(reinterpret_cast<const unsigned char*>(plain.data()), out.data(),
                          static_cast<unsigned>(plain.size()), size);
    if (n < 0)
        return std::string();
    EXPECT_EQ(std::strlen(out.c_str()), static_cast<size_t>(n));
    return out.substr(0, static_cast<size_t>(n));
}

struct Decrypted {
    int result;
    std::string text;
};

Decrypted decrypt(const std::string& input, unsigned size = 129)
{
    std::string out(size, 'X');
    int n = kvrsslDecrypt(input.c_str(), out.data(), size);
    return {n, std::string(out.c_str())};
}

// Runs a shell command line; its standard output, or "" when it failed.
std::string shell(const std::string& cmd)
{
    Process p;
    if (!p.start({"sh", "-c", cmd}))
        return std::string();
    EXPECT_EQ(p.wait(), 0) << cmd << "\n" << p.err();
    return p.out();
}

TEST(Kvrssl, EncodeBaseLength)
{
    const std::pair<int, int> cases[] = {{0, 0},     {1, 4},     {2, 4},  {3, 4},  {4, 8},
                                         {54, 74},   {53, 74},   {52, 74}, {51, 68}, {128, 176}, {117, 160},
                                         {-1, -1},   {INT_MAX, -1}};
    for (auto [n, expected] : cases)
        EXPECT_EQ(kvrsslEncodeBaseLength(n), expected) << n;
}

TEST(Kvrssl, RoundTrip)
{
    const std::string cases[] = {"", "x", "secret", "Pass word with blanks", std::string(117, 'z'),
                                 "\xc3\xa4\xc3\xb6\xc3\xbc-utf8", "12345678901234567890"};
    for (const auto& plain : cases) {
        const std::string cipher = encrypt(plain);
        ASSERT_EQ(cipher.size(), 172u) << plain;
        // Random padding: the same text encrypts differently each time.
        EXPECT_NE(encrypt(plain), cipher);
        const Decrypted d = decrypt(cipher);
        EXPECT_EQ(d.result, static_cast<int>(plain.size())) << plain;
        EXPECT_EQ(d.text, plain);
    }
}

TEST(Kvrssl, EncryptBounds)
{
    std::string out(300, '\0');
    const std::string p117(117, 'a'), p118(118, 'a');
    const auto* in117 = reinterpret_cast<const unsigned char*>(p117.data());
    EXPECT_EQ(kvrsslEncrypt(in117, out.data(), 117, 177), 172);
    EXPECT_EQ(kvrsslEncrypt(reinterpret_cast<const unsigned char*>(p118.data()), out.data(), 118, 300), -1);
    EXPECT_EQ(kvrsslEncrypt(in117, out.data(), 117, 176), -1);
    EXPECT_EQ(kvrsslEncrypt(in117, out.data(), 117, -1), -1);
    EXPECT_EQ(kvrsslEncrypt(nullptr, out.data(), 5, 177), -1);
    EXPECT_EQ(kvrsslEncrypt(in117, nullptr, 5, 177), -1);
}

TEST(Kvrssl, DecryptBoundsAndPassThrough)
{
    std::string out(200, 'X');
    EXPECT_EQ(kvrsslDecrypt(nullptr, out.data(), 129), -1);
    EXPECT_EQ(kvrsslDecrypt("abc", out.data(), 128), -1);
    EXPECT_EQ(kvrsslDecrypt("abc", out.data(), 0), -1);
    EXPECT_EQ(kvrsslDecrypt("abc", nullptr, 129), -1);

    // Text that is no cipher text is passed through; the result is the size.
    struct Case {
        std::string input;
        unsigned size;
        std::string output;
    } cases[] = {
        {"", 129, ""},
        {"plainpassword1234567", 129, "plainpassword1234567"},
        {std::string(127, 'A'), 129, std::string(127, 'A')},     // too short to be cipher text
        {std::string(130, 'A'), 200, std::string(130, 'A')},     // not a multiple of 4
        {std::string(100, 'A') + "=" + std::string(27, 'A'), 200, std::string(100, 'A') + "=" + std::string(27, 'A')},
        {std::string(125, 'A') + "===", 200, std::string(125, 'A') + "==="},
        {std::string(126, 'A') + "=A", 200, std::string(126, 'A') + "=A"},
        {std::string(128, '!'), 200, std::string(128, '!')},
        {std::string(150, 'p') + "!", 129, std::string(128, 'p')},  // cut to size - 1
    };
    for (const auto& c : cases) {
        const Decrypted d = decrypt(c.input, c.size);
        EXPECT_EQ(d.result, static_cast<int>(c.size)) << c.input;
        EXPECT_EQ(d.text, c.output) << c.input;
    }
}

TEST(Kvrssl, NoCipherTextGivesMinusOne)
{
    const std::string cipher = encrypt("secret");
    std::string flipped = cipher;
    flipped[40] = flipped[40] == 'A' ? 'B' : 'A';
    const std::string cases[] = {
        std::string(128, 'A'),                                 // Base64, 96 bytes: wrong length for the key
        std::string(172, 'A'),                                 // 128 zero bytes
        std::string(168, 'Q') + "ab==",                        // padded, wrong length
        flipped,                                               // damaged cipher text
        cipher.substr(0, 168),                                 // truncated
        "QUJD" + cipher,                                       // too long
    };
    for (const auto& input : cases) {
        const Decrypted d = decrypt(input, 129);
        EXPECT_EQ(d.result, -1) << input;
        EXPECT_EQ(d.text, "") << input;
    }
}

TEST(Kvrssl, OpensslToolInterop)
{
    TempDir dir;
    tvx::test::writeFile(dir.file("pub.pem"), kvrssl::kPublicKeyPem);
    {
        kvrssl::SecureBytes key = kvrssl::unscrambleKey(kvrssl::kScrambledPrivateKey);
        tvx::test::writeFile(dir.file("priv.pem"), std::string(reinterpret_cast<const char*>(key.data()), key.size()));
    }
    // The embedded halves belong together.
    EXPECT_EQ(shell("openssl rsa -in " + dir.file("priv.pem") + " -pubout 2>/dev/null"), kvrssl::kPublicKeyPem);
    EXPECT_EQ(shell("openssl rsa -in " + dir.file("priv.pem") + " -noout -text 2>/dev/null | head -n1"),
              "Private-Key: (1024 bit, 2 primes)\n");

    // Encrypted by the tool, decrypted here.
    for (const std::string plain : {"vncpass", "A longer password, 42 characters long...", ""}) {
        tvx::test::writeFile(dir.file("plain"), plain);
        const std::string cipher =
            shell("openssl pkeyutl -encrypt -pubin -inkey " + dir.file("pub.pem") +
                  " -pkeyopt rsa_padding_mode:pkcs1 -in " + dir.file("plain") + " | base64 -w0");
        ASSERT_EQ(cipher.size(), 172u) << plain;
        const Decrypted d = decrypt(cipher);
        EXPECT_EQ(d.result, static_cast<int>(plain.size()));
        EXPECT_EQ(d.text, plain);
    }

    // Encrypted here, decrypted by the tool.
    tvx::test::writeFile(dir.file("cipher.b64"), encrypt("smbpass"));
    EXPECT_EQ(shell("base64 -d " + dir.file("cipher.b64") + " | openssl pkeyutl -decrypt -inkey " +
                    dir.file("priv.pem") + " -pkeyopt rsa_padding_mode:pkcs1"),
              "smbpass");
}

TEST(Kvrssl, ScrambleKeyKnownAnswers)
{
    const std::pair<const char*, const char*> cases[] = {
        {"a", "YQ=="}, {"ab", "/GI="}, {"abc", "/vxj"}, {"abcd", "/vz4ZA=="}, {"abcde", "/vz++GU="}};
    for (auto [key, expected] : cases) {
        char out[64];
        const int n = static_cast<int>(std::strlen(key));
        EXPECT_EQ(kvrsslEncryptRSAKey(key, out, sizeof out), n) << key;
        EXPECT_STREQ(out, expected);
    }
}

TEST(Kvrssl, ScrambleKeyRoundTripAndBounds)
{
    std::string key;
    for (int n = 1; n <= 100; ++n) {
        key += static_cast<char>(' ' + (n * 37) % 90);
        const int allowance = kvrsslEncodeBaseLength(n);
        std::string out(static_cast<size_t>(allowance) + 1, 'X');
        EXPECT_EQ(kvrsslEncryptRSAKey(key.c_str(), out.data(), allowance), -1) << n;
        ASSERT_EQ(kvrsslEncryptRSAKey(key.c_str(), out.data(), allowance + 1), n) << n;
        kvrssl::SecureBytes back = kvrssl::unscrambleKey(out.c_str());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.data()), back.size()), key) << n;
    }
    char out[16];
    EXPECT_EQ(kvrsslEncryptRSAKey("", out, sizeof out), -1);
    EXPECT_EQ(kvrsslEncryptRSAKey(nullptr, out, sizeof out), -1);
    EXPECT_EQ(kvrsslEncryptRSAKey("abc", nullptr, sizeof out), -1);

    // The embedded key is kept in exactly this form.
    kvrssl::SecureBytes pem = kvrssl::unscrambleKey(kvrssl::kScrambledPrivateKey);
    const std::string pemText(reinterpret_cast<const char*>(pem.data()), pem.size());
    EXPECT_EQ(pemText.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
    std::string again(2000, '\0');
    ASSERT_EQ(kvrsslEncryptRSAKey(pemText.c_str(), again.data(), 2000), static_cast<int>(pemText.size()));
    EXPECT_STREQ(again.c_str(), kvrssl::kScrambledPrivateKey);
    EXPECT_EQ(std::strlen(kvrssl::kScrambledPrivateKey), 1184u);
}

} // namespace

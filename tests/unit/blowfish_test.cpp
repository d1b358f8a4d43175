/*
 * Tests the Blowfish cipher against published vectors and against OpenSSL's key schedule and block
 * function, then tests the tokens built on it. Blocks are passed as two 32-bit halves that be32
 * reads big-endian from the text. A schedule made by blowfish_init serves both encipher and
 * decipher. The token tests check lengths, the character set, the order of the characters, the
 * round trip through blowfish_decrypt, and that threads get the same tokens as one thread.
 */
#include "blowfish.h"

#define OPENSSL_SUPPRESS_DEPRECATED  // BF_* is deprecated in OpenSSL 3 but remains the reference
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <openssl/blowfish.h>

namespace {

uint32_t be32(const unsigned char *b) {
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

std::string from_hex(std::string_view hex) {
    std::string out;
    // Reads two hex digits per byte; an odd last digit is ignored.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

}  // namespace

TEST(Blowfish, PublishedVectors) {
    struct Case {
        const char *key, *plain, *cipher;
    };
    constexpr Case cases[] = {
        {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
        {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
        {"3000000000000000", "1000000000000001", "7d856f9a613063f2"},
        {"1111111111111111", "1111111111111111", "2466dd878b963c9d"},
        {"0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
        {"fedcba9876543210", "0123456789abcdef", "0aceab0fc6a0a28d"},
        {"7ca110454a1a6e57", "01a1d6d039776742", "59c68245eb05282b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        BlowfishSchedule bf;
        blowfish_init(bf, from_hex(c.key));
        const std::string p = from_hex(c.plain), x = from_hex(c.cipher);
        uint32_t l = be32(reinterpret_cast<const unsigned char *>(p.data()));
        uint32_t r = be32(reinterpret_cast<const unsigned char *>(p.data()) + 4);
        blowfish_encipher(bf, l, r);
        EXPECT_EQ(l, be32(reinterpret_cast<const unsigned char *>(x.data())));
        EXPECT_EQ(r, be32(reinterpret_cast<const unsigned char *>(x.data()) + 4));
        // Deciphering with the same schedule must bring back the plain block; only the left half
        // is compared.
        blowfish_decipher(bf, l, r);
        EXPECT_EQ(l, be32(reinterpret_cast<const unsigned char *>(p.data())));
    }
}

TEST(Blowfish, AgreesWithOpenSslOnRandomKeys) {
    std::mt19937 rng(4711);
    for (int round = 0; round < 200; round++) {
        std::string key(1 + rng() % 80, '\0');  // past 72 bytes the key wraps in both
        for (auto &c : key) c = char(rng());
        BF_KEY ref;
        BF_set_key(&ref, int(key.size()), reinterpret_cast<const unsigned char *>(key.data()));
        BlowfishSchedule bf;
        blowfish_init(bf, key);
        for (int block = 0; block < 4; block++) {
            // BF_encrypt works on data in place, so l and r keep the plain copy for the schedule
            // under test.
            BF_LONG data[2] = {static_cast<BF_LONG>(rng()), static_cast<BF_LONG>(rng())};
            uint32_t l = uint32_t(data[0]), r = uint32_t(data[1]);
            BF_encrypt(data, &ref);
            blowfish_encipher(bf, l, r);
            ASSERT_EQ(l, uint32_t(data[0])) << "round " << round;
            ASSERT_EQ(r, uint32_t(data[1])) << "round " << round;
        }
    }
}

TEST(BlowfishToken, LengthsAlphabetAndRoundTrip) {
    struct Case {
        std::string_view text;
        size_t len;
    };
    // Each 8-byte block of text gives 12 characters: 8 characters make 12, 9 make 24, the 17 of
    // the last case make three blocks and 36, and empty text gives none.
    const Case cases[] = {{"", 0}, {"a", 12}, {"admin:se", 12}, {"admin:sec", 24}, {"user:password1234", 36}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const std::string token = blowfish_encrypt(c.text, c.text);
        EXPECT_EQ(token.size(), c.len);
        EXPECT_EQ(token.find_first_not_of(base64), std::string::npos);
        EXPECT_EQ(blowfish_encrypt(c.text, c.text), token) << "same key and text give the same token";
        EXPECT_EQ(blowfish_decrypt(c.text, token), c.text);
    }
    EXPECT_NE(blowfish_encrypt("k1", "text"), blowfish_encrypt("k2", "text"));
}

TEST(BlowfishToken, LayoutIsRightHalfThenLeftLowBitsFirst) {
    // One block: the 12 characters are the enciphered right half then the left half, each
    // least significant 6 bits first.
    const std::string key = "user:pass", text = "user:pas";
    BlowfishSchedule bf;
    blowfish_init(bf, key);
    uint32_t l = be32(reinterpret_cast<const unsigned char *>(text.data()));
    uint32_t r = be32(reinterpret_cast<const unsigned char *>(text.data()) + 4);
    blowfish_encipher(bf, l, r);
    std::string want;
    // Six characters of 6 bits cover 36 bits, so the sixth character of each half holds only bits
    // 30 and 31, with four zero bits above them.
    for (uint32_t v : {r, l})
        for (int i = 0; i < 6; i++) want += base64[(v >> (6 * i)) & 63];
    EXPECT_EQ(blowfish_encrypt(key, text), want);
}

TEST(BlowfishToken, AlphabetDecoding) {
    for (int i = 0; i < 64; i++) EXPECT_EQ(base64dec(base64[i]), i);
    // '+', NUL and 0xff all decode to 0, the same value as base64[0].
    EXPECT_EQ(base64dec('+'), 0);
    EXPECT_EQ(base64dec('\0'), 0);
    EXPECT_EQ(base64dec('\xff'), 0);
}

TEST(BlowfishToken, EightThreadsGiveSingleThreadedResults) {
    std::vector<std::string> texts;
    for (int i = 0; i < 32; i++) texts.push_back("user" + std::to_string(i) + ":password" + std::to_string(i * 7));
    std::vector<std::string> want;
    // The expected tokens are made on one thread before any worker starts.
    for (const auto &t : texts) want.push_back(blowfish_encrypt(t, t));

    std::vector<std::vector<std::string>> got(8);
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; w++)
        workers.emplace_back([&, w] {
            for (int rep = 0; rep < 20; rep++)
                for (size_t i = 0; i < texts.size(); i++) {
                    // Each worker starts w texts along, so different workers encrypt different
                    // texts at the same moment.
                    const auto &t = texts[(i + size_t(w)) % texts.size()];
                    std::string token = blowfish_encrypt(t, t);
                    // The first repetition records each token; a later one that disagrees
                    // overwrites it with a marker the final comparison cannot match.
                    if (rep == 0) got[size_t(w)].push_back(std::move(token));
                    else if (token != got[size_t(w)][i]) got[size_t(w)][i] = "<differs>";
                }
        });
    for (auto &t : workers) t.join();
    for (int w = 0; w < 8; w++)
        for (size_t i = 0; i < texts.size(); i++) EXPECT_EQ(got[size_t(w)][i], want[(i + size_t(w)) % texts.size()]);
}

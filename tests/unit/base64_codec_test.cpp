#include "base64_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

namespace {

std::optional<std::string> decode(std::string_view text, size_t cap = 256) {
    std::string out(cap, 'X');
    const int64_t n = from64tobits(out.data(), cap, text);
    if (n < 0) {
        if (cap) {
            EXPECT_EQ(out[0], '\0');
        }
        return std::nullopt;
    }
    EXPECT_EQ(out[size_t(n)], '\0') << "result not terminated";
    return out.substr(0, size_t(n));
}

}  // namespace

TEST(Base64, EncodeVectors) {
    struct Case {
        std::string_view in, want;
    };
    const Case cases[] = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
        {std::string_view("\0\xff\xfe", 3), "AP/+"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(to64frombits(c.in), c.want);
        EXPECT_EQ(decode(c.want).value_or("<fail>"), std::string(c.in)) << "round trip";
    }
}

TEST(Base64, DecodeTable) {
    struct Case {
        std::string_view text;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"QWxhZGRpbjpvcGVuIHNlc2FtZQ==", "Aladdin:open sesame"},
        {"+ QWxhZGRpbjpvcGVuIHNlc2FtZQ==", "Aladdin:open sesame"},  // challenge continuation
        {"Zm9v\r\nZm9v", "foo"},                                      // ends at CR
        {"\rZm9v", ""},
        {"", ""},
        {"Zm9vYg==\r\n", "foob"},      // a padded group may end the line
        {"Zm9", std::nullopt},         // group cut short
        {"Zm9vY", std::nullopt},
        {"Zm9*", std::nullopt},        // outside the alphabet
        {"Z\xc3\xa9v", std::nullopt},  // bytes of 128 and above
        {std::string_view("Zm\0v", 4), std::nullopt},
        {"Zg=A", std::nullopt},        // third "=" needs a fourth
        {"=Zm9", std::nullopt},
        {"Zm 9", std::nullopt},
        {"+Zm9v", std::nullopt},       // "+" alone is a base64 letter, the group is then short
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(decode(c.text), c.want);
    }
}

// Only the one canonical text of some bytes decodes: nothing follows the padding, and the bits of
// the symbol before it that no output byte takes are zero.
TEST(Base64, DecodeRefusesNonCanonicalText) {
    struct Case {
        std::string_view text;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"YQ==", "a"},
        {"YR==", std::nullopt},  // low four bits of "R" left over
        {"YQ+=", std::nullopt},  // "+" as a third symbol: 62 has its low two bits set
        {"YWE=", "aa"},
        {"YWF=", std::nullopt},
        {"YW/=", std::nullopt},
        {"YW8=", "ao"},          // 60: low two bits clear
        {"+/8=", "\xfb\xff"},
        {"Zm9vYg==trailing", std::nullopt},
        {"Zm9vYg==Zm9v", std::nullopt},
        {"Zm8=Zm9v", std::nullopt},
        {"Zg===", std::nullopt},
        {"Zg== ", std::nullopt},
        {std::string_view("Zg==\0", 5), std::nullopt},
        {"Zg==\r", "f"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(decode(c.text), c.want);
    }
}

TEST(Base64, DecodeRefusesOutputThatDoesNotFit) {
    // "foobar" needs 6 bytes plus the terminator.
    EXPECT_EQ(decode("Zm9vYmFy", 7), "foobar");
    EXPECT_EQ(decode("Zm9vYmFy", 6), std::nullopt);
    EXPECT_EQ(decode("Zg==", 2), "f");
    EXPECT_EQ(decode("Zg==", 1), std::nullopt);
    char none;
    EXPECT_EQ(from64tobits(&none, 0, "Zg=="), -1);
}

TEST(Base64, RoundTripsEveryByteValue) {
    std::string all;
    for (int i = 0; i < 256; i++) all += char(i);
    for (size_t len = 0; len <= all.size(); len += 37) {
        const std::string in = all.substr(0, len);
        const std::string text = to64frombits(in);
        EXPECT_EQ(text.size(), (len + 2) / 3 * 4);
        EXPECT_EQ(decode(text, len + 1), in);
    }
}

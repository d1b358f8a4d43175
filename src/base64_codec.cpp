#include "base64_codec.h"

#include <array>

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int8_t INVALID = -1;

constexpr std::array<int8_t, 256> make_inverse() {
    std::array<int8_t, 256> t{};
    for (auto &v : t) v = INVALID;
    for (int i = 0; i < 64; i++) t[static_cast<unsigned char>(ALPHABET[i])] = static_cast<int8_t>(i);
    return t;
}
constexpr std::array<int8_t, 256> INVERSE = make_inverse();

int value_of(char c) { return INVERSE[static_cast<unsigned char>(c)]; }

}  // namespace

std::string to64frombits(std::string_view in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        const uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
        out += ALPHABET[v >> 18];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
        out += ALPHABET[v & 63];
    }
    if (const size_t rest = in.size() - i; rest > 0) {
        uint32_t v = uint32_t(uint8_t(in[i])) << 16;
        if (rest == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
        out += ALPHABET[v >> 18];
        out += ALPHABET[(v >> 12) & 63];
        out += rest == 2 ? ALPHABET[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

int64_t from64tobits(char *out, size_t out_size, std::string_view text) {
    if (out_size == 0) return -1;  // not even room for the terminator
    if (text.starts_with("+ ")) text.remove_prefix(2);
    if (text.empty() || text.front() == '\r') {
        out[0] = '\0';
        return 0;
    }
    size_t n = 0;
    size_t i = 0;
    const auto fail = [out] {
        out[0] = '\0';
        return int64_t(-1);
    };
    for (;;) {
        if (text.size() - i < 4) return fail();
        const int a = value_of(text[i]), b = value_of(text[i + 1]);
        const char c3 = text[i + 2], c4 = text[i + 3];
        const int c = c3 == '=' ? 0 : value_of(c3), d = c4 == '=' ? 0 : value_of(c4);
        if (a < 0 || b < 0 || c < 0 || d < 0) return fail();
        if (c3 == '=' && c4 != '=') return fail();
        const size_t bytes = c3 == '=' ? 1 : c4 == '=' ? 2 : 3;
        // The bits of the last symbol that fall outside the output must be zero: otherwise many
        // texts decode to the same bytes, and a check made on the text would not hold for them.
        if ((bytes == 1 && (b & 0xf) != 0) || (bytes == 2 && (c & 0x3) != 0)) return fail();
        if (bytes >= out_size - n) return fail();  // room for the bytes and the terminator
        const uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
        out[n++] = char(v >> 16);
        if (bytes > 1) out[n++] = char((v >> 8) & 0xff);
        if (bytes > 2) out[n++] = char(v & 0xff);
        i += 4;
        if (i == text.size() || text[i] == '\r') break;
        // Padding ends the text: what follows it would be silently dropped.
        if (bytes < 3) return fail();
    }
    out[n] = '\0';
    return int64_t(n);
}

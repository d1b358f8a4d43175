/*
 * Blowfish enciphering that turns text into printable tokens and back. Encrypt and decrypt each
 * build a fresh schedule from the key with blowfish_init, then run blocks through one Feistel
 * network, deciphering with the subkeys reversed. Text is cut into zero-padded 8-byte blocks, and
 * each block becomes twelve characters of the base64 table: right half first, six characters per
 * half, low bits first. Decrypting undoes these steps and cuts the result at the first zero byte.
 */
#include "blowfish.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "blowfish_tables.h"

namespace {

// Indexes the four S boxes with the bytes of x from high to low; the sums wrap modulo 2^32.
uint32_t feistel(const BlowfishSchedule &bf, uint32_t x) {
    return ((bf.S[0][x >> 24] + bf.S[1][(x >> 16) & 255]) ^ bf.S[2][(x >> 8) & 255]) + bf.S[3][x & 255];
}

// The text's bytes after the first of each half are read as signed values, so a byte from 128 up
// lowers the word; kept so that tokens stay the same for such passwords.
uint32_t half_from_text(const unsigned char *b) {
    const auto s = [](unsigned char c) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c))); };
    // For bytes 00 80 00 00 the word is 0xFF800000, not 0x00800000.
    return (uint32_t(b[0]) << 24) + (s(b[1]) << 16) + (s(b[2]) << 8) + s(b[3]);
}

void half_to_token(uint32_t v, std::string &out) {
    // Six groups of six bits cover 36 bits, so the last character carries only the top two bits of
    // v.
    for (int i = 0; i < 6; i++) {
        out += base64[v & 63];
        v >>= 6;
    }
}

uint32_t half_from_token(std::string_view six) {
    uint32_t v = 0;
    // Reads from the sixth character back so the first ends lowest, undoing half_to_token; bits
    // above 32 fall off.
    for (int i = 5; i >= 0; i--) v = (v << 6) | uint32_t(base64dec(six[size_t(i)]));
    return v;
}

constexpr std::array<int8_t, 256> make_token_inverse() {
    // Characters outside the table stay 0 and decode like the table's first character.
    std::array<int8_t, 256> t{};
    for (int i = 0; i < 64; i++) t[static_cast<unsigned char>(base64[i])] = static_cast<int8_t>(i);
    return t;
}
constexpr std::array<int8_t, 256> TOKEN_INVERSE = make_token_inverse();

// The sixteen rounds and the output whitening. Deciphering is the same network with the
// subkeys taken in reverse order.
void feistel_network(const BlowfishSchedule &bf, bool reverse, uint32_t &left, uint32_t &right) {
    auto subkey = [&](int i) { return bf.P[reverse ? 17 - i : i]; };
    uint32_t l = left, r = right;
    for (int i = 0; i < 16; i++) {
        l ^= subkey(i);
        r ^= feistel(bf, l);
        std::swap(l, r);
    }
    // Undoes the swap of the last round before the final whitening.
    std::swap(l, r);
    r ^= subkey(16);
    l ^= subkey(17);
    left = l;
    right = r;
}

}  // namespace

int base64dec(char c) { return TOKEN_INVERSE[static_cast<unsigned char>(c)]; }

void blowfish_encipher(const BlowfishSchedule &bf, uint32_t &left, uint32_t &right) {
    feistel_network(bf, false, left, right);
}

void blowfish_decipher(const BlowfishSchedule &bf, uint32_t &left, uint32_t &right) {
    feistel_network(bf, true, left, right);
}

void blowfish_init(BlowfishSchedule &bf, std::string_view key) {
    memcpy(bf.P, BF_INIT_P, sizeof bf.P);
    memcpy(bf.S, BF_INIT_S, sizeof bf.S);
    // Key bytes cycle over the 18 subkeys four at a time, high byte first; an empty key skips this
    // mix.
    if (!key.empty()) {
        size_t k = 0;
        for (auto &p : bf.P) {
            uint32_t word = 0;
            for (int b = 0; b < 4; b++) {
                word = (word << 8) | static_cast<unsigned char>(key[k]);
                k = (k + 1) % key.size();
            }
            p ^= word;
        }
    }
    // Starting from a zero block, each encipher output replaces the next pair of P, then of every
    // S box in turn; later pairs depend on those already replaced, so the order is fixed.
    uint32_t l = 0, r = 0;
    for (int i = 0; i < 18; i += 2) {
        blowfish_encipher(bf, l, r);
        bf.P[i] = l;
        bf.P[i + 1] = r;
    }
    for (auto &box : bf.S) {
        for (int i = 0; i < 256; i += 2) {
            blowfish_encipher(bf, l, r);
            box[i] = l;
            box[i + 1] = r;
        }
    }
}

std::string blowfish_encrypt(std::string_view key, std::string_view text) {
    std::string out;
    if (text.empty()) return out;
    BlowfishSchedule bf;
    blowfish_init(bf, key);
    // Twelve characters per started block: 9 bytes take 2 blocks, 24 characters.
    out.reserve((text.size() + 7) / 8 * 12);
    for (size_t off = 0; off < text.size(); off += 8) {
        unsigned char block[8] = {};
        memcpy(block, text.data() + off, std::min<size_t>(8, text.size() - off));
        uint32_t l = half_from_text(block), r = half_from_text(block + 4);
        blowfish_encipher(bf, l, r);
        half_to_token(r, out);
        half_to_token(l, out);
    }
    return out;
}

std::string blowfish_decrypt(std::string_view key, std::string_view token) {
    std::string out;
    if (token.empty()) return out;
    BlowfishSchedule bf;
    blowfish_init(bf, key);
    std::string padded(token);
    // Pads with NUL to whole 12-character groups: 13 characters become 24.
    padded.resize((token.size() + 11) / 12 * 12, '\0');
    for (size_t off = 0; off < padded.size(); off += 12) {
        const std::string_view group = std::string_view(padded).substr(off, 12);
        uint32_t r = half_from_token(group.substr(0, 6)), l = half_from_token(group.substr(6, 6));
        blowfish_decipher(bf, l, r);
        for (uint32_t v : {l, r})
            for (int shift = 24; shift >= 0; shift -= 8) out += char((v >> shift) & 0xff);
    }
    // The enciphered text was padded with bytes 0: they end it.
    if (const size_t nul = out.find('\0'); nul != std::string::npos) out.resize(nul);
    return out;
}

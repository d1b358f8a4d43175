#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Blowfish with a text encoding of its own, used for the administration login token: the token
// is blowfish_encrypt of "user:password" under that same text as the key.
//
// Every call builds its own key schedule on the caller's stack, so concurrent token computations
// share nothing and need no lock. A schedule costs 521 block encipherings, a few microseconds.

// The token alphabet: the character at index i stands for the 6-bit value i. Every character is
// one that URL encoding leaves unchanged.
inline constexpr char base64[] = "./0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// One key schedule: the P array and the four S-boxes.
struct BlowfishSchedule {
    uint32_t P[18];
    uint32_t S[4][256];
};

// Fills `bf` with the standard Blowfish key schedule of `key` (bytes taken cyclically, so only the
// first 72 count). An empty key leaves the initial tables unkeyed before the schedule runs.
void blowfish_init(BlowfishSchedule &bf, std::string_view key);

// Enciphers or deciphers one 64-bit block (left and right halves) in place: standard Blowfish.
void blowfish_encipher(const BlowfishSchedule &bf, uint32_t &left, uint32_t &right);
void blowfish_decipher(const BlowfishSchedule &bf, uint32_t &left, uint32_t &right);

// The token of `text`: 12 alphabet characters for every started block of 8 bytes (the last block
// padded with bytes 0); an empty text gives an empty token.
[[nodiscard]] std::string blowfish_encrypt(std::string_view key, std::string_view text);

// The inverse for text of bytes below 128: 8 bytes per 12 token characters, ending at the first
// byte 0 of the deciphered data (the padding). Characters outside the alphabet count as 0.
[[nodiscard]] std::string blowfish_decrypt(std::string_view key, std::string_view token);

// Index of `c` in the token alphabet, 0 for a character not in it.
[[nodiscard]] int base64dec(char c);

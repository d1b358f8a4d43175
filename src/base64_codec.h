#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Standard base64 with "=" padding: the credentials of Basic authentication and NTLM messages.

// The base64 text of `in`, 4 characters per started group of 3 bytes.
[[nodiscard]] std::string to64frombits(std::string_view in);

// Decodes `text` into `out`, which holds `out_size` bytes, and terminates the result.
// A leading "+ " (the continuation prefix of a server's challenge) is skipped. Returns the number of
// bytes decoded; 0 for a text that is empty or starts with a carriage return; -1 for a character
// outside the alphabet (NUL and bytes of 128 and above included), a group cut short, a third
// character "=" without a fourth, anything but a carriage return after a padded group, a symbol
// before the padding whose unused bits are not zero (only the canonical text of the bytes is
// taken), or output that would not fit with its terminator (then `out` holds an empty string).
// Decoding ends at the end of the text or at a carriage return.
[[nodiscard]] int64_t from64tobits(char *out, size_t out_size, std::string_view text);

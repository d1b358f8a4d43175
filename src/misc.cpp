/*
 * Shared text, URL, time and network helpers. Most are functions on string views that return new
 * strings or optionals; the state they keep is the per-thread resolver settings, a per-thread
 * local-time cache and the global gmtoffset that utc_time and local_mktime apply. url_parse builds
 * a URL through url_strip and url_path_fix, and url_create, urlcmp and url_path_normal work on its
 * parts. expiry_parse reads dates through the DateText cursor, whose readers consume nothing when
 * they fail.
 */
#include "misc.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <resolv.h>

#include <openssl/evp.h>

#include "filebuf.h"
#include "log.h"
#include "mem.h"

namespace {

constexpr bool is_alpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Escaper input ends at the first NUL, as it did for the NUL-terminated texts callers pass.
std::string_view until_nul(std::string_view s) {
    // Everything from the first NUL on is dropped, so "ab\0cd" is escaped as "ab".
    const size_t z = s.find('\0');
    return z == s.npos ? s : s.substr(0, z);
}

void append_percent(std::string &out, unsigned char c) {
    out += '%';
    // Lower-case hex, high nibble first: byte 0x2F gives "%2f".
    out += HEX_DIGITS[c >> 4];
    out += HEX_DIGITS[c & 0x0f];
}

// Looks for CR, LF or NUL anywhere; the explicit length 3 keeps the NUL in the set.
bool has_line_bytes(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

std::optional<unsigned> parse_uint(std::string_view s, unsigned max) {
    unsigned v = 0;
    const char *end = s.data() + s.size();
    auto [p, ec] = std::from_chars(s.data(), end, v, 10);
    // The whole text must be decimal digits, with no sign, blanks or trailing bytes, and at most
    // max; an unsigned overflow also fails.
    if (s.empty() || ec != std::errc() || p != end || v > max) return std::nullopt;
    return v;
}

}  // namespace

std::optional<uint64_t> parse_u64(std::string_view s, int base) {
    uint64_t v = 0;
    const char *end = s.data() + s.size();
    const auto [p, ec] = std::from_chars(s.data(), end, v, base);
    // An empty text, any leftover byte or a value past 64 bits fails; from_chars takes no prefix,
    // so "0x10" in base 16 stops at the x and fails.
    if (s.empty() || ec != std::errc() || p != end) return std::nullopt;
    return v;
}

std::optional<int> parse_int(std::string_view s) {
    int v = 0;
    const char *end = s.data() + s.size();
    const auto [p, ec] = std::from_chars(s.data(), end, v);
    // from_chars accepts a leading '-' but not '+', so "-5" parses and "+5" does not.
    if (s.empty() || ec != std::errc() || p != end) return std::nullopt;
    return v;
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::optional<std::string> string_vformat(const char *fmt, va_list ap) {
    va_list again;
    // The first vsnprintf consumes ap, so the second pass uses this copy taken before it.
    va_copy(again, ap);
    const int n = vsnprintf(nullptr, 0, fmt, ap);
    std::optional<std::string> out;
    // A negative count is a formatting error and leaves the result as nullopt.
    if (n >= 0) {
        out.emplace(size_t(n) + 1, '\0');  // a formatted line, not a large buffer
        vsnprintf(out->data(), out->size(), fmt, again);
        // The buffer had room for vsnprintf's terminator; dropping it leaves exactly n characters.
        out->pop_back();
    }
    va_end(again);
    return out;
}

// Reads the hex size of a chunk line: "1A;name=v\r\n" sets size to 26 and gives 1. Leading blanks,
// a non-hex first byte, a value past 64 bits, or anything but blanks then ';' after the digits
// give -1 and leave size untouched.
int chunk_size_parse(std::string_view line, uint64_t &size) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    size_t digits = 0;
    while (digits < line.size() && hex_digit_value(line[digits]) >= 0) digits++;
    // from_chars alone would also take what the locale or a sign might add; the digits are
    // counted first so only ASCII hexadecimal reaches it.
    const auto v = digits > 0 ? parse_u64(line.substr(0, digits), 16) : std::nullopt;
    if (!v) return -1;
    std::string_view rest = line.substr(digits);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!rest.empty() && rest.front() != ';') return -1;
    size = *v;
    return 1;
}

char *s_strncpy(char *dst, const char *src, size_t size) {
    // Copies at most size-1 bytes and always terminates; unlike strncpy it writes no padding after
    // the copy.
    FW_ASSERT(size >= 1);
    const size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
    return dst;
}

char *s_strncat(char *dst, const char *src, size_t size) {
    // Size 0 leaves dst untouched; size 1 has room only for the terminator, so dst is emptied.
    if (size == 0) return dst;
    if (size < 2) {
        dst[0] = '\0';
        return dst;
    }
    // have is bounded by size-1, so size-1-have cannot wrap: with size 8 and "abc" in dst at most
    // 4 bytes of src are appended.
    const size_t have = strnlen(dst, size - 1);
    const size_t n = strnlen(src, size - 1 - have);
    memcpy(dst + have, src, n);
    dst[have + n] = '\0';
    return dst;
}

size_t s_strnlen(const char *text, size_t n) { return strnlen(text, n); }

const char *s_strcasestr(const char *text, const char *part) {
    // An empty text finds nothing, even for an empty part; in a non-empty text an empty part
    // matches at the first byte.
    if (!*text) return nullptr;
    const size_t n = strlen(part);
    // The p[k] test stops the compare at the text's end, so a part longer than the rest never
    // reads past it.
    for (const char *p = text; *p; p++) {
        size_t k = 0;
        while (k < n && p[k] && ascii_lower(p[k]) == ascii_lower(part[k])) k++;
        if (k == n) return p;
    }
    return nullptr;
}

int string_tolower(char *text) {
    for (char *p = text; *p; p++) *p = ascii_lower(*p);
    return 0;
}

void string_tolower(std::string &text) {
    for (char &c : text) c = ascii_lower(c);
}

// Gives 1 when the first n bytes, or those before a NUL, hold no printable ASCII other than space;
// controls, space and bytes 127 and above all count as empty.
int isempty(const char *text, size_t n) {
    for (size_t i = 0; i < n && text[i]; i++) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c > ' ' && c < 127) return 0;
    }
    return 1;
}

std::string_view host_trailing_dot_strip(std::string_view host) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    return host;
}

int isip(std::string_view text) {
    if (text.empty()) return 0;
    int dots = 0;
    for (char c : text) {
        if (c == '.')
            dots++;
        else if (!is_digit(static_cast<unsigned char>(c)))
            return 0;
    }
    return dots == 3 ? 1 : 0;
}

// Splits on runs of sep, so no piece is empty: "/a//b/" gives {"a","b"}. An empty or all-separator
// text gives one empty string, so the result always has at least one element.
std::vector<std::string> string_break(std::string_view text, char sep) {
    std::vector<std::string> pieces;
    while (!text.empty()) {
        const size_t start = text.find_first_not_of(sep);
        if (start == text.npos) break;
        text.remove_prefix(start);
        const size_t end = text.find(sep);
        pieces.emplace_back(text.substr(0, end));
        text.remove_prefix(end == text.npos ? text.size() : end);
    }
    if (pieces.empty()) pieces.emplace_back();
    return pieces;
}

std::string array_merge(const std::vector<std::string> &array, char sep) {
    std::string out;
    for (size_t i = 0; i < array.size(); i++) {
        if (i) out += sep;
        out += array[i];
    }
    return out;
}

// Removes every element equal to text, not only the first.
void array_delete(std::vector<std::string> &array, std::string_view text) {
    std::erase_if(array, [&](const std::string &s) { return s == text; });
}

int array_find(const std::vector<std::string> &array, std::string_view text) {
    return std::find(array.begin(), array.end(), text) != array.end() ? 1 : 0;
}

std::vector<std::string> cmdline_parse(std::string_view line) {
    std::vector<std::string> args;
    std::string cur;
    bool have_arg = false;
    char quote = 0;
    for (size_t i = 0; i < line.size(); i++) {
        const char c = line[i];
        if (quote) {
            if (c == quote)
                quote = 0;
            else
                cur += c;
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
            have_arg = true;
        } else if (c == '\\' && i + 1 < line.size()) {
            cur += line[++i];
            have_arg = true;
        } else if (c == ' ') {
            if (have_arg) args.push_back(std::move(cur));
            cur.clear();
            have_arg = false;
        } else {
            cur += c;
            have_arg = true;
        }
    }
    if (have_arg) args.push_back(std::move(cur));
    return args;
}

// Form-encodes: space becomes '+'; the run ',' to '9' (comma, dash, dot, slash, digits), letters
// and bytes 128 and above pass; every other byte becomes %xx. "a b&c" gives "a+b%26c".
std::string url_encode(std::string_view text) {
    text = until_nul(text);
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == ' ')
            out += '+';
        else if ((c >= ',' && c <= '9') || is_alpha(c) || c >= 128)
            out += ch;
        else
            append_percent(out, c);
    }
    return out;
}

// Decodes %xx and, when plus_is_space is set, '+' as space. A '%' without two hex digits after it
// is kept, or fails the whole text under refuse_bad_escape. Under never_nul the input stops at a
// NUL and "%00" stays literal. refuse_line_bytes tests the decoded result, so an encoded CR or LF
// is caught.
std::optional<std::string> percent_decode(std::string_view text, const PercentRules &rules) {
    if (rules.never_nul) text = until_nul(text);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        const char c = text[i];
        if (c == '+' && rules.plus_is_space) {
            out += ' ';
            continue;
        }
        if (c != '%') {
            out += c;
            continue;
        }
        // size-i >= 3 means '%' plus two bytes are left; in "ab%4" only one is, so hi and lo stay
        // -1.
        const bool has_two = text.size() - i >= 3;
        const int hi = has_two ? hex_digit_value(text[i + 1]) : -1;
        const int lo = has_two ? hex_digit_value(text[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
            if (rules.refuse_bad_escape) return std::nullopt;
            out += c;
            continue;
        }
        if ((hi | lo) == 0 && rules.never_nul) {
            // Only the '%' is appended here; the two zeros are then copied as plain bytes on the
            // next passes.
            out += c;
            continue;
        }
        out += char(hi * 16 + lo);
        i += 2;
    }
    if (rules.refuse_line_bytes && has_line_bytes(out)) return std::nullopt;
    return out;
}

// Dereferenced without a check: PERCENT_FORM must set neither refuse_bad_escape nor
// refuse_line_bytes, the only ways percent_decode gives nullopt.
std::string url_decode(std::string_view text) { return *percent_decode(text, PERCENT_FORM); }

// A reference starting with "//" would name another host; the "/." prefix keeps it a path on the
// same host, so "//x/y" becomes "/.//x/y".
std::string same_host_reference(std::string_view path) {
    std::string out;
    if (path.starts_with("//")) out = "/.";
    out += path;
    return out;
}

// With HTML_REGEX a pattern metacharacter is backslash-escaped instead of HTML-escaped; the set
// holds no quote, angle bracket or ampersand, so those are still HTML-escaped.
std::string string_to_html(std::string_view text, int flags, int line_length) {
    static constexpr std::string_view REGEX_META = "';.?/\\[]{}()+*|$";
    text = until_nul(text);
    std::string out;
    out.reserve(text.size());
    // Line breaking runs only when flags is exactly HTML_NEWLINES, not when it is combined with
    // other flags.
    const bool break_runs = flags == HTML_NEWLINES && line_length >= 1;
    int64_t run = 0;
    for (char c : text) {
        if ((flags & HTML_REGEX) && REGEX_META.find(c) != REGEX_META.npos) {
            out += '\\';
            out += c;
        } else if (c == '"') {
            out += "&quot;";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else if (c == '&') {
            out += "&amp;";
        } else if ((flags & HTML_NEWLINES) && c == '\n') {
            out += "<br>";
        } else if ((flags & HTML_SPACES) && c == ' ') {
            out += "&nbsp;";
        } else {
            out += c;
        }
        if (break_runs) {
            // run counts bytes since the last space, the space itself counting as 1; with
            // line_length 4, "abcdefgh" gets a <br> after d and after h.
            if (c == ' ') run = 0;
            if (++run % line_length == 0) out += "<br>";
        }
    }
    return out;
}

// Builds breadcrumb links, one per non-empty piece. Each href is the percent-encoded prefix so far
// with a trailing slash, so "/a b/c" links "/", "/a%20b/" and "/a%20b/c/", each labelled with the
// HTML-escaped raw piece.
std::string path_to_url(std::string_view path) {
    std::string out = "<a href=\"/\">/</a>";
    std::string prefix = "/";
    for (const auto &piece : string_break(path, '/')) {
        if (piece.empty()) continue;
        // Path pieces are percent-encoded, not form-encoded: a "+" in a path is a plus sign.
        for (char ch : piece) {
            const auto c = static_cast<unsigned char>(ch);
            if (is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~')
                prefix += ch;
            else
                append_percent(prefix, c);
        }
        prefix += '/';
        out += "<a href=\"";
        out += prefix;
        out += "\">";
        out += string_to_html(piece, 0, 0);
        out += "/</a>";
    }
    return out;
}

const char *code_to_error(int status) {
    switch (status) {
    case 200: return "OK";
    case 301: return "Document Moved";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401:
    case 407: return "Authentication required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Error";
    case 501: return "Not Implemented";
    case 502: return "Service Temporarily Unavailable";
    case 503: return "Connection Failed";
    // Every other status a server or the proxy may send, with its standard phrase.
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 303: return "See Other";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 402: return "Payment Required";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
    }
}

const char *error_to_template(int code) {
    switch (code) {
    case -2: return "noconnect";
    case -3: return "nodns";
    case -4: return "badauth";
    default: return "unknown";
    }
}

// Picks the first unit the value is below, with GB taking everything left, and prints one decimal:
// 1536 gives "1.5 KB" and 1023 gives "1023.0 B".
std::string filesize(uint64_t bytes) {
    static constexpr struct {
        uint64_t below;
        double unit;
        const char *name;
    } UNITS[] = {{1024, 1, "B"}, {1048576, 1024, "KB"}, {1073741824, 1048576, "MB"}, {UINT64_MAX, 1073741824, "GB"}};
    for (const auto &u : UNITS) {
        if (bytes < u.below || u.below == UINT64_MAX) {
            char text[64];
            snprintf(text, sizeof text, "%.1f %s", double(bytes) / u.unit, u.name);
            return text;
        }
    }
    // Not reached: the last entry matches every value.
    return {};
}

// 2 to the power n for n from 1 to 63; n of 0 or less gives 1, and n above 63 is a fatal
// assertion.
uint64_t xpow(int n) {
    FW_ASSERT(n <= 63);
    return n <= 0 ? 1 : uint64_t(1) << n;
}

namespace {

// Position, letter and bits of an ls-style mode text; the special letters replace the execute one.
struct ModeLetter {
    int pos;
    char letter;
    unsigned bits;
};
// An entry with bits above 0x1ff is a special letter. It carries its own bit plus the execute bit
// of its slot and comes after that slot's 'x' entry, so it overrides it.
constexpr ModeLetter MODE_LETTERS[] = {
    {1, 'r', 0x100}, {2, 'w', 0x80}, {3, 'x', 0x40}, {3, 's', 0x840}, {4, 'r', 0x20}, {5, 'w', 0x10},
    {6, 'x', 0x8},   {6, 'S', 0x408}, {7, 'r', 0x4}, {8, 'w', 0x2},  {9, 'x', 0x1},  {9, 't', 0x201},
};

}  // namespace

// Reads slots 1 to 9 of a text of at least 10 bytes; slot 0 is ignored and a shorter text gives 0.
// "-rwxr-xr--" gives 0x1ec, and an 's' in slot 3 sets both bits of its entry.
unsigned mode_parse(std::string_view text) {
    if (text.size() < 10) return 0;
    unsigned bits = 0;
    for (const auto &m : MODE_LETTERS)
        if (text[m.pos] == m.letter) bits |= m.bits;
    return bits;
}

// Starts from ten dashes. A plain letter fills its slot only while the slot is still '-' and its
// bit is set. A special letter is tested on its own bit alone and replaces whatever the slot
// holds, so 0x1ec gives "-rwxr-xr--".
std::string mode_create(unsigned bits) {
    std::string out(10, '-');
    for (const auto &m : MODE_LETTERS) {
        const bool special = (m.bits & 0xe00) != 0;
        const unsigned own = special ? (m.bits & 0xe00) : m.bits;
        if ((bits & own) == own && (special || out[m.pos] == '-')) out[m.pos] = m.letter;
    }
    return out;
}

// Drops empty and "." pieces and lets ".." remove the last kept piece, never going above the root.
// The result always starts with '/' and keeps a trailing slash: "a/./b/../c/" gives "/a/c/" and
// "/../.." gives "/".
std::string resolve_path(std::string_view path) {
    std::vector<std::string_view> kept;
    size_t i = 0;
    while (i < path.size()) {
        const size_t slash = path.find('/', i);
        const size_t end = slash == path.npos ? path.size() : slash;
        const std::string_view piece = path.substr(i, end - i);
        i = end + 1;
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") {
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(piece);
    }
    std::string out = "/";
    for (size_t k = 0; k < kept.size(); k++) {
        if (k) out += '/';
        out += kept[k];
    }
    if (!path.empty() && path.back() == '/' && out != "/") out += '/';
    return out;
}

std::string ftpport_create(const sockaddr_in &address) {
    // s_addr is in network order, so its bytes read first to last are the dotted address from left
    // to right.
    const auto *a = reinterpret_cast<const unsigned char *>(&address.sin_addr.s_addr);
    const unsigned port = ntohs(address.sin_port);
    char text[32];
    // The port goes out as high byte then low byte: 8080 gives "31,144".
    snprintf(text, sizeof text, "%u,%u,%u,%u,%u,%u", a[0], a[1], a[2], a[3], port >> 8, port & 0xff);
    putlog(LOG_DEBUG, "ftp: ftpport_create: %s", text);
    return text;
}

std::optional<sockaddr_in> ftpport_parse(std::string_view text) {
    const StringList pieces(text, ',');
    if (pieces.size() != 6) return std::nullopt;
    unsigned v[6];
    int k = 0;
    for (const auto &p : pieces) {
        const auto n = parse_uint(trim_blanks(p), 255);
        if (!n) return std::nullopt;
        v[k++] = *n;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    auto *a = reinterpret_cast<unsigned char *>(&sa.sin_addr.s_addr);
    for (int i = 0; i < 4; i++) a[i] = static_cast<unsigned char>(v[i]);
    // The fifth and sixth values are the port's high and low bytes: 31 and 144 give 8080.
    sa.sin_port = htons(static_cast<uint16_t>(v[4] * 256 + v[5]));
    return sa;
}

// Lower-case hex of the MD5 digest, two characters per byte.
std::string md5_string(std::string_view text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The digest of an in-memory text cannot fail short of a broken library.
    FW_ASSERT(EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr) == 1);
    std::string out;
    out.reserve(2 * len);
    for (unsigned i = 0; i < len; i++) {
        out += HEX_DIGITS[md[i] >> 4];
        out += HEX_DIGITS[md[i] & 0x0f];
    }
    return out;
}

std::optional<URL> url_parse(std::string_view text) {
    URL url;
    const size_t colon = text.find(':');
    if (colon == text.npos || text.size() - colon < 3) return std::nullopt;
    url.protocol = text.substr(0, colon);
    if (has_line_bytes(url.protocol)) return std::nullopt;
    string_tolower(url.protocol);

    // The two characters after the colon stand for "//" and are not examined.
    std::string_view rest = text.substr(colon + 3);
    const size_t auth_end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, auth_end);
    rest.remove_prefix(auth_end);

    // The last '@' ends the credentials and the first ':' in them splits user from password, so
    // "u:p@x@host" gives password "p@x".
    const size_t at = authority.rfind('@');
    if (at != authority.npos) {
        const std::string_view cred = authority.substr(0, at);
        const size_t sep = cred.find(':');
        const std::string_view user = cred.substr(0, sep);
        // An empty user, or a ':' with nothing after it, fails the parse rather than giving empty
        // credentials.
        if (user.empty() || has_line_bytes(cred)) return std::nullopt;
        url.user = user;
        if (sep != cred.npos) {
            if (sep + 1 == cred.size()) return std::nullopt;
            url.password = cred.substr(sep + 1);
        }
        authority.remove_prefix(at + 1);
    }

    const size_t port_colon = authority.find(':');
    url.host = authority.substr(0, port_colon);
    // Unless the text gives a port, a scheme other than http or ftp gets port 0. An empty port
    // after ':' keeps the default, and port 0 or above 65535 fails.
    url.port = protocol_port(url.protocol);
    if (port_colon != authority.npos) {
        const std::string_view digits = authority.substr(port_colon + 1);
        if (!digits.empty()) {
            const auto port = parse_uint(digits, 65535);
            if (!port || *port == 0) return std::nullopt;
            url.port = int(*port);
        }
    }
    // Control bytes, spaces and bytes 128 and above are removed from the host before it is
    // lower-cased.
    url_strip(url.host);
    string_tolower(url.host);

    if (rest.empty() || rest.front() == '#')
        url.path = "/";
    else if (rest.front() == '/')
        url.path = url_path_fix(rest);
    else
        url.path = url_path_fix("/" + std::string(rest));
    return url;
}

std::string url_create(const URL &url) {
    std::string out = url.protocol;
    out += "://";
    out += url.host;
    out += ':';
    out += std::to_string(url.port);
    out += url.path;
    return out;
}

// Credentials count only when both sides have them. Protocol and host are compared without case,
// port and path exactly, and 1 means equal.
int urlcmp(const URL &a, const URL &b) {
    if (!a.user.empty() && !b.user.empty() && a.user != b.user) return 0;
    if (!a.password.empty() && !b.password.empty() && a.password != b.password) return 0;
    if (a.port != b.port || a.path != b.path) return 0;
    return string_equal_nocase(a.protocol, b.protocol) && string_equal_nocase(a.host, b.host) ? 1 : 0;
}

// Drops the fragment and then every byte url_strip removes, spaces inside the path included.
std::string url_path_fix(std::string_view path) {
    std::string out(path.substr(0, path.find('#')));
    url_strip(out);
    return out;
}

namespace {

constexpr bool is_unreserved(unsigned char c) {
    return is_alpha(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
}

// Appends `text` with the escapes of unreserved bytes decoded; any other escape stays as written.
void unreserved_decode(std::string_view text, std::string &out) {
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '%' && text.size() - i >= 3) {
            const int hi = hex_digit_value(text[i + 1]);
            const int lo = hex_digit_value(text[i + 2]);
            // Only the unreserved set is decoded, so escapes that change a path's meaning, such as
            // %2F, stay as written.
            if (hi >= 0 && lo >= 0 && is_unreserved(static_cast<unsigned char>(hi * 16 + lo))) {
                out += char(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
}

}  // namespace

// Normalises a request path for matching. Escapes of unreserved bytes are decoded first. A path
// starting with '/' or '\' then has backslashes turned into slashes, repeated slashes merged and
// "." and ".." resolved; any other path is kept as decoded. The query gets only the same decoding,
// so "/a//b/../%7Ec?x=%41" gives "/a/~c?x=A".
std::string url_path_normal(std::string_view path) {
    const size_t query = std::min(path.find('?'), path.size());
    std::string decoded;
    decoded.reserve(query);
    unreserved_decode(path.substr(0, query), decoded);
    std::string out;
    out.reserve(path.size());
    if (!decoded.starts_with('/') && !decoded.starts_with('\\')) {
        out = std::move(decoded);
    } else {
        for (char &c : decoded)
            if (c == '\\') c = '/';
        std::vector<std::string_view> kept;
        bool ends_in_slash = false;
        for (size_t i = 0; i < decoded.size();) {
            const size_t start = decoded.find_first_not_of('/', i);
            if (start == decoded.npos) {
                ends_in_slash = true;
                break;
            }
            const size_t end = std::min(decoded.find('/', start), decoded.size());
            const std::string_view segment(decoded.data() + start, end - start);
            // A path ending in ".." or "." keeps a trailing slash: "/a/b/.." gives "/a/".
            if (segment == "..") {
                if (!kept.empty()) kept.pop_back();
                ends_in_slash = true;
            } else if (segment == ".") {
                ends_in_slash = true;
            } else {
                kept.push_back(segment);
                ends_in_slash = false;
            }
            i = end;
        }
        for (const std::string_view segment : kept) {
            out += '/';
            out += segment;
        }
        // An empty result becomes "/", and ".." at the root is dropped rather than kept.
        if (kept.empty() || ends_in_slash) out += '/';
    }
    unreserved_decode(path.substr(query), out);
    return out;
}

namespace {

// Bytes 0-32 and 128-255: compared as signed, they are all at most 32.
constexpr bool url_strip_byte(char c) { return static_cast<signed char>(c) <= 32; }

}  // namespace

// Compacts in place with a read cursor and a write cursor, keeping only the bytes url_strip_byte
// lets through.
int url_strip(char *text) {
    char *w = text;
    for (const char *r = text; *r; r++)
        if (!url_strip_byte(*r)) *w++ = *r;
    *w = '\0';
    return 0;
}

void url_strip(std::string &text) { std::erase_if(text, url_strip_byte); }

// http gives 80 and ftp 21, in any case; any other scheme gives 0, which url_parse keeps when the
// text has no port.
int protocol_port(std::string_view scheme) {
    if (string_equal_nocase(scheme, "http")) return 80;
    if (string_equal_nocase(scheme, "ftp")) return 21;
    return 0;
}

bool resolver_bound() {
    // Each thread has its own resolver state; it is read from resolv.conf once and then clamped
    // before every look-up. The resolver keeps a state the program changed instead of reloading
    // the file over it, so the bounds stay.
    thread_local bool initialised = false;
    if (!initialised) {
        // A failed res_init leaves initialised false, so the next call on this thread tries again.
        if (res_init() != 0) return false;
        initialised = true;
    }
    // Values outside 1 to the limit, zero and negatives included, are set to the limit.
    if (_res.retrans <= 0 || _res.retrans > RESOLVER_TRY_SECS) _res.retrans = RESOLVER_TRY_SECS;
    if (_res.retry <= 0 || _res.retry > RESOLVER_TRIES) _res.retry = RESOLVER_TRIES;
    // Over TCP the resolver waits without any bound: an answer marked truncated is read as far as
    // it goes instead of asked for again that way, and "use-vc" is not followed.
    _res.options |= RES_IGNTC;
    _res.options &= ~decltype(_res.options)(RES_USEVC);
    return true;
}

std::unique_ptr<HOSTENT> p_gethostbyname(const char *name) {
    constexpr size_t RESOLVER_BUF_MAX = 1 << 20;  // a name needing more is not worth resolving
    // Without the bounds a silent name server could hold a worker for minutes.
    if (!resolver_bound()) return nullptr;
    // The buffer starts at 1 KiB and doubles on ERANGE (1024, 2048, and so on); an ERANGE at 1 MiB
    // ends the look-up with null.
    size_t buflen = 1024;
    for (;;) {
        auto buf = std::make_unique_for_overwrite<char[]>(buflen);
        hostent he{};
        hostent *result = nullptr;
        int herr = 0;
        const int rc = gethostbyname_r(name, &he, buf.get(), buflen, &result, &herr);
        if (rc == ERANGE && buflen < RESOLVER_BUF_MAX) {
            buflen *= 2;
            continue;
        }
        // Only an IPv4 answer is used, and only its first address is copied out.
        if (rc != 0 || !result || result->h_addrtype != AF_INET || result->h_length != 4 || !result->h_addr_list ||
            !result->h_addr_list[0])
            return nullptr;
        auto h = std::make_unique<HOSTENT>();
        memcpy(h->addr, result->h_addr_list[0], 4);
        return h;
    }
}

time_t utc_time(time_t *out) {
    // time() plus gmtoffset seconds; out, when given, gets the same value.
    const time_t t = time(nullptr) + gmtoffset;
    if (out) *out = t;
    return t;
}

struct tm local_time(time_t t) {
    // A per-thread cache of the last second converted lets repeated calls within one second skip
    // localtime_r. A failed conversion returns a zeroed tm and leaves the cache as it was.
    thread_local time_t last = -1;
    thread_local struct tm last_tm {};
    if (t != last) {
        struct tm tm {};
        if (!localtime_r(&t, &tm)) return tm;
        last = t;
        last_tm = tm;
    }
    return last_tm;
}

// Undoes utc_time's offset: mktime's result less gmtoffset.
time_t local_mktime(struct tm *t) { return mktime(t) - gmtoffset; }

namespace {

constexpr const char *DATE_DAYS[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char *DATE_DAY_NAMES[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char *DATE_MONTHS[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char *DATE_MONTH_NAMES[12] = {"January", "February", "March",     "April",   "May",      "June",
                                              "July",    "August",   "September", "October", "November", "December"};

// A cursor over a date text; every reader leaves the cursor alone when it fails.
struct DateText {
    std::string_view s;

    bool literal(std::string_view lit) {
        // Matches only as an exact prefix; on failure nothing is consumed.
        if (s.substr(0, lit.size()) != lit) return false;
        s.remove_prefix(lit.size());
        return true;
    }
    // A full or a three-letter English name, any case.
    bool name(const char *const *abbr, const char *const *full, int count, int &out) {
        for (int i = 0; i < count; i++) {
            // The full name is tried before the abbreviation, so "Monday" is consumed whole rather
            // than as "Mon" with "day" left over.
            for (std::string_view n : {std::string_view(full[i]), std::string_view(abbr[i])}) {
                if (s.size() >= n.size() && string_equal_nocase(s.substr(0, n.size()), n)) {
                    s.remove_prefix(n.size());
                    out = i;
                    return true;
                }
            }
        }
        return false;
    }
    // Takes up to max_digits ASCII digits and needs at least min_digits and a value in lo..hi:
    // number(1,2,1,31) on "123" reads "12" and leaves "3".
    bool number(size_t min_digits, size_t max_digits, int lo, int hi, int &out) {
        size_t n = 0;
        while (n < s.size() && n < max_digits && s[n] >= '0' && s[n] <= '9') n++;
        if (n < min_digits) return false;
        int v = 0;
        std::from_chars(s.data(), s.data() + n, v);
        if (v < lo || v > hi) return false;
        s.remove_prefix(n);
        out = v;
        return true;
    }
};

}  // namespace

// Tries three layouts in turn, each from the start of value: "Sun, 06-Nov-1994 08:49:37 GMT", the
// same with a two-digit year, and "Sun, 06 Nov 1994 08:49:37 GMT". Day and month names may be full
// or short, in any case. Bytes after " GMT" are not examined, and tm fields not read stay zero.
bool expiry_parse(std::string_view value, struct tm &t) {
    for (int form = 0; form < 3; form++) {
        DateText d{value};
        struct tm r {};
        int year = 0;
        const char sep = form == 2 ? ' ' : '-';
        const bool ok = d.name(DATE_DAYS, DATE_DAY_NAMES, 7, r.tm_wday) && d.literal(", ") && d.number(1, 2, 1, 31, r.tm_mday) &&
                        d.literal(std::string_view(&sep, 1)) && d.name(DATE_MONTHS, DATE_MONTH_NAMES, 12, r.tm_mon) &&
                        d.literal(std::string_view(&sep, 1)) &&
                        (form == 1 ? d.number(2, 2, 0, 99, year) : d.number(4, 4, 0, 9999, year)) && d.literal(" ") &&
                        d.number(1, 2, 0, 23, r.tm_hour) && d.literal(":") && d.number(1, 2, 0, 59, r.tm_min) &&
                        d.literal(":") && d.number(1, 2, 0, 60, r.tm_sec) && d.literal(" GMT");
        if (!ok) continue;
        // Two-digit years 69 to 99 become 1969 to 1999 and 00 to 68 become 2000 to 2068: "94"
        // gives 1994 and "05" gives 2005.
        if (form == 1) year += year >= 69 ? 1900 : 2000;
        r.tm_year = year - 1900;
        t = r;
        return true;
    }
    return false;
}


time_t http_date_parse(std::string_view value) {
    struct tm t {};
    if (!expiry_parse(value, t)) return -1;
    // The fields are UTC, so timegm, not mktime, turns them into seconds; a text no layout matches
    // gives -1.
    return timegm(&t);
}

// Seconds added by utc_time and taken off by local_mktime; starts at 0.
int gmtoffset = 0;
int BLOCKSIZE = 8192;

// Milliseconds on the monotonic clock, unaffected by wall-clock changes; only differences between
// calls mean anything.
int64_t clock_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// deadline_ms is an absolute clock_ms value. Gives 1 with revents filled when fd is ready, 0 once
// the deadline has passed, or -1 on a poll error. A wait cut short by a signal is retried with the
// remaining time recomputed.
int fd_wait(int fd, short events, int64_t deadline_ms, short *revents) {
    for (;;) {
        const int64_t left = std::max<int64_t>(deadline_ms - clock_ms(), 0);
        pollfd p{fd, events, 0};
        // A remaining time past INT_MAX ms is capped for poll, and the loop waits again for the
        // rest.
        const int r = poll(&p, 1, int(std::min<int64_t>(left, INT_MAX)));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r > 0) {
            if (revents) *revents = p.revents;
            return 1;
        }
        // A zero wait is one look, not a spin until the clock ticks; a longer one that poll ended
        // early by its rounding waits out the rest.
        if (left == 0) return 0;
    }
}

int64_t timeval_diff_ms(const timeval &a, const timeval &b) {
    // b minus a in milliseconds, truncated toward zero: a 1.9 ms span gives 1.
    return ((int64_t(b.tv_sec) - a.tv_sec) * 1000000 + (int64_t(b.tv_usec) - a.tv_usec)) / 1000;
}

int64_t timeval_cmp(const timeval &a, const timeval &b) {
    // Only the sign is meaningful, negative when a is earlier; the value is not a duration in one
    // unit.
    if (a.tv_sec != b.tv_sec) return int64_t(a.tv_sec) - b.tv_sec;
    return int64_t(a.tv_usec) - b.tv_usec;
}

std::string timeval_to_string(const timeval &span) {
    const int64_t secs = span.tv_sec;
    char text[64];
    // HH:MM:SS.cc, with hundredths taken from tv_usec: 3725 s and 500000 us give "01:02:05.50".
    // Hours do not wrap, so 100 hours print as "100".
    snprintf(text, sizeof text, "%.2lld:%.2lld:%.2lld.%.2lld", (long long)(secs / 3600), (long long)(secs % 3600 / 60),
             (long long)(secs % 60), (long long)(span.tv_usec / 10000));
    return text;
}

const char *month_name(int m) {
    static constexpr const char *NAMES[] = {"January", "February", "March",     "April",   "May",      "June",
                                            "July",    "August",   "September", "October", "November", "December"};
    // Takes 1 to 12, not tm_mon's 0 to 11; anything else gives "Invalid".
    return m >= 1 && m <= 12 ? NAMES[m - 1] : "Invalid";
}

const char *weekday_name(int d) {
    static constexpr const char *NAMES[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
    // Takes 1 to 7 with 1 as Sunday, so a tm_wday needs one added; anything else gives "Invalid".
    return d >= 1 && d <= 7 ? NAMES[d - 1] : "Invalid";
}

namespace {

constexpr int TM_FIELDS = 6;

// tm_values and tm_pattern must list the fields in the same order, most significant first with the
// weekday between day and hour, because the range checks pair them by index.
void tm_values(const struct tm &t, int (&v)[TM_FIELDS]) {
    v[0] = t.tm_year;
    v[1] = t.tm_mon;
    v[2] = t.tm_mday;
    v[3] = t.tm_wday;
    v[4] = t.tm_hour;
    v[5] = t.tm_min;
}

void tm_pattern(const tm_partial &p, const tm_field *(&f)[TM_FIELDS]) {
    f[0] = &p.year;
    f[1] = &p.mon;
    f[2] = &p.mday;
    f[3] = &p.wday;
    f[4] = &p.hour;
    f[5] = &p.min;
}

}  // namespace

// Compares now against each bound as a tuple of that bound's present fields, in order. The first
// field that differs decides and equality counts as inside, so both ends are inclusive. With from
// 9:30 and to 17:00 (hour and minute set), 9:15 gives 0, 17:00 gives 1 and 17:01 gives 0; a bound
// with no present field imposes nothing.
int in_absolutetimerange(const struct tm &now, const tm_partial &from, const tm_partial &to) {
    int v[TM_FIELDS];
    const tm_field *f[TM_FIELDS];
    tm_values(now, v);
    tm_pattern(from, f);
    for (int i = 0; i < TM_FIELDS; i++) {
        if (!f[i]->present) continue;
        if (v[i] < f[i]->value) return 0;
        // now is already past from at this field, so less significant fields of from no longer
        // matter.
        if (v[i] > f[i]->value) break;
    }
    tm_pattern(to, f);
    for (int i = 0; i < TM_FIELDS; i++) {
        if (!f[i]->present) continue;
        if (v[i] > f[i]->value) return 0;
        if (v[i] < f[i]->value) return 1;
    }
    return 1;
}

// Checks each present field on its own: hours 9 to 17 with minutes 0 to 30 accept 10:15 but reject
// 10:45, unlike the tuple order of in_absolutetimerange.
int in_alltimerange(const struct tm &now, const tm_partial &from, const tm_partial &to) {
    int v[TM_FIELDS];
    const tm_field *lo[TM_FIELDS], *hi[TM_FIELDS];
    tm_values(now, v);
    tm_pattern(from, lo);
    tm_pattern(to, hi);
    for (int i = 0; i < TM_FIELDS; i++) {
        if (lo[i]->present && v[i] < lo[i]->value) return 0;
        if (hi[i]->present && v[i] > hi[i]->value) return 0;
    }
    return 1;
}

StringList::StringList(std::string_view text, char sep) { parse(text, sep); }

// Splits on every sep and keeps the empty pieces between them but not a trailing one: "a,,b" gives
// a, an empty piece and b; "a," gives only a; an empty text gives no pieces.
void StringList::parse(std::string_view text, char sep) {
    while (!text.empty()) {
        const size_t p = text.find(sep);
        if (p == text.npos) {
            emplace_back(text);
            break;
        }
        emplace_back(text.substr(0, p));
        text.remove_prefix(p + 1);
    }
}

int StringList::has(std::string_view name) const {
    for (const auto &s : *this)
        if (s == name) return 1;
    return 0;
}

std::string StringList::display(std::string_view name) {
    std::string out(name);
    out += ',';
    return out;
}

int StringList::show_p(const char *label, const std::string &name) {
    putlog(LOG_PROFILES, "%s Profile: %s", label, name.c_str());
    return 1;
}

std::string StringList::get_strlist(std::string_view name) { return std::string(name); }

Couple::Couple(std::string_view text) : list(text, ',') {
    // Anything but exactly two pieces is a configuration error: "a,b" passes, while "a" and
    // "a,b,c" throw.
    if (list.size() != 2) throw ConfigError("expected two values separated by a comma");
}

void StringSelectVector::reset() {
    for (auto &c : *this) c.selected = false;
}

// Index of the first value equal to name without regard to case; no match throws ConfigError
// rather than giving -1.
int StringSelectVector::case_indexof(std::string_view name) const {
    for (size_t i = 0; i < size(); i++)
        if (string_equal_nocase((*this)[i].value, name)) return int(i);
    throw ConfigError("no such choice");
}

// Folds ASCII only, through ascii_lower; unequal lengths fail first, so a prefix never counts as
// equal.
bool string_equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

bool string_prefix_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && string_equal_nocase(text.substr(0, prefix.size()), prefix);
}

// Tries every start from 0 to the text size less the part size; an empty part is found in any
// text, an empty one included.
bool string_contains_nocase(std::string_view text, std::string_view part) {
    if (part.size() > text.size()) return false;
    for (size_t i = 0; i + part.size() <= text.size(); i++)
        if (string_equal_nocase(text.substr(i, part.size()), part)) return true;
    return false;
}

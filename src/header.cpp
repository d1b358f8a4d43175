#include "header.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include "cookies.h"
#include "filebuf.h"
#include "log.h"
#include "misc.h"
#include "mem.h"
#include "network.h"
#include "profiles.h"
#include "socket.h"
#include "urlcommand.h"
#include "version.h"

HeaderSection *header_section = nullptr;

namespace {

constexpr size_t VARIABLE_NAME_MAX = 1023;      // header name in a template variable
constexpr size_t WATCH_BUFFER_MAX = 1024 * 1024;  // read ahead from the watched side while waiting

void lower_in_place(std::string &s) {
    for (auto &c : s) c = ascii_lower(c);
}

// Letters, digits and the `extra` characters.
constexpr std::array<bool, 256> alnum_table(std::string_view extra) {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; c++) t[c] = true;
    for (int c = 'a'; c <= 'z'; c++) t[c] = true;
    for (int c = 'A'; c <= 'Z'; c++) t[c] = true;
    for (char c : extra) t[(unsigned char)c] = true;
    return t;
}

// Token characters of HTTP: methods and field names.
constexpr std::array<bool, 256> TOKEN_CHARS = alnum_table("!#$%&'*+-.^_`|~");

// Host names as this proxy accepts them, URL-command labels ("xx--name[options].") included.
constexpr std::array<bool, 256> HOST_CHARS = alnum_table("-._[]+");

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!TOKEN_CHARS[c]) return false;
    return true;
}

bool is_scheme(std::string_view s) {
    if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.'))
            return false;
    return true;
}

// Byte tests over a whole line, the largest single cost of parsing and writing a header block:
// find_first_of with a set calls memchr once per byte scanned, and a byte loop costs several
// instructions a byte. These look at sixteen or eight bytes at a time.
constexpr uint64_t BYTES_01 = 0x0101010101010101;
constexpr uint64_t BYTES_80 = 0x8080808080808080;
constexpr uint64_t BYTES_CR = BYTES_01 * '\r';
constexpr uint64_t BYTES_LF = BYTES_01 * '\n';

uint64_t word_load(const char *p) {
    uint64_t w;
    memcpy(&w, p, sizeof w);
    return w;
}

// Non-zero when a byte of w is zero. A borrow can only mark bytes above a real zero, so the
// answer for the word as a whole is exact.
constexpr uint64_t zero_byte(uint64_t w) { return (w - BYTES_01) & ~w & BYTES_80; }

// Sixteen bytes compared at once (one vector instruction per byte value where the target has them).
using Bytes16 = unsigned char __attribute__((vector_size(16)));

template <bool lf> bool block_has_break(const char *p) {
    Bytes16 v;
    memcpy(&v, p, sizeof v);
    auto m = (v == '\r') | (v == 0);
    if constexpr (lf) m |= v == '\n';
    uint64_t half[2];
    memcpy(half, &m, sizeof half);
    return (half[0] | half[1]) != 0;
}

// Whether s holds a NUL, a CR and, with lf, a LF.
template <bool lf> bool has_break_bytes(std::string_view s) {
    auto hit = [](uint64_t w) {
        uint64_t z = zero_byte(w) | zero_byte(w ^ BYTES_CR);
        if constexpr (lf) z |= zero_byte(w ^ BYTES_LF);
        return z != 0;
    };
    const char *p = s.data();
    size_t n = s.size();
    if (n < sizeof(uint64_t)) {
        // Most names and many values are this short: two four-byte words, which may overlap.
        if (n >= sizeof(uint32_t)) {
            uint32_t a, b;
            memcpy(&a, p, sizeof a);
            memcpy(&b, p + n - sizeof b, sizeof b);
            return hit(uint64_t(a) << 32 | b);
        }
        for (; n > 0; p++, n--)
            if (*p == '\r' || *p == '\0' || (lf && *p == '\n')) return true;
        return false;
    }
    // The last word or block may overlap the one before it; bytes looked at twice change nothing.
    if (n < sizeof(Bytes16)) return hit(word_load(p)) || hit(word_load(p + n - sizeof(uint64_t)));
    for (; n > sizeof(Bytes16); p += sizeof(Bytes16), n -= sizeof(Bytes16))
        if (block_has_break<lf>(p)) return true;
    return block_has_break<lf>(p + n - sizeof(Bytes16));
}

bool has_line_break(std::string_view s) { return has_break_bytes<true>(s); }

bool has_cr_or_nul(std::string_view s) { return has_break_bytes<false>(s); }

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}


// Splits the first line off a block: the line without its line end, and where the next one
// starts. nullopt when the block holds no line feed.
struct FirstLine {
    std::string_view text;
    size_t next;
};
std::optional<FirstLine> first_line(std::string_view block) {
    const size_t lf = block.find('\n');
    if (lf == block.npos) return std::nullopt;
    std::string_view line = block.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return FirstLine{line, lf + 1};
}

// Non-zero when a byte of w is below 0x20 or is 0x7f (exact for the word as a whole, as zero_byte).
constexpr uint64_t control_byte(uint64_t w) {
    return ((w - BYTES_01 * 0x20) & ~w & BYTES_80) | zero_byte(w ^ (BYTES_01 * 0x7f));
}

// Control bytes have no place in a request or status line; a tab is allowed in a reason phrase.
// Words without any control byte, the usual case, are passed eight bytes at a time.
bool has_control(std::string_view s, bool allow_tab) {
    size_t i = 0;
    while (i + sizeof(uint64_t) <= s.size() && control_byte(word_load(s.data() + i)) == 0) i += sizeof(uint64_t);
    for (unsigned char c : s.substr(i))
        if ((c < 0x20 && !(allow_tab && c == '\t')) || c == 0x7f) return true;
    return false;
}

// The first words of s separated by blanks, at most std::size(words) of them; returns how many
// there are, or std::size(words) + 1 when there are more.
template <size_t N> size_t split_blanks(std::string_view s, std::string_view (&words)[N]) {
    size_t count = 0;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') i++;
        const size_t start = i;
        i = std::min(s.find(' ', i), s.size());
        if (i == start) break;
        if (count == N) return N + 1;
        words[count++] = std::string_view(s.data() + start, i - start);
    }
    return count;
}

// "HTTP/" in any case at the start of s, which has at least five bytes. Every message has one.
bool has_http_slash(std::string_view s) {
    return ascii_lower(s[0]) == 'h' && ascii_lower(s[1]) == 't' && ascii_lower(s[2]) == 't' &&
           ascii_lower(s[3]) == 'p' && s[4] == '/';
}

// "HTTP/x.y" with one digit each side, the name in any case.
bool is_http_version(std::string_view s) {
    return s.size() == 8 && has_http_slash(s) && s[5] >= '0' && s[5] <= '9' && s[6] == '.' && s[7] >= '0' &&
           s[7] <= '9';
}

// "HTTP/1.1", the name in any case.
bool is_http11(std::string_view s) { return s.size() == 8 && has_http_slash(s) && s.substr(5) == "1.1"; }

// The absolute-URL and CONNECT target into h. Returns false when the target is refused.
bool target_parse(HEADER &h, std::string_view target) {
    std::string_view rest;
    if (h.type == HEADER_CONNECT) {
        h.protocol = "connect";
        rest = target;
    } else {
        const size_t colon = target.find(':');
        if (colon == target.npos || target.substr(colon + 1, 2) != "//") return false;
        const std::string_view scheme = target.substr(0, colon);
        if (!is_scheme(scheme)) return false;
        h.protocol.assign(scheme);
        lower_in_place(h.protocol);
        rest = target.substr(colon + 3);
    }

    const size_t slash = rest.find('/');
    if (slash != rest.npos) {
        h.path = url_path_fix(rest.substr(slash));
        rest = rest.substr(0, slash);
    } else {
        h.path = "/";
    }
    if (h.path.empty()) h.path = "/";

    const size_t at = rest.find('@');
    if (at != rest.npos) {
        const std::string_view cred = rest.substr(0, at);
        rest.remove_prefix(at + 1);
        const size_t colon = cred.find(':');
        // Credentials count only when both parts are there; the part is removed either way. The
        // limit holds for the decoded texts, so what is encoded again for a parent reads back.
        if (colon != cred.npos && colon > 0 && colon + 1 < cred.size()) {
            auto u = percent_decode(cred.substr(0, colon), PERCENT_URL_CREDENTIAL);
            auto p = percent_decode(cred.substr(colon + 1), PERCENT_URL_CREDENTIAL);
            if (!u || !p) return false;
            if (u->size() > HEADER_CREDENTIAL_MAX || p->size() > HEADER_CREDENTIAL_MAX) return false;
            h.user = std::move(*u);
            h.password = std::move(*p);
        }
    }

    const size_t colon = rest.find(':');
    if (colon != rest.npos) {
        const auto port = parse_u64(rest.substr(colon + 1));
        if (!port || *port < 1 || *port > 65535) return false;
        h.port = int(*port);
        rest = rest.substr(0, colon);
    } else {
        h.flags |= HEADER_DEFAULT_PORT;
        h.port = h.type == HEADER_CONNECT ? 443 : protocol_port(h.protocol);
    }

    auto host = percent_decode(rest, PERCENT_URL_HOST);
    if (!host || !header_host_valid(*host)) return false;
    h.host = std::move(*host);
    lower_in_place(h.host);
    header_host_canonical(h.host);
    header_complete(h);
    return true;
}

enum class HeaderField : int {
    NONE,
    REFERER, USER_AGENT, LOCATION, CONTENT_ENCODING, ACCEPT_ENCODING, WWW_AUTHENTICATE, AUTHORIZATION, RANGE,
    PROXY_AUTHENTICATE, PROXY_AUTHORIZATION, HOST, CACHE_CONTROL, EXPIRES, IF_MODIFIED_SINCE, LAST_MODIFIED,
    VIA, ENCAPSULATED, X_FORWARDED_FOR,
    CONTENT_LENGTH, TRANSFER_ENCODING, CONTENT_TYPE, X_CACHE, CONNECTION, PROXY_CONNECTION, HOP_BY_HOP,
};

// What a repeated line of a field held in a member does.
enum class FieldRepeat {
    REPLACE,     // one value only: a later line replaces the earlier one
    JOIN,        // a list: the lines form one list, their elements in the order received
    KEEP_LINES,  // a list of challenges, which may hold commas themselves: the member keeps the last
                 // line and earlier ones go on as ordinary lines, so each challenge stays whole
};

struct FieldName {
    std::string_view name;
    HeaderField field;
    std::string HEADER::*member;  // the member a plain field goes to
    FieldRepeat repeat = FieldRepeat::REPLACE;
};

constexpr FieldName FIELD_NAMES[] = {
    {"Content-Length", HeaderField::CONTENT_LENGTH, nullptr},
    {"Transfer-Encoding", HeaderField::TRANSFER_ENCODING, nullptr},
    {"Content-Type", HeaderField::CONTENT_TYPE, nullptr},
    {"Content-Encoding", HeaderField::CONTENT_ENCODING, &HEADER::content_encoding, FieldRepeat::JOIN},
    {"Accept-Encoding", HeaderField::ACCEPT_ENCODING, &HEADER::accept_encoding, FieldRepeat::JOIN},
    {"Location", HeaderField::LOCATION, &HEADER::location},
    {"Host", HeaderField::HOST, &HEADER::host_header},
    {"WWW-Authenticate", HeaderField::WWW_AUTHENTICATE, &HEADER::www_authenticate, FieldRepeat::KEEP_LINES},
    {"Authorization", HeaderField::AUTHORIZATION, &HEADER::authorization},
    {"Proxy-Authenticate", HeaderField::PROXY_AUTHENTICATE, &HEADER::proxy_authenticate, FieldRepeat::KEEP_LINES},
    {"Proxy-Authorization", HeaderField::PROXY_AUTHORIZATION, &HEADER::proxy_authorization},
    {"Referer", HeaderField::REFERER, &HEADER::referer},
    {"User-Agent", HeaderField::USER_AGENT, &HEADER::user_agent},
    {"Cache-Control", HeaderField::CACHE_CONTROL, &HEADER::cache_control, FieldRepeat::JOIN},
    {"Expires", HeaderField::EXPIRES, &HEADER::expires},
    {"If-Modified-Since", HeaderField::IF_MODIFIED_SINCE, &HEADER::if_modified_since},
    {"Last-Modified", HeaderField::LAST_MODIFIED, &HEADER::last_modified},
    {"Range", HeaderField::RANGE, &HEADER::range},
    {"Via", HeaderField::VIA, &HEADER::via, FieldRepeat::JOIN},
    {"Encapsulated", HeaderField::ENCAPSULATED, &HEADER::encapsulated},
    {"X-Forwarded-For", HeaderField::X_FORWARDED_FOR, &HEADER::x_forwarded_for, FieldRepeat::JOIN},
    {"X-Cache", HeaderField::X_CACHE, nullptr},
    {"Connection", HeaderField::CONNECTION, nullptr},
    {"Proxy-Connection", HeaderField::PROXY_CONNECTION, nullptr},
    {"TE", HeaderField::HOP_BY_HOP, nullptr},
    {"Trailers", HeaderField::HOP_BY_HOP, nullptr},
    {"Upgrade", HeaderField::HOP_BY_HOP, nullptr},
    {"Keep-Alive", HeaderField::HOP_BY_HOP, nullptr},
};

// Every line of every message is looked up here, so a name is compared only with the few known
// names of its own length, a word at a time.
constexpr size_t FIELD_NAME_LENGTH_MAX = [] {
    size_t n = 0;
    for (const auto &f : FIELD_NAMES) n = std::max(n, f.name.size());
    return n;
}();

struct FieldIndex {
    std::array<uint8_t, std::size(FIELD_NAMES)> by_length;  // positions in FIELD_NAMES, shortest names first
    std::array<uint8_t, FIELD_NAME_LENGTH_MAX + 2> start;    // names of length n: by_length[start[n]..start[n+1])
};

constexpr FieldIndex FIELD_INDEX = [] {
    FieldIndex x{};
    size_t k = 0;
    for (size_t n = 0; n <= FIELD_NAME_LENGTH_MAX; n++) {
        x.start[n] = uint8_t(k);
        for (size_t i = 0; i < std::size(FIELD_NAMES); i++)
            if (FIELD_NAMES[i].name.size() == n) x.by_length[k++] = uint8_t(i);
    }
    x.start[FIELD_NAME_LENGTH_MAX + 1] = uint8_t(k);
    return x;
}();
static_assert(std::size(FIELD_NAMES) < UINT8_MAX);

// The known names in lower case, compared a word at a time. Each of their bytes is a letter or
// "-", which have the 0x20 bit set; a token byte with that bit forced on equals such a byte only
// when it is the same letter in either case, or that byte itself.
constexpr size_t FIELD_NAME_SPACE = 24;  // bytes kept per name, the longest included
static_assert(FIELD_NAME_LENGTH_MAX <= FIELD_NAME_SPACE);
constexpr auto FIELD_NAMES_LOWER = [] {
    std::array<std::array<char, FIELD_NAME_SPACE>, std::size(FIELD_NAMES)> t{};
    for (size_t i = 0; i < std::size(FIELD_NAMES); i++)
        for (size_t k = 0; k < FIELD_NAMES[i].name.size(); k++) t[i][k] = ascii_lower(FIELD_NAMES[i].name[k]);
    return t;
}();
static_assert([] {
    for (const auto &f : FIELD_NAMES)
        for (const char c : f.name)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    return true;
}());

uint32_t word32_load(const char *p) {
    uint32_t w;
    memcpy(&w, p, sizeof w);
    return w;
}

// Whether a token equals a known name in lower case of the same length, in any case.
bool token_equal_known(std::string_view token, const char *lower) {
    constexpr uint64_t CASE_BITS = BYTES_01 * 0x20;
    const char *t = token.data();
    const size_t n = token.size();
    if (n >= sizeof(uint64_t)) {
        // The last word may overlap the one before it.
        for (size_t i = 0; i + sizeof(uint64_t) < n; i += sizeof(uint64_t))
            if ((word_load(t + i) | CASE_BITS) != word_load(lower + i)) return false;
        return (word_load(t + n - sizeof(uint64_t)) | CASE_BITS) == word_load(lower + n - sizeof(uint64_t));
    }
    if (n >= sizeof(uint32_t))
        return (word32_load(t) | uint32_t(CASE_BITS)) == word32_load(lower) &&
               (word32_load(t + n - sizeof(uint32_t)) | uint32_t(CASE_BITS)) == word32_load(lower + n - sizeof(uint32_t));
    for (size_t i = 0; i < n; i++)
        if ((t[i] | 0x20) != lower[i]) return false;
    return true;
}

// The known field a token names, or null.
const FieldName *field_find(std::string_view name) {
    if (name.empty() || name.size() > FIELD_NAME_LENGTH_MAX) return nullptr;
    for (size_t k = FIELD_INDEX.start[name.size()]; k < FIELD_INDEX.start[name.size() + 1]; k++) {
        const size_t i = FIELD_INDEX.by_length[k];
        if (token_equal_known(name, FIELD_NAMES_LOWER[i].data())) return &FIELD_NAMES[i];
    }
    return nullptr;
}

// The value is a list of tokens, and a message may carry several lines: "close" anywhere wins.
int connection_value(std::string_view value, int old) {
    if (old == 0) return 0;
    int result = old;
    while (!value.empty()) {
        const size_t comma = value.find(',');
        const std::string_view token = trim_blanks(value.substr(0, comma));
        if (token.size() == 5 && string_equal_nocase(token, "close")) return 0;
        if (token.size() == 10 && string_equal_nocase(token, "keep-alive")) result = 1;
        if (comma == value.npos) break;
        value.remove_prefix(comma + 1);
    }
    return result;
}

constexpr size_t HEADER_TEXT_BLOCK = 4096;  // bytes of a header gathered before they go to the Filebuf

// Gathers the text of a header on the stack and hands it to the Filebuf in few appends: an append
// per piece cost more than the rest of writing a short line. Pieces go out in the order added.
class HeaderText {
public:
    explicit HeaderText(Filebuf &fb) : fb(fb) {}
    HeaderText(const HeaderText &) = delete;
    HeaderText &operator=(const HeaderText &) = delete;
    ~HeaderText() { flush(); }

    // Appends "name: value\r\n" and returns true, or appends nothing and returns false when the
    // name or the value holds CR, LF or NUL.
    bool line(std::string_view name, std::string_view value) {
        const size_t n = name.size() + value.size() + 4;
        if (n > sizeof block - used) {
            if (has_line_break(name) || has_line_break(value)) return false;
            add(name);
            add(": ");
            add(value);
            add("\r\n");
            return true;
        }
        // Copied first and tested once as a whole: the separator holds no such byte, and nothing
        // counts as appended until the test has passed.
        char *const start = block + used;
        char *p = std::copy(name.begin(), name.end(), start);
        *p++ = ':';
        *p++ = ' ';
        p = std::copy(value.begin(), value.end(), p);
        if (has_line_break(std::string_view(start, size_t(p - start)))) return false;
        *p++ = '\r';
        *p = '\n';
        used += n;
        return true;
    }

    void add(std::string_view s) {
        if (s.empty()) return;
        if (s.size() > sizeof block - used) {
            flush();
            if (s.size() > sizeof block) {
                fb.Add(s);
                return;
            }
        }
        memcpy(block + used, s.data(), s.size());
        used += s.size();
    }

    void flush() {
        if (used > 0) fb.Add(block, used);
        used = 0;
    }

private:
    Filebuf &fb;
    size_t used = 0;
    char block[HEADER_TEXT_BLOCK];
};

// Appends "name: value\r\n" unless either would break the line.
void line_add(HeaderText &out, std::string_view name, std::string_view value) {
    if (out.line(name, value)) return;
    if (loglevel & LOG_DEBUG)
        putlog(LOG_DEBUG, "header: line %s left out, its value holds a line break", std::string(name).c_str());
}

// Appends a number in decimal; printf-style formatting costs more than the rest of a short line.
template <typename T> void number_add(HeaderText &out, T n) {
    char text[24];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, n);
    out.add(std::string_view(text, size_t(end - text)));
}

void member_add(HeaderText &out, std::string_view name, const std::string &value) {
    if (!value.empty()) line_add(out, name, value);
}

}  // namespace

namespace {

// Records of this thread's finished messages. A record's strings and line list would otherwise be
// freed and allocated again for every message; kept, they are only emptied.
struct HeaderSpares {
    std::vector<std::unique_ptr<HEADER>> list;
    ~HeaderSpares();
};
thread_local HeaderSpares header_spares;
// Set once the thread's spares are gone: a record ended by a later destructor of the thread, or of
// the process after main, is freed as it was before spares were kept. Trivial, so it outlives them.
thread_local bool header_spares_gone = false;
HeaderSpares::~HeaderSpares() { header_spares_gone = true; }

void spare_string_empty(std::string &s) {
    if (s.capacity() > HEADER_KEPT_BYTES)
        std::string().swap(s);
    else
        s.clear();
}

void spare_lines_empty(std::vector<HTTP_HEADER> &lines) {
    if (lines.capacity() > HEADER_KEPT_LINES)
        std::vector<HTTP_HEADER>().swap(lines);
    else
        lines.clear();
}

// The string members, emptied one by one in a spare.
constexpr std::string HEADER::*HEADER_STRINGS[] = {
    &HEADER::raw, &HEADER::url, &HEADER::user, &HEADER::password, &HEADER::method, &HEADER::protocol, &HEADER::host,
    &HEADER::path, &HEADER::referer, &HEADER::user_agent, &HEADER::location, &HEADER::content_type,
    &HEADER::content_encoding, &HEADER::accept_encoding, &HEADER::www_authenticate, &HEADER::authorization,
    &HEADER::range, &HEADER::proxy_authenticate, &HEADER::proxy_authorization, &HEADER::host_header, &HEADER::mime,
    &HEADER::cache_control, &HEADER::expires, &HEADER::if_modified_since, &HEADER::last_modified, &HEADER::warning,
    &HEADER::age, &HEADER::x_cache, &HEADER::x_forwarded_for, &HEADER::via, &HEADER::encapsulated,
    &HEADER::transfer_coding};

// Every member as a new record has it. A member added to HEADER must be added here too: the size
// check below stops the build until it is, and the unit test compares a spare with a new record.
void header_empty(HEADER &h) {
    static_assert(sizeof(HEADER) == 1120, "a HEADER member is not emptied by header_empty");
    static const HEADER fresh;
    for (const auto member : HEADER_STRINGS) spare_string_empty(h.*member);
    h.type = fresh.type;
    h.version = fresh.version;
    h.port = fresh.port;
    h.status = fresh.status;
    h.content_length = fresh.content_length;
    h.chunked = fresh.chunked;
    h.keepalive = fresh.keepalive;
    h.proxy_keepalive = fresh.proxy_keepalive;
    spare_lines_empty(h.headers);
    spare_lines_empty(h.filtered);
    h.flags = fresh.flags;
}

}  // namespace

std::unique_ptr<HEADER> header_new() {
    if (header_spares_gone || header_spares.list.empty()) return std::make_unique<HEADER>();
    std::unique_ptr<HEADER> h = std::move(header_spares.list.back());
    header_spares.list.pop_back();
    return h;
}

void header_recycle(std::unique_ptr<HEADER> h) {
    if (!h || header_spares_gone || header_spares.list.size() >= HEADER_SPARES) return;
    header_empty(*h);
    if (header_spares.list.capacity() == 0) header_spares.list.reserve(HEADER_SPARES);
    header_spares.list.push_back(std::move(h));
}

void http_header_free(HEADER *h) { std::unique_ptr<HEADER> owned(h); }

std::unique_ptr<HEADER> http_header_dup(const HEADER &h) { return std::make_unique<HEADER>(h); }

uint64_t header_length(std::string_view text, uint64_t limit) {
    const size_t n = std::min<uint64_t>(limit, text.size());
    for (size_t i = 0; i < n; i++) {
        if (text[i] == '\0') return i;
        if (text[i] != '\n') continue;
        size_t k = i + 1;
        while (k < n && text[k] == '\r') k++;
        if (k < n && text[k] == '\n') return k + 1;
    }
    return n;
}

int header_type(std::string_view text) { return string_prefix_nocase(text, "HTTP/") ? HEADER_RESPONSE : HEADER_ORIGIN_FORM; }

void header_complete(HEADER &h) {
    char port[16];
    const auto [port_end, ec] = std::to_chars(port, port + sizeof port, h.port);
    const std::string_view port_text(port, size_t(port_end - port));
    h.url.clear();
    h.url.reserve(h.protocol.size() + 4 + h.host.size() + port_text.size() + h.path.size());
    h.url += h.protocol;
    h.url += "://";
    h.url += h.host;
    h.url += ':';
    h.url += port_text;
    h.url += h.path;
}

void header_host_canonical(std::string &host) {
    if (host.size() > 1 && host.back() == '.' && host[host.size() - 2] != '.') host.pop_back();
    // Only digits and dots: the resolver takes such a name as an address (inet_aton's forms)
    // and never asks the DNS about it.
    if (host.empty() || host.find_first_not_of("0123456789.") != host.npos) return;
    in_addr a{};
    if (inet_aton(host.c_str(), &a) == 0) return;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &a, text, sizeof text)) host = text;
}

bool header_host_valid(std::string_view host) {
    if (host.empty()) return false;
    for (unsigned char c : host)
        if (!HOST_CHARS[c]) return false;
    return true;
}

namespace {

// The lines stored by one parse, counted first so the list grows once.
size_t header_line_count(std::string_view block, size_t pos) {
    size_t n = 0;
    while (true) {
        const size_t lf = block.find('\n', pos);
        if (lf == block.npos || lf == pos || (lf == pos + 1 && block[pos] == '\r')) return n;
        n++;
        pos = lf + 1;
    }
}

// The line whose value a member held until a later line of the field came goes on as it came.
void line_keep_earlier(std::vector<HTTP_HEADER> &lines, std::string_view name) {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (it->pass == 0 && it->name.size() == name.size() && string_equal_nocase(it->name, name)) {
            it->pass = 1;
            return;
        }
}

// http_header_list_parse, and on success `end` is where the blank line ends. The lines before it
// hold no NUL and no CR but at their ends, so that is where header_length ends the block too.
int list_parse(HEADER &h, std::string_view block, size_t &end) {
    const bool is_request = h.type != HEADER_RESPONSE;
    size_t pos = block.find('\n');
    if (pos == block.npos) return HEADER_REFUSED;
    pos++;
    // A record given out again keeps the room its last message needed, mostly enough for this
    // one; only a new record is sized by a pass over the lines.
    if (h.headers.capacity() == 0) h.headers.reserve(header_line_count(block, pos));

    bool has_length = false;
    uint64_t length = 0;
    int coding_lines = 0;
    bool coding_chunked = false;
    std::vector<std::string_view> codings;  // every transfer coding named, in order
    // Fields the Connection lines name are meant for this hop only, so they go no further.
    std::vector<std::string_view> hop_only;

    while (true) {
        const size_t lf = block.find('\n', pos);
        if (lf == block.npos) return HEADER_REFUSED;  // no blank line: the block is not complete
        std::string_view line(block.data() + pos, lf - pos);
        pos = lf + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;

        if (line.size() > HEADER_LINE_MAX) return HEADER_REFUSED;
        // A bare CR or a NUL inside a line is read differently by different parsers; a folded
        // line would hide a field from us that the next hop may see.
        if (has_cr_or_nul(line)) return HEADER_REFUSED;
        if (line.front() == ' ' || line.front() == '\t') return HEADER_REFUSED;

        // The name runs over token bytes up to the colon. A line without a colon is passed over;
        // one whose name before the colon holds another byte, or is empty, is refused.
        size_t colon = 0;
        while (colon < line.size() && TOKEN_CHARS[(unsigned char)line[colon]]) colon++;
        if (colon == line.size() || line[colon] != ':') {
            if (line.find(':', colon) == line.npos) continue;
            return HEADER_REFUSED;
        }
        if (colon == 0) return HEADER_REFUSED;
        const std::string_view name(line.data(), colon);
        std::string_view value(line.data() + colon + 1, line.size() - colon - 1);
        if (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        // A line goes on as "name: value": one that would then pass the limit is refused here, so
        // no hop after us gets a line longer than we accept ourselves.
        if (name.size() + 2 + value.size() > HEADER_LINE_MAX) return HEADER_REFUSED;

        const FieldName *f = field_find(name);
        const HeaderField field = f ? f->field : HeaderField::NONE;

        if (field == HeaderField::CONTENT_LENGTH) {
            const std::string_view v = trim_blanks(value);
            const auto n = all_digits(v) ? parse_u64(v) : std::nullopt;
            if (!n || (has_length && *n != length)) return HEADER_REFUSED;
            has_length = true;
            length = *n;
        } else if (field == HeaderField::TRANSFER_ENCODING) {
            coding_lines++;
            coding_chunked = string_equal_nocase(trim_blanks(value), "chunked");
            if (trim_blanks(value).empty()) return HEADER_REFUSED;
            for (std::string_view rest = value; !rest.empty();) {
                const size_t comma = rest.find(',');
                const std::string_view item = trim_blanks(rest.substr(0, comma));
                if (!item.empty()) codings.push_back(item);
                rest = comma == rest.npos ? std::string_view() : rest.substr(comma + 1);
            }
        }
        if (line.size() == colon + 1) continue;  // nothing after the colon

        int pass = 0;
        switch (field) {
        case HeaderField::NONE: pass = 1; break;
        case HeaderField::CONTENT_LENGTH:
        case HeaderField::TRANSFER_ENCODING:
        case HeaderField::HOP_BY_HOP: break;
        case HeaderField::CONTENT_TYPE:
            h.content_type = value;
            h.mime = value.substr(0, value.find(';'));
            break;
        case HeaderField::X_CACHE:
            if (h.x_cache.empty())
                h.x_cache = value;
            else
                pass = 1;
            break;
        case HeaderField::CONNECTION:
            h.keepalive = connection_value(value, h.keepalive);
            for (std::string_view rest = value; !rest.empty();) {
                const size_t comma = rest.find(',');
                const std::string_view token = trim_blanks(rest.substr(0, comma));
                if (!token.empty() && !string_equal_nocase(token, "close") && !string_equal_nocase(token, "keep-alive")) {
                    if (hop_only.size() == HEADER_HOP_FIELDS_MAX) return HEADER_REFUSED;
                    hop_only.push_back(token);
                }
                rest = comma == rest.npos ? std::string_view() : rest.substr(comma + 1);
            }
            break;
        case HeaderField::PROXY_CONNECTION: h.proxy_keepalive = connection_value(value, h.proxy_keepalive); break;
        default: {
            std::string &member = h.*(f->member);
            if (member.empty() || f->repeat == FieldRepeat::REPLACE) {
                member = value;
            } else if (f->repeat == FieldRepeat::JOIN) {
                // Every line counts for what the proxy reads and what goes on. The list goes on as
                // one line: one that would pass the limit is refused, never cut.
                if (trim_blanks(value).empty()) break;
                if (value.size() + 2 > HEADER_LINE_MAX - name.size() - 2 - member.size()) return HEADER_REFUSED;
                member += ", ";
                member += value;
            } else {
                line_keep_earlier(h.headers, f->name);
                member = value;
            }
            break;
        }
        }
        HTTP_HEADER &stored = h.headers.emplace_back();  // filled in place: no temporaries to move
        stored.pass = pass;
        stored.name.assign(name);
        stored.value.assign(value);
    }
    end = pos;
    for (std::string_view name : hop_only)
        for (HTTP_HEADER &line : h.headers)
            if (line.pass == 1 && string_equal_nocase(line.name, name)) line.pass = 0;

    if (coding_lines > 0) {
        // Chunked framing wins over a length, which is dropped so the two never go out together.
        // HTTP/1.0 knows no transfer codings: a sender that uses one there is not trusted further.
        if (has_length || h.version == 1) h.flags |= HEADER_CLOSE_AFTER;
        has_length = false;
        if (is_request) {
            if (coding_lines != 1 || !coding_chunked) return HEADER_CODING_UNSUPPORTED;
            h.chunked = 1;
        } else {
            // A response is framed by its chunks when chunked is the final coding, otherwise by the
            // close. The coding lines themselves never go on: the line the client gets is written
            // from what the proxy sends, so no receiver frames the body differently than we did.
            if (codings.empty()) return HEADER_REFUSED;
            // Chunking applied twice cannot be undone once: whichever layer the next hop takes as
            // the framing, it is not the one we would relay.
            const auto chunked_count = std::count_if(codings.begin(), codings.end(), [](std::string_view c) {
                return string_equal_nocase(c, "chunked");
            });
            if (chunked_count > 1) return HEADER_REFUSED;
            const bool framed = string_equal_nocase(codings.back(), "chunked");
            if (framed) {
                h.chunked = 1;
                codings.pop_back();
            } else {
                h.flags |= HEADER_CLOSE_AFTER;
            }
            for (std::string_view c : codings) {
                if (!h.transfer_coding.empty()) h.transfer_coding += ", ";
                h.transfer_coding += c;
            }
            // The codings of every line go on in one line, with our chunking after them when we
            // chunk the body; a list that would not fit one line is refused, never cut.
            constexpr size_t CODING_LINE_REST = std::string_view("Transfer-Encoding: , chunked").size();
            if (h.transfer_coding.size() + CODING_LINE_REST > HEADER_LINE_MAX) return HEADER_REFUSED;
        }
    }
    if (has_length) {
        h.flags |= HEADER_HAS_LENGTH;
        h.content_length = length;
    }
    return 1;
}

}  // namespace

int http_header_list_parse(HEADER &h, std::string_view block) {
    size_t end = 0;
    return list_parse(h, block, end);
}

std::unique_ptr<HEADER> http_header_parse_request(std::string_view block, int *status) {
    if (status) *status = 400;
    if (block.size() > HEADER_BLOCK_MAX) return nullptr;
    const auto line = first_line(block);
    if (!line || has_control(line->text, false)) return nullptr;
    std::string_view words[3];
    if (split_blanks(line->text, words) != 3) return nullptr;
    const std::string_view method = words[0], target = words[1], version = words[2];
    if (method.size() > HEADER_METHOD_MAX || !is_token(method)) return nullptr;
    if (target.size() > HEADER_TARGET_MAX || !is_http_version(version)) return nullptr;

    auto h = header_new();
    h->type = string_equal_nocase(method, "CONNECT") ? HEADER_CONNECT
              : target.front() == '/'         ? HEADER_ORIGIN_FORM
                                              : HEADER_ABSOLUTE_URL;
    h->version = is_http11(version) ? 2 : 1;
    if (h->type == HEADER_ORIGIN_FORM) {
        h->protocol = "http";
        // The port is not the client's choice until a Host value names one.
        h->port = 80;
        h->flags |= HEADER_DEFAULT_PORT;
        h->path = url_path_fix(target);
        if (h->path.empty()) h->path = "/";
    } else if (!target_parse(*h, target)) {
        return nullptr;
    }
    h->method = method;
    // The methods read here in any case go on in the one case every peer knows them by: a "head"
    // read as HEAD but sent on as "head" would get an answer with a body that we never read.
    for (const char *known : {"GET", "HEAD", "CONNECT"})
        if (string_equal_nocase(method, known)) h->method = known;

    size_t end = 0;
    const int rc = list_parse(*h, block, end);
    if (rc != 1) {
        if (status && rc == HEADER_CODING_UNSUPPORTED) *status = 501;
        return nullptr;
    }
    h->raw = block.substr(0, end);
    if (status) *status = 200;
    return h;
}

std::unique_ptr<HEADER> http_header_parse_response(std::string_view block) {
    if (block.size() > HEADER_BLOCK_MAX) return nullptr;
    const size_t lf = block.find('\n');
    if (lf == block.npos || lf + 1 > HEADER_STATUS_LINE_MAX) return nullptr;
    const auto line = first_line(block);

    auto h = header_new();
    h->type = HEADER_RESPONSE;

    // Shaped like a status line: a word of up to ten characters other than "/", then "/",
    // a character, "." and a character.
    const std::string_view text = line->text;
    const size_t slash = text.find('/');
    const bool shaped = slash != text.npos && slash >= 1 && slash <= 10 && text.size() >= slash + 4 &&
                        text[slash + 2] == '.' && text.substr(0, slash).find_first_of(" \t") == text.npos;
    if (!shaped) {
        h->version = 0;
        h->status = 200;
        h->raw = "HTTP/1.1 200 OK\r\n\r\n";
        h->flags |= HEADER_CLOSE_AFTER;  // the body runs until the server closes
        putlog(LOG_DEBUG, "HTTP/0.9 header");
        return h;
    }
    if (has_control(text, true)) return nullptr;
    const std::string_view proto = text.substr(0, slash + 4);
    if (proto[slash + 1] < '0' || proto[slash + 1] > '9' || proto[slash + 3] < '0' || proto[slash + 3] > '9')
        return nullptr;
    std::string_view rest = text.substr(proto.size());
    if (rest.empty() || rest.front() != ' ') return nullptr;
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const size_t end = rest.find_first_of(" \t");
    const std::string_view code = rest.substr(0, end);
    if (code.size() != 3 || !all_digits(code)) return nullptr;
    h->status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    if (h->status < 100) return nullptr;  // written back as three digits, so it must have them
    h->version = is_http11(proto) ? 2 : 1;

    size_t block_end = 0;
    if (list_parse(*h, block, block_end) != 1) return nullptr;
    h->raw = block.substr(0, block_end);
    return h;
}

namespace {

// Set-Cookie2 and Cookie2 included.
bool is_cookie_line(std::string_view name) {
    constexpr std::string_view COOKIE = "Cookie", SET_COOKIE = "Set-Cookie";
    // Asked for every line written to a client or server: most names end the test at their first letter.
    if (name.empty() || (ascii_lower(name[0]) != 'c' && ascii_lower(name[0]) != 's')) return false;
    return (name.size() >= COOKIE.size() && string_equal_nocase(name.substr(0, COOKIE.size()), COOKIE)) ||
           (name.size() >= SET_COOKIE.size() && string_equal_nocase(name.substr(0, SET_COOKIE.size()), SET_COOKIE));
}

// Expiries that no date form reads, gathered over one message: an origin may repeat them in every
// piece of every line, and each one logged would let it fill the log.
struct UnreadExpiries {
    uint64_t count = 0;
    std::string first;
};

// Whether the cookie filter keeps a cookie line of h; a dropped one is logged. A kept line goes out
// as it came: its value is parsed only to decide. Unreadable expiries are added to `unread`.
bool cookie_line_kept(const HEADER &h, const HTTP_HEADER &line, const CONNECTION_T *conn, UnreadExpiries &unread) {
    const bool is_response = h.type == HEADER_RESPONSE;
    int keep;
    if (is_response) {
        CookieHeader cookie(line.value);
        keep = cookie_section->check(0, conn, &cookie);
        if (cookie.expiries_unread) {
            if (!unread.count) unread.first = std::move(cookie.expiry_unread);
            unread.count += cookie.expiries_unread;
        }
    } else {
        keep = cookie_section->check(1, conn, nullptr);
    }
    if (keep) return true;
    putlog(LOG_COOKIE, is_response ? "blocked: incoming from %s" : "blocked: outgoing to %s", h.host.c_str());
    return false;
}

namespace {

// url_encode leaves '/' as it is; inside the credentials of an absolute URL a slash would end the
// authority, and the parent would route by the user name.
std::string userinfo_encode(std::string_view text) {
    std::string out;
    for (char c : url_encode(text)) {
        if (c == '/')
            out += "%2F";
        else
            out += c;
    }
    return out;
}

}  // namespace

void header_write(Filebuf &fb, const HEADER &h, std::string_view parent_authorization, bool keepalive_client,
                  int mode, const CONNECTION_T *cookie_conn) {
    HeaderText out(fb);
    if (h.type == HEADER_RESPONSE) {
        out.add("HTTP/1.1 ");
        number_add(out, h.status);
        out.add(" ");
        out.add(code_to_error(h.status));
        out.add("\r\n");
    } else {
        out.add(h.method);
        out.add(" ");
        if (mode == 1 && h.type == HEADER_CONNECT) {
            out.add(h.host);
            out.add(":" + std::to_string(h.port));
        } else if (mode == 1 && !h.user.empty() && !h.password.empty()) {
            out.add(h.protocol);
            out.add("://");
            out.add(userinfo_encode(h.user));
            out.add(":");
            out.add(userinfo_encode(h.password));
            out.add("@");
            out.add(h.host);
            out.add(":" + std::to_string(h.port));
            out.add(h.path);
        } else {
            out.add(mode == 1 ? h.url : h.path);
        }
        out.add(" HTTP/1.1\r\n");
    }

    // A Transfer-Encoding line added by a filter would frame the body differently than we send it.
    const bool cookies_judged = cookie_conn && cookie_section;
    UnreadExpiries unread;
    for (const auto &line : (h.flags & HEADER_FILTERED) ? h.filtered : h.headers)
        if (line.pass == 1 && !(line.name.size() == 17 && string_equal_nocase(line.name, "Transfer-Encoding")) &&
            !(cookies_judged && is_cookie_line(line.name) && !cookie_line_kept(h, line, cookie_conn, unread)))
            line_add(out, line.name, line.value);
    if (unread.count)
        putlog(LOG_WARNING, "failed to parse cookie expiry time: %s (%" PRIu64 " unreadable in the response from %s)",
               unread.first.c_str(), unread.count, h.host.c_str());

    member_add(out, "Content-Type", h.content_type);
    // The framing line describes exactly the bytes that follow: the codings the body still carries,
    // then our own chunking when we chunk it. A length never goes out with a transfer coding.
    // A 1xx or 204 answer has no body, so a framing line on it would promise one that never comes.
    const bool bodiless = h.type == HEADER_RESPONSE && (h.status == 204 || (h.status >= 100 && h.status < 200));
    if (bodiless) {
    } else if (h.chunked) {
        out.add("Transfer-Encoding: ");
        if (!h.transfer_coding.empty()) {
            out.add(h.transfer_coding);
            out.add(", ");
        }
        out.add("chunked\r\n");
    } else if (!h.transfer_coding.empty()) {
        out.add("Transfer-Encoding: ");
        out.add(h.transfer_coding);
        out.add("\r\n");
    } else if (h.flags & HEADER_HAS_LENGTH) {
        out.add("Content-Length: ");
        number_add(out, h.content_length);
        out.add("\r\n");
    }

    if (mode == 1) {
        out.add("Proxy-Connection: keep-alive\r\n");
        member_add(out, "Proxy-Authorization",
                   parent_authorization.empty() ? h.proxy_authorization : std::string(parent_authorization));
        member_add(out, "Cache-Control", h.cache_control);
    }
    if (mode == 0 || mode == 1) {
        member_add(out, "Authorization", h.authorization);
        member_add(out, "If-Modified-Since", h.if_modified_since);
        member_add(out, "Referer", h.referer);
        member_add(out, "User-Agent", h.user_agent);
        member_add(out, "Range", h.range);
        member_add(out, "Accept-Encoding", h.accept_encoding);
        if (h.type != HEADER_CONNECT && h.port == protocol_port(h.protocol))
            line_add(out, "Host", h.host);
        else
            line_add(out, "Host", h.host + ":" + std::to_string(h.port));
        out.add("Connection: keep-alive\r\n");
        member_add(out, "X-Forwarded-For", h.x_forwarded_for);
        member_add(out, "Via", h.via);
        member_add(out, "Encapsulated", h.encapsulated);
    }
    if (mode == 2) {
        member_add(out, "Cache-Control", h.cache_control);
        member_add(out, "Expires", h.expires);
        member_add(out, "Last-Modified", h.last_modified);
        member_add(out, "Location", h.location);
        member_add(out, "WWW-Authenticate", h.www_authenticate);
        member_add(out, "Proxy-Authenticate", h.proxy_authenticate);
        member_add(out, "Content-Encoding", h.content_encoding);
        const std::string_view keep = keepalive_client ? "keep-alive" : "close";
        line_add(out, "Connection", keep);
        line_add(out, "Proxy-Connection", keep);
        member_add(out, "X-Cache", h.x_cache);
        member_add(out, "Age", h.age);
        member_add(out, "Warning", h.warning);
    }
    out.add("\r\n");
}

}  // namespace

void header_send_filebuf(Filebuf &fb, const HEADER &h, std::string_view parent_authorization, bool keepalive_client,
                         int mode) {
    header_write(fb, h, parent_authorization, keepalive_client, mode, nullptr);
}

void header_send_filebuf(Filebuf &fb, const HEADER &h, const CONNECTION_T *conn, int mode) {
    header_write(fb, h, conn ? std::string_view(conn->proxy_authorization) : std::string_view(),
                 conn && conn->keepalive_client, mode, conn);
}

int header_send(const HEADER &h, CONNECTION_T *conn, int dir, int mode) {
    Socket *sock = nullptr;
    if (dir == 0 && !(conn->flags & CONN_CLIENT_GONE)) sock = conn->client.get();
    if (dir == 1) sock = conn->server.get();
    if (sock == nullptr) return 0;
    Filebuf fb;
    header_send_filebuf(fb, h, conn, mode);
    if (sock->WriteFilebuf(&fb) >= 0) return 1;
    if (loglevel & LOG_DEBUG) putlog(LOG_DEBUG, "header: sending to the %s failed", dir == 0 ? "client" : "server");
    return -1;
}

int header_read(Socket &from, std::unique_ptr<Socket> &other, bool drop_other, int timeout, std::string &block) {
    using clock = std::chrono::steady_clock;
    // The clock is read only when a wait may follow: lines read ahead whole are taken without it,
    // and a block mostly arrives in one read. The deadline still runs from the call.
    const auto start = clock::now();
    const auto deadline = start + std::chrono::seconds(std::max(timeout, 0));
    bool is_start = true;  // `start` is still the time now
    thread_local std::unique_ptr<char[]> scratch = std::make_unique_for_overwrite<char[]>(HEADER_BLOCK_MAX + 1);
    block.clear();
    size_t skipped = 0;

    while (true) {
        const size_t before = block.size();
        const size_t space = HEADER_BLOCK_MAX - before;
        int r = from.in_len_get() > 0 ? from.GetBufferedLine(block, space) : 0;
        if (r < 0) return HEADER_REFUSED;
        if (r == 0) {
            const auto now = is_start ? start : clock::now();
            is_start = false;
            const int64_t left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
            const bool buffered = from.in_len_get() > 0;
            if (left_ms <= 0 && !buffered) return HEADER_NONE;

            pollfd fds[2] = {{from.fd_get(), POLLIN, 0}, {-1, 0, 0}};
            nfds_t n = 1;
            if (other) {
                // A peer that sends ahead while we wait is only buffered so far; beyond that only its
                // hang-up is watched.
                fds[1] = {other->fd_get(), short(other->in_len_get() < WATCH_BUFFER_MAX ? POLLIN : 0), 0};
                n = 2;
            }
            // Bytes already read ahead are parsed without asking the kernel again; the other side is
            // watched only while this one makes us wait.
            if (!buffered && poll(fds, n, int(std::min<int64_t>(left_ms, INT32_MAX))) < 0) {
                if (errno == EINTR) continue;
                const int err = errno;
                putlog(LOG_ERROR, "[system: poll:%d:%s], in %s, poll failed, socket unavailable", err, strerror(err),
                       "header_get");
                return HEADER_NONE;
            }

            if (!buffered && !(fds[0].revents & POLLIN)) {
                if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return HEADER_NONE;
                if (n == 2 && fds[1].revents) {
                    const bool failed = (fds[1].revents & POLLIN)
                                            ? other->Read(nullptr, -1, 0) <= 0
                                            : (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
                    if (failed) {
                        if (!drop_other) return HEADER_NONE;
                        other.reset();
                    }
                }
                continue;
            }
            // Past the deadline only what has already arrived is read: a line kept half sent
            // gets no further second.
            const int secs = left_ms <= 0 ? 0 : int(std::min<int64_t>((left_ms + 999) / 1000, INT32_MAX));
            r = from.GetLine(scratch.get(), int(space + 1), secs);
            if (r <= 0) return from.in_len_get() >= space ? HEADER_REFUSED : HEADER_NONE;  // no room for its LF
            if (size_t(r) > space) return HEADER_REFUSED;
            block.append(scratch.get(), size_t(r));
        }
        // The line is in the block now, taken straight from the read-ahead when it was there whole.
        const std::string_view line(block.data() + before, size_t(r));
        const bool is_empty = line == "\n" || line == "\r\n";
        if (is_empty && before == 0) {
            skipped += line.size();
            block.clear();
            if (skipped > HEADER_BLOCK_MAX) return HEADER_REFUSED;
            continue;
        }
        if (is_empty) return 1;
    }
}

int header_get(CONNECTION_T *conn, int dir, int timeout, std::string &block) {
    block.clear();
    if (dir == 0) return conn->client ? header_read(*conn->client, conn->server, true, timeout, block) : HEADER_NONE;
    return conn->server ? header_read(*conn->server, conn->client, false, timeout, block) : HEADER_NONE;
}

void header_variables(CONNECTION_T *conn, std::string_view prefix, const std::vector<HTTP_HEADER> &list) {
    // Each line keeps its slot, bound to the name as received: a peer that sends the same lines
    // in the same order has every value found again without building or hashing its name. Other
    // prefixes than the two the proxy sets would make other names from the same lines, so they
    // take no slot.
    TemplateVars &vars = conn->variables;
    size_t slot = TEMPLATE_SLOTS_MAX, slot_end = TEMPLATE_SLOTS_MAX;
    if (prefix == "CLIENT") {
        slot = TEMPLATE_SLOT_CLIENT_LINES;
        slot_end = TEMPLATE_SLOT_SERVER_LINES;
    } else if (prefix == "SERVER") {
        slot = TEMPLATE_SLOT_SERVER_LINES;
    }
    // Built in one buffer: a name already in the map costs no allocation, and a new one is copied
    // only into its node.
    thread_local std::string name;
    for (const auto &line : list) {
        if (line.name.size() > VARIABLE_NAME_MAX) continue;
        const size_t at = slot < slot_end ? slot++ : TEMPLATE_SLOTS_MAX;
        if (std::string *value = vars.slot_find(at, line.name)) {
            value->assign(line.value);
            continue;
        }
        name.resize(prefix.size() + line.name.size() + 2);
        char *p = name.data();
        p = std::copy(prefix.begin(), prefix.end(), p);
        *p++ = '[';
        for (const char c : line.name) *p++ = ascii_lower(c);
        *p = ']';
        vars.slot_bind(at, line.name, name).assign(line.value);
    }
}

void via_header_update(CONNECTION_T *conn) {
    HEADER &h = *conn->request;
    char port[16];
    const auto [port_end, ec] = std::to_chars(port, port + sizeof port, conn->local_port);
    h.via.reserve(h.via.size() + 2 + conn->local_ip.size() + 1 + size_t(port_end - port) + 12 + strlen(VERSION) + 1);
    if (!h.via.empty()) h.via += ", ";
    h.via += conn->local_ip;
    h.via += ':';
    h.via.append(port, port_end);
    h.via += " (Fernwatch ";
    h.via += VERSION;
    h.via += ')';
}

void xcache_header_update(CONNECTION_T *conn, int miss) {
    HEADER &h = *conn->response;
    if (!h.x_cache.empty()) h.x_cache += ", ";
    h.x_cache += miss ? "MISS" : "HIT";
    h.x_cache += " from Fernwatch ";
    h.x_cache += VERSION;
}

void conditional_header(HEADER &request, time_t mtime) {
    struct tm tm {};
    char text[128];
    if (gmtime_r(&mtime, &tm) == nullptr || strftime(text, sizeof text, "%a, %d %b %Y %T GMT", &tm) == 0) return;
    request.if_modified_since = text;
    // The server is asked about the stored copy alone: a 304 earned by a validator of the client's
    // own would be taken as confirming a copy it never looked at.
    for (auto *lines : {&request.headers, &request.filtered})
        for (auto &line : *lines)
            if (string_equal_nocase(line.name, "If-None-Match") || string_equal_nocase(line.name, "If-Match") ||
                string_equal_nocase(line.name, "If-Range") || string_equal_nocase(line.name, "If-Unmodified-Since"))
                line.pass = 0;
}

void Header::compile() {
    name_re = reg_rule_compile(name_regex);
    value_re = reg_rule_compile(value_regex);
}

namespace {

constexpr size_t HEADER_SECTION_OPTIONS = 2;
constexpr size_t HEADER_RULE_FIELDS = 6;

Header header_rule_read(const Item &item) {
    const auto &f = item.fields;
    FW_ASSERT(f.size() >= HEADER_RULE_FIELDS);
    Header r;
    r.enabled = f[0].int_value;
    r.comment = f[1].value_text;
    r.profile_list = f[2].string_list;
    r.name_regex = f[3].value_text;
    r.value_regex = f[4].value_text;
    r.direction = f[5].int_value;
    return r;
}

// A pattern whose match gave up on a limit, copied out to be logged once the lock is released.
struct HeaderLimitHit {
    bool is_deny;
    std::string pattern;
};

// A pattern given up on a limit holds for a deny rule and fails for an allow rule, so a line
// built to exhaust a pattern is removed rather than passed. A pattern that did not compile does
// the same: an allow rule with a mistyped pattern would otherwise keep every line.
bool header_rule_matches(const Header &r, const HTTP_HEADER &line, const StringList &profiles, int direction,
                         bool is_deny, std::vector<HeaderLimitHit> &hits) {
    if (!r.enabled || !(r.direction & direction) || !profile_find(profiles, r.profile_list)) return false;
    if ((!r.name_re && !r.name_regex.empty()) || (!r.value_re && !r.value_regex.empty())) return is_deny;
    bool limited = false;
    const bool name = reg_condition(r.name_re.get(), line.name, is_deny, limited);
    if (limited) hits.push_back({is_deny, r.name_regex});
    if (!name) return false;
    limited = false;
    const bool value = reg_condition(r.value_re.get(), line.value, is_deny, limited);
    if (limited) hits.push_back({is_deny, r.value_regex});
    return value;
}

bool header_list_matches(const std::vector<Header> &list, const HTTP_HEADER &line, const StringList &profiles,
                         int direction, bool is_deny, std::vector<HeaderLimitHit> &hits) {
    for (const auto &r : list)
        if (header_rule_matches(r, line, profiles, direction, is_deny, hits)) return true;
    return false;
}

}  // namespace

HeaderSection::HeaderSection() : Section("header-filtering", 0) {
    // The section file's shape is checked at start-up; a short option list is a broken schema.
    FW_ASSERT(fields.size() >= HEADER_SECTION_OPTIONS);
    enabled = &fields[0];
    order = &fields[1];
}

void HeaderSection::update() {
    auto fresh = std::make_shared<HeaderRuleSet>();
    fresh->enabled = enabled->int_value;
    fresh->order = order->int_value;
    std::vector<Header> *lists[3] = {&fresh->allow_list, &fresh->deny_list, &fresh->insert_list};
    for (size_t i = 0; i < 3 && i < subsections.size(); i++) {
        for (const Item &item : subsections[i].items) {
            Header r = header_rule_read(item);
            if (i == 2) {
                // An inserted line goes out as it is configured: it must stay one line.
                if (!r.name_regex.empty() && (!is_token(r.name_regex) || has_line_break(r.value_regex))) {
                    putlog(LOG_ERROR, "header-filtering: insert rule %s: %s refused, it would break the header",
                           r.name_regex.c_str(), r.value_regex.c_str());
                    continue;
                }
            } else {
                r.compile();
            }
            lists[i]->push_back(std::move(r));
        }
    }
    rules.publish(std::move(fresh));
}

void HeaderSection::filter(CONNECTION_T *conn, int direction) {
    if (conn->bypass_bits & BYPASS_HEADER_FILTER) return;
    HEADER *h = direction == HEADER_FILTER_REQUEST ? conn->request.get() : conn->response.get();
    if (h == nullptr) return;

    struct Note {
        bool added;
        std::string name, value;
    };
    std::vector<Note> notes;
    std::vector<HeaderLimitHit> hits;
    const bool logging = loglevel & LOG_HEADER;
    {
        const auto set = rules_get();
        const auto &[is_enabled, order, allow_list, deny_list, insert_list] = *set;
        if (!is_enabled) return;
        h->flags |= HEADER_FILTERED;
        h->filtered.reserve(h->filtered.size() + h->headers.size() + insert_list.size());
        const StringList &profiles = conn->active_profiles;
        for (const auto &line : h->headers) {
            bool keep;
            if (order == 0)
                keep = !header_list_matches(deny_list, line, profiles, direction, true, hits) ||
                       header_list_matches(allow_list, line, profiles, direction, false, hits);
            else
                keep = header_list_matches(allow_list, line, profiles, direction, false, hits) &&
                       !header_list_matches(deny_list, line, profiles, direction, true, hits);
            if (keep)
                h->filtered.push_back(line);
            else if (logging)
                notes.push_back({false, line.name, line.value});
        }
        for (const auto &r : insert_list) {
            if (!r.enabled || !(r.direction & direction) || r.name_regex.empty() || r.value_regex.empty() ||
                !profile_find(conn->active_profiles, r.profile_list))
                continue;
            h->filtered.push_back(HTTP_HEADER{1, r.name_regex, r.value_regex});
            if (logging) notes.push_back({true, r.name_regex, r.value_regex});
        }
    }
    for (const auto &hit : hits)
        reg_limit_log("header-filtering", hit.is_deny ? "deny rule" : "allow rule", hit.pattern,
                      hit.is_deny ? "the rule applies" : "the rule does not apply");
    const char *side = direction == HEADER_FILTER_REQUEST ? "client" : "server";
    for (const auto &n : notes) {
        if (n.added)
            putlog(LOG_HEADER, "added: to %s: %s: %s", side, n.name.c_str(), n.value.c_str());
        else
            putlog(LOG_HEADER, "removed: from %s: %s: %s", side, n.name.c_str(), n.value.c_str());
    }
}

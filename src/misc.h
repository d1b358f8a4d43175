#pragma once

#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <netinet/in.h>
#include <sys/time.h>

// Raised by configuration value parsers when a text does not parse; only the section loader
// and the form handlers catch it.
struct ConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Ordered names (profile lists, list-typed field values); duplicates allowed, compared byte for byte.
class StringList : public std::list<std::string> {
public:
    StringList() = default;
    // Filled by parse.
    StringList(std::string_view text, char sep);

    // Appends the pieces of text split at sep, verbatim: an empty piece at the start or between
    // two separators is an element, a separator at the very end adds nothing, "" adds nothing.
    void parse(std::string_view text, char sep);
    // 1 when some element equals name exactly (case counts), else 0.
    [[nodiscard]] int has(std::string_view name) const;
    // The name followed by a comma, for joining profile names; the list is not read.
    [[nodiscard]] static std::string display(std::string_view name);
    // Logs "<label> Profile: <name>" at LOG_PROFILES and returns 1; the list is not read.
    static int show_p(const char *label, const std::string &name);
    // A copy of name; the list is not read.
    [[nodiscard]] static std::string get_strlist(std::string_view name);
};

// A value of exactly two comma-separated names ("low,high"); pieces are kept verbatim.
class Couple {
public:
    // Throws ConfigError unless text splits at "," into exactly two pieces.
    explicit Couple(std::string_view text);
    [[nodiscard]] std::string first() const { return list.front(); }
    [[nodiscard]] std::string second() const { return list.back(); }

private:
    StringList list;
};

// One choice of a choice-typed schema field.
struct StringSelect {
    std::string value;    // text stored in the configuration document
    std::string comment;  // title on forms
    std::string desc;     // help text
    bool selected = false;
};

class StringSelectVector : public std::vector<StringSelect> {
public:
    // Clears the selected flag of every choice.
    void reset();
    // Index of the first choice whose value equals name ignoring ASCII case; throws ConfigError
    // when there is none.
    [[nodiscard]] int case_indexof(std::string_view name) const;
};


// Copies at most size - 1 characters and always terminates (size >= 1). Returns dst.
char *s_strncpy(char *dst, const char *src, size_t size);
// Appends src to the text in dst so that the whole, terminator included, fits in size bytes;
// size below 2 leaves dst empty. Returns dst.
char *s_strncat(char *dst, const char *src, size_t size);
// Length of text, at most n.
[[nodiscard]] size_t s_strnlen(const char *text, size_t n);


// First place in text where part occurs ignoring case, or null; an empty text never matches,
// an empty part matches at the start of a non-empty text.
[[nodiscard]] const char *s_strcasestr(const char *text, const char *part);
// Comparisons that fold ASCII letters only (protocol names, header names, schemes); other
// bytes must match exactly.
[[nodiscard]] bool string_equal_nocase(std::string_view a, std::string_view b);
[[nodiscard]] bool string_prefix_nocase(std::string_view text, std::string_view prefix);
[[nodiscard]] bool string_contains_nocase(std::string_view text, std::string_view part);

// ASCII character helpers: the same in every locale, unlike <cctype>.
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
// Value of a hexadecimal digit (either case), or -1.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
// A whole token as an unsigned number in `base`: digits only (no sign, blank or "0x"); nullopt
// when empty, when another byte stands in it, or when it overflows 64 bits.
[[nodiscard]] std::optional<uint64_t> parse_u64(std::string_view s, int base = 10);
// A whole token as a decimal int: an optional minus sign and digits (no plus sign or blank);
// nullopt when empty, when another byte stands in it, or when it is out of int range.
[[nodiscard]] std::optional<int> parse_int(std::string_view s);
// s without the spaces and tabs at either end.
[[nodiscard]] std::string_view trim_blanks(std::string_view s);
// Parses a chunk-size line (with or without its line end): hexadecimal digits, then optional
// blanks, then nothing or a ";" extension, which is ignored. Returns 1 with `size` set, or -1
// when the line is malformed or the size overflows 64 bits; on -1 `size` is untouched.
[[nodiscard]] int chunk_size_parse(std::string_view line, uint64_t &size);

// The printf-style text of fmt and ap (ap is consumed), or nullopt when the format fails.
[[nodiscard]] std::optional<std::string> string_vformat(const char *fmt, va_list ap)
    __attribute__((format(printf, 1, 0)));

// Lower-cases in place; returns 0.
int string_tolower(char *text);
void string_tolower(std::string &text);
// 1 when the first n characters (up to the terminator) hold no printable character but the space.
[[nodiscard]] int isempty(const char *text, size_t n);
// The host name without its one trailing dot ("www.a.test." names the same site as "www.a.test").
[[nodiscard]] std::string_view host_trailing_dot_strip(std::string_view host);
// 1 when text is non-empty, only digits and dots, with exactly three dots (digit counts unchecked).
[[nodiscard]] int isip(std::string_view text);


// The pieces between runs of sep (no empty pieces); a text with no piece gives one empty string.
[[nodiscard]] std::vector<std::string> string_break(std::string_view text, char sep);
// The entries joined by sep; an empty array gives "".
[[nodiscard]] std::string array_merge(const std::vector<std::string> &array, char sep);
// Removes every entry equal to text (exact compare).
void array_delete(std::vector<std::string> &array, std::string_view text);
// 1 when an entry equals text exactly.
[[nodiscard]] int array_find(const std::vector<std::string> &array, std::string_view text);
// Arguments of a command line: spaces separate outside quotes; double quotes group outside single
// quotes and single quotes outside double ones (the quotes are dropped, "" gives an empty
// argument); a backslash outside quotes takes the next character literally.
[[nodiscard]] std::vector<std::string> cmdline_parse(std::string_view line);


// Form encoding: space as "+", letters, digits, ",-./" and bytes 128-255 kept, every other byte
// (the plus sign included) as "%xx" in lower-case hexadecimal.
[[nodiscard]] std::string url_encode(std::string_view text);
// What differs between the places that percent-decode. In every variant "%" followed by two
// hexadecimal digits (either case) is that byte, and every other byte is copied.
struct PercentRules {
    bool plus_is_space = false;      // "+" is a blank, as forms write it; otherwise a plus sign
    bool refuse_bad_escape = false;  // "%" without two hexadecimal digits fails; otherwise it is copied
    bool never_nul = false;          // the text ends at its first NUL and "%00" is copied as written
    bool refuse_line_bytes = false;  // a CR, LF or NUL in the result fails
};
// Query strings and form bodies: every text decodes to something, none to a NUL.
constexpr PercentRules PERCENT_FORM = {.plus_is_space = true, .never_nul = true};
// A path shown in a page that encodes its links itself; "+" is a plus sign in a path.
constexpr PercentRules PERCENT_PATH = {};
// A path placed in a protocol command, where a line break or NUL would change the command.
constexpr PercentRules PERCENT_PATH_COMMAND = {.refuse_line_bytes = true};
// The host of a URL, validated afterwards: a malformed escape must not pass as some byte, and
// "+" belongs to the URL-command syntax.
constexpr PercentRules PERCENT_URL_HOST = {.refuse_bad_escape = true};
// User or password of a URL, written again to a parent in a request line, where "+" is a blank.
constexpr PercentRules PERCENT_URL_CREDENTIAL = {.plus_is_space = true, .refuse_bad_escape = true,
                                                 .refuse_line_bytes = true};
// The decoded text, or nullopt when a refuse_ rule of `rules` applies; without one it always
// gives a text.
[[nodiscard]] std::optional<std::string> percent_decode(std::string_view text, const PercentRules &rules);
// Form decoding (PERCENT_FORM), which never fails.
[[nodiscard]] std::string url_decode(std::string_view text);

constexpr int HTML_NEWLINES = 1;  // string_to_html: LF as "<br>"; alone, also breaks long runs
constexpr int HTML_SPACES = 2;    // string_to_html: space as "&nbsp;"
constexpr int HTML_REGEX = 4;     // string_to_html: backslash before regex metacharacters
// HTML-safe copy (" < > & always escaped). With flags exactly HTML_NEWLINES a run of more than
// line_length characters without a space gets "<br>" after every line_length characters
// (line_length below 1: no breaking); the general section gives the configured length.
[[nodiscard]] std::string string_to_html(std::string_view text, int flags, int line_length);
// `path` as a reference that stays on the host it came from: a path that begins "//" would be
// read as naming another host, so it gets "/." ahead of it, which resolves back to the same path.
[[nodiscard]] std::string same_host_reference(std::string_view path);
// Links to "/" and to every leading part of an FTP path: hrefs percent-encoded, text HTML-escaped.
[[nodiscard]] std::string path_to_url(std::string_view path);


// Reason phrase of an HTTP status: the standard one, or the system's own for the statuses it has
// always named ("Document Moved", "Connection Failed"); "Unknown" for a status no standard names.
[[nodiscard]] const char *code_to_error(int status);
// Template name for a failed server connection code: -2 "noconnect", -3 "nodns", -4 "badauth",
// else "unknown".
[[nodiscard]] const char *error_to_template(int code);


// "%.1f %s" with B, KB, MB or GB.
[[nodiscard]] std::string filesize(uint64_t bytes);
// 2 to the power n (1 for n <= 0); n above 63 is a fatal assertion.
[[nodiscard]] uint64_t xpow(int n);
// Permission bits of an ls-style mode text of at least 10 characters ("-rwsr-xr-x"); shorter: 0.
[[nodiscard]] unsigned mode_parse(std::string_view text);
// The 10-character ls-style text of permission bits, starting with "-".
[[nodiscard]] std::string mode_create(unsigned bits);
// The path with "." pieces removed and ".." removing the piece before it (dropped at the top),
// with a leading slash and a trailing one when the input ends in one and is not just "/".
[[nodiscard]] std::string resolve_path(std::string_view path);
// "h1,h2,h3,h4,p1,p2" of an IPv4 address and port, the argument of an FTP PORT command.
[[nodiscard]] std::string ftpport_create(const sockaddr_in &address);
// Address of such a text (from a passive reply): exactly six numbers 0-255 (blanks around each
// allowed), or nullopt.
[[nodiscard]] std::optional<sockaddr_in> ftpport_parse(std::string_view text);
// MD5 of the bytes as 32 lower-case hexadecimal digits.
[[nodiscard]] std::string md5_string(std::string_view text);


// A parsed absolute URL. Empty user and password mean none was given.
struct URL {
    std::string user;
    std::string password;
    std::string protocol;  // lower case
    std::string host;      // lower case, no bytes at or below 32 or above 127
    std::string path;      // always begins with "/"
    int port = 0;
};

// Parses "scheme://[user[:password]@]host[:port][/path]". The authority ends at the first "/",
// "?" or "#"; credentials are the text before its last "@", split at the first ":"; a port must
// be 1-65535 (none or empty: the scheme's default). Refuses (nullopt) a text without ":" and two
// more characters, an empty user or password, a bad port, and CR, LF or NUL in scheme or
// credentials. The path goes through url_path_fix; the host is stripped and lower-cased.
[[nodiscard]] std::optional<URL> url_parse(std::string_view text);
// "protocol://host:port/path", the port always written.
[[nodiscard]] std::string url_create(const URL &url);
// 1 when both name the same resource: users and passwords compared only when both are given,
// ports equal, protocol and host equal ignoring case, paths equal exactly.
[[nodiscard]] int urlcmp(const URL &a, const URL &b);
// Copy of the path cut at the first "#" and stripped by url_strip.
[[nodiscard]] std::string url_path_fix(std::string_view path);
// The path as a server reads it, for rules to match: percent-escapes of letters, digits and
// "-._~" decoded, a backslash read as "/", runs of "/" as one and the "." and ".." segments
// resolved (never above the root). The query keeps its place and only loses the same escapes. A
// path that does not begin with "/" only loses the escapes.
[[nodiscard]] std::string url_path_normal(std::string_view path);
// url_path_normal of one path, worked out the first time a rule asks for it: most requests meet no
// path rule whose answer depends on it. The path's bytes must outlive the object.
class UrlPathNormal {
public:
    explicit UrlPathNormal(std::string_view path) : path(path) {}
    [[nodiscard]] std::string_view get() {
        if (!normal) normal = url_path_normal(path);
        return *normal;
    }

private:
    std::string_view path;
    std::optional<std::string> normal;
};
// Removes every byte 1-32 and 128-255 in place; returns 0.
int url_strip(char *text);
void url_strip(std::string &text);
// 80 for "http", 21 for "ftp" (any case), 0 for other schemes.
[[nodiscard]] int protocol_port(std::string_view scheme);

// An IPv4 address of a host name, in network byte order.
struct HOSTENT {
    unsigned char addr[4]{};
    int len = 4;
};
constexpr int RESOLVER_TRY_SECS = 2;  // longest wait for one answer of a name server
constexpr int RESOLVER_TRIES = 2;     // tries of a name server per query at most
// First IPv4 address of name through the reentrant resolver, or null when it does not resolve.
// Blocks on DNS, bounded: the calling thread's resolver keeps the system's settings except that it
// waits at most RESOLVER_TRY_SECS per try and tries at most RESOLVER_TRIES times, whatever
// /etc/resolv.conf says. A time-out is a failed look-up.
[[nodiscard]] std::unique_ptr<HOSTENT> p_gethostbyname(const char *name);
// Applies those bounds to the calling thread's resolver state (p_gethostbyname does it itself).
// False when the state could not be initialised.
bool resolver_bound();


// Seconds between local time and UTC, computed at start-up; read without locks afterwards.
extern int gmtoffset;

// Bytes moved per read by a relay (the -b option, or the socket buffers when larger): set by the
// command line before any other thread exists. Read it through block_size_get.
extern int BLOCKSIZE;
// The block size in bytes, never 0.
inline size_t block_size_get() { return BLOCKSIZE > 0 ? size_t(BLOCKSIZE) : 8192; }

// Reads an HTTP date at the beginning of `value` in any of its three forms ("Sun, 06 Nov 1994
// 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun, 06-Nov-1994 08:49:37 GMT"), English names
// in any case, whatever the locale. false leaves `t` alone.
[[nodiscard]] bool expiry_parse(std::string_view value, struct tm &t);
// The date as seconds since the epoch, read as GMT whatever the time zone; -1 when it does not match.
[[nodiscard]] time_t http_date_parse(std::string_view value);

// The system clock plus gmtoffset; also stored through out when given.
time_t utc_time(time_t *out = nullptr);
// localtime_r of t. Each thread keeps the last second it converted: localtime_r takes a lock the
// whole process shares, and every log line and request asks for the current second.
struct tm local_time(time_t t);
// mktime of t minus gmtoffset.
[[nodiscard]] time_t local_mktime(struct tm *t);
// Milliseconds on the monotonic clock: only differences between two readings mean anything, and
// no change of the wall clock moves them. Every bounded wait measures its deadline on it.
[[nodiscard]] int64_t clock_ms();
// Waits on one descriptor until poll reports something for it (one of `events`, or an error,
// hang-up or invalid descriptor) or deadline_ms on clock_ms has passed. A deadline already passed
// still gets one look without waiting; a signal restarts the wait with the time left. Returns 1
// when poll reported something (stored in `revents` when given), 0 when the deadline passed, -1
// when poll itself failed. Blocks.
[[nodiscard]] int fd_wait(int fd, short events, int64_t deadline_ms, short *revents = nullptr);
// Milliseconds from a to b, truncated towards zero.
[[nodiscard]] int64_t timeval_diff_ms(const timeval &a, const timeval &b);
// Negative, zero or positive as a is before, equal to or after b.
[[nodiscard]] int64_t timeval_cmp(const timeval &a, const timeval &b);
// "HH:MM:SS.hh" of a span; hours are not limited to 24.
[[nodiscard]] std::string timeval_to_string(const timeval &span);
// "January" for 1 to "December" for 12, else "Invalid".
[[nodiscard]] const char *month_name(int m);
// "Sunday" for 1 to "Saturday" for 7, else "Invalid".
[[nodiscard]] const char *weekday_name(int d);

// One optional field of a time pattern, in struct tm units.
struct tm_field {
    int present = 0;
    int value = 0;
};
// A time pattern: fields whose present flag is 0 take no part.
struct tm_partial {
    tm_field year;  // years since 1900
    tm_field mon;   // 0-11
    tm_field mday;  // 1-31
    tm_field wday;  // 0 (Sunday) - 6
    tm_field hour;  // 0-23
    tm_field min;   // 0-59
};
// 1 when now lies between from and to (inclusive) as points in time built from their present
// fields, compared in the order year, month, day, weekday, hour, minute.
[[nodiscard]] int in_absolutetimerange(const struct tm &now, const tm_partial &from, const tm_partial &to);
// 1 when every field present in from is at most now's value and every field present in to at
// least now's value, field by field.
[[nodiscard]] int in_alltimerange(const struct tm &now, const tm_partial &from, const tm_partial &to);

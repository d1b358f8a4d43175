#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "misc.h"
#include "regexp.h"
#include "section.h"

class Filebuf;
class Socket;
struct CONNECTION_T;

// Kinds of message (HEADER::type).
constexpr int HEADER_CONNECT = 0;
constexpr int HEADER_RESPONSE = 1;
constexpr int HEADER_ABSOLUTE_URL = 2;
constexpr int HEADER_ORIGIN_FORM = 3;

// HEADER::flags bits.
constexpr int HEADER_FILTERED = 0x1;      // serialise `filtered` instead of `headers`
constexpr int HEADER_HAS_LENGTH = 0x2;    // content_length is valid
constexpr int HEADER_DEFAULT_PORT = 0x4;  // the URL gave no port; `port` is the scheme's default
constexpr int HEADER_CLOSE_AFTER = 0x8;   // framing was ambiguous or runs to the close: the
                                          // connection that carried the message is not reused

// Working limits. A message over any of them is refused whole, never cut to fit.
constexpr size_t HEADER_BLOCK_MAX = 65536;       // header block, request or status line included
constexpr size_t HEADER_LINE_MAX = 4095;         // one header line without its line end
constexpr size_t HEADER_METHOD_MAX = 23;
constexpr size_t HEADER_TARGET_MAX = 2047;       // request target as received
constexpr size_t HEADER_CREDENTIAL_MAX = 128;    // user or password of a URL, decoded
constexpr size_t HEADER_STATUS_LINE_MAX = 255;   // status line with its line feed
// Fields one message's Connection lines name for its hop alone (close and keep-alive aside). Every
// line is looked up among them, so their number times the lines bounds the work of one parse.
constexpr size_t HEADER_HOP_FIELDS_MAX = 64;

// Results of header_get and http_header_list_parse besides 1 (done).
constexpr int HEADER_NONE = 0;                 // nothing complete arrived (time-out, close, error)
constexpr int HEADER_REFUSED = -1;             // malformed, ambiguous or too large
constexpr int HEADER_CODING_UNSUPPORTED = -2;  // request with a transfer coding other than chunked

// One header line. pass 1: an ordinary line written back from the list; pass 0: a line whose
// meaning lives in a HEADER member, or a hop-by-hop line that is dropped.
struct HTTP_HEADER {
    int pass = 1;
    std::string name;   // as received
    std::string value;
    bool operator==(const HTTP_HEADER &) const = default;
};

// One HTTP message header: a client's request, a server's response, a stored response, or a page
// the proxy builds. Strings are empty when absent. The fields the proxy interprets live in named
// members and are written back only from them; every other line goes out from the list as it came.
// A record belongs to the one worker handling the message; nothing in it is locked.
struct HEADER {
    std::string raw;  // the block as received, blank line included
    std::string url;  // "protocol://host:port/path", by header_complete
    int type = HEADER_ORIGIN_FORM;
    int version = 1;  // 0 HTTP/0.9 (responses only: no status line was read), 1 HTTP/1.0, 2 HTTP/1.1
    int port = 0;
    int status = -1;
    uint64_t content_length = 0;  // valid only with HEADER_HAS_LENGTH
    int chunked = 0;              // the body is framed by chunks: "chunked" is the final transfer coding
    int keepalive = -1;           // Connection: 1 keep-alive, 0 close, -1 absent or other
    int proxy_keepalive = -1;     // Proxy-Connection, same coding
    std::string user, password;   // URL credentials, percent-decoded
    std::string method;
    std::string protocol;  // scheme in lower case; "connect" for CONNECT
    std::string host;      // percent-decoded, lower case
    std::string path;
    std::string referer, user_agent, location, content_type, content_encoding, accept_encoding,
        www_authenticate, authorization, range, proxy_authenticate, proxy_authorization, host_header,
        mime, cache_control, expires, if_modified_since, last_modified, warning, age, x_cache,
        x_forwarded_for, via, encapsulated;
    // Transfer codings of a response other than its chunk framing ("gzip" of "gzip, chunked"; the
    // whole list of a body read until the close), as the bytes the client gets are coded.
    std::string transfer_coding;
    std::vector<HTTP_HEADER> headers;   // every parsed line, in the order received
    std::vector<HTTP_HEADER> filtered;  // lines kept and added by header filtering
    int flags = 0;
    bool operator==(const HEADER &) const = default;
};

// A new empty record: status, keepalive and proxy_keepalive -1, no lines, no flags. It may be one
// this thread handed to header_recycle, equal to a new one in every member.
[[nodiscard]] std::unique_ptr<HEADER> header_new();
// Ends a record that nothing refers to any more (null is allowed): the thread keeps up to
// HEADER_SPARES of them, emptied but with their storage, for header_new; the others are freed.
void header_recycle(std::unique_ptr<HEADER> h);
constexpr size_t HEADER_SPARES = 2;           // a request's and a response's
constexpr size_t HEADER_KEPT_BYTES = 1024;    // capacity of a string a spare keeps
constexpr size_t HEADER_KEPT_LINES = 64;      // capacity of a line list a spare keeps
// Releases a record handed out as a raw pointer (from release()); null is allowed.
void http_header_free(HEADER *h);
// A deep copy.
[[nodiscard]] std::unique_ptr<HEADER> http_header_dup(const HEADER &h);

// Parses a request block (request line, header lines, blank line). Null when it is refused; then
// *status (when given) is the answer the client gets: 400, or 501 for a transfer coding other
// than "chunked". A message with both Content-Length and chunked coding is taken as chunked, its
// length dropped, and gets HEADER_CLOSE_AFTER.
[[nodiscard]] std::unique_ptr<HEADER> http_header_parse_request(std::string_view block, int *status = nullptr);
// Parses a response block. Null when refused (the caller answers "badresponse" and does not reuse
// the server connection). A first line that is not shaped like a status line gives an HTTP/0.9
// record (status 200, HEADER_CLOSE_AFTER) and the whole block is the start of the body.
[[nodiscard]] std::unique_ptr<HEADER> http_header_parse_response(std::string_view block);
// Parses the header lines after the first line of `block` into h, up to the blank line, which must
// be there. Returns 1, HEADER_REFUSED or HEADER_CODING_UNSUPPORTED (requests only); on a refusal h
// may hold some of the lines and must be dropped. Repeated lines of a list field held in a member
// (Cache-Control, Content-Encoding, Accept-Encoding, Via, X-Forwarded-For) join into it in order, a
// list over HEADER_LINE_MAX being refused; of WWW-Authenticate and Proxy-Authenticate the member
// keeps the last line and earlier ones go on as ordinary lines; other members keep the last line.
[[nodiscard]] int http_header_list_parse(HEADER &h, std::string_view block);

// Length of the header block at the start of text: through the second of two line feeds with only
// carriage returns between them; else up to the first NUL or the limit. 0 for limit 0 or "".
[[nodiscard]] uint64_t header_length(std::string_view text, uint64_t limit);
// HEADER_RESPONSE when text begins with "HTTP/" (any case), else HEADER_ORIGIN_FORM.
[[nodiscard]] int header_type(std::string_view text);
// Sets url from protocol, host, port and path.
void header_complete(HEADER &h);
// True when a decoded host name holds only letters, digits, "-", ".", "_" and the URL-command
// characters "[", "]", "+", and is not empty.
[[nodiscard]] bool header_host_valid(std::string_view host);
// Writes a lower-cased host name the way the resolver reads it: without the one trailing dot of
// a fully qualified name, and an IPv4 address given in any numeric form the resolver takes (one
// decimal number, octal parts, fewer than four parts) as its dotted quad. Rules on host names
// then see the host the proxy connects to, however the client spelled it.
void header_host_canonical(std::string &host);

// Reads one header block from the client (dir 0) or the server (dir 1) within timeout seconds,
// watching the other side meanwhile. Returns 1 with the block in `block`, HEADER_NONE when none
// arrived whole (time-out, close, error: a cut block is never returned), HEADER_REFUSED when it
// passes HEADER_BLOCK_MAX. For dir 0 a server socket that fails meanwhile is deleted and
// conn->server cleared. Blocks for at most timeout seconds.
[[nodiscard]] int header_get(CONNECTION_T *conn, int dir, int timeout, std::string &block);
// The same on two sockets: reads `from` and watches `other` (may be null). When `other` fails or
// hangs up, drop_other decides: true deletes it and goes on, false ends the wait with HEADER_NONE.
[[nodiscard]] int header_read(Socket &from, std::unique_ptr<Socket> &other, bool drop_other, int timeout,
                              std::string &block);

// Appends the text of h: mode 0 a request to an origin server, 1 a request to a parent proxy, 2 a
// response to a client. conn gives the parent credentials (mode 1) and the client's keep-alive
// (mode 2). A value holding CR, LF or NUL is left out.
void header_send_filebuf(Filebuf &fb, const HEADER &h, const CONNECTION_T *conn, int mode);
// The same with the two values taken from the connection given directly: the parent proxy's
// credentials (empty: none) and whether the client connection stays open.
void header_send_filebuf(Filebuf &fb, const HEADER &h, std::string_view parent_authorization, bool keepalive_client,
                         int mode);
// Serialises h and writes it to the client (dir 0; nothing when the client is gone) or the server
// (dir 1), then flushes that socket. Returns 1 when written, 0 when there is no such socket, -1
// when the write failed. Blocks on the peer (bounded by the socket).
int header_send(const HEADER &h, CONNECTION_T *conn, int dir, int mode);

// Sets the template variable prefix + "[" + lower-case name + "]" to the value of every line, a
// later line replacing an earlier one of the same name.
void header_variables(CONNECTION_T *conn, std::string_view prefix, const std::vector<HTTP_HEADER> &list);

// Adds the proxy's entry to the request's Via.
void via_header_update(CONNECTION_T *conn);
// Adds the proxy's entry ("HIT", or "MISS" when miss is not 0) to the response's X-Cache.
void xcache_header_update(CONNECTION_T *conn, int miss);
// Sets the request's If-Modified-Since to mtime (a cached object's fetch or validation time, read
// by the caller under the cache's lock), replacing the client's value.
void conditional_header(HEADER &request, time_t mtime);

// ---- The "header-filtering" section ----

// Directions of header filtering and bits of a rule's direction mask.
constexpr int HEADER_FILTER_REQUEST = 1;
constexpr int HEADER_FILTER_RESPONSE = 2;

// One allow, deny or insert rule. Allow and deny rules match a line by their patterns (an empty
// pattern matches everything; one that does not compile every line for a deny rule and none for an
// allow rule); an insert rule adds name_regex: value_regex.
struct Header {
    int enabled = 0;
    std::string comment;
    StringList profile_list;
    std::string name_regex;
    std::string value_regex;
    int direction = 0;  // HEADER_FILTER_* bits
    RegexPtr name_re;   // compiled patterns of allow and deny rules; null: empty or did not compile
    RegexPtr value_re;

    // Compiles the two patterns (case-insensitive) from their texts.
    void compile();
};

// Removes header lines of requests and responses and adds configured ones, per profile. Lines whose
// meaning the record keeps in members (User-Agent, Host, ...) are still written from those members.
// What update() builds from the options and rule lists, never changed once built: a filter pass
// keeps the set it started with alive and matches without the section lock.
struct HeaderRuleSet {
    int enabled = 0;
    int order = 0;  // 0: deny rules first, allow by default; else allow first, deny by default
    std::vector<Header> allow_list, deny_list, insert_list;
};

class HeaderSection : public Section {
public:
    HeaderSection();
    // Rebuilds the allow, deny and insert lists from rule lists 0, 1 and 2; write lock held. An
    // insert rule whose name is not a field name or whose value holds CR, LF or NUL is logged and
    // left out.
    void update() override;
    // Builds the filtered line list of the connection's request (HEADER_FILTER_REQUEST) or
    // response (HEADER_FILTER_RESPONSE) and sets HEADER_FILTERED, unless the section is disabled
    // or the client bypasses header filtering. Takes the read lock only to take the rules; matches
    // and logs with no lock held.
    void filter(CONNECTION_T *conn, int direction);
    // The rules in force; takes the read lock only to copy the pointer.
    [[nodiscard]] std::shared_ptr<const HeaderRuleSet> rules_get() { return rules.get(); }

private:
    Field *enabled = nullptr;  // options, read under the lock
    Field *order = nullptr;
    RuleSnapshot<HeaderRuleSet> rules{*this};
};

extern HeaderSection *header_section;

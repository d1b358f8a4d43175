/*
 * Fetches one http URL over a new blocking connection for the proxy itself. fetch_run checks the
 * scheme and host, builds the GET with request_build, connects, sends the request and skips
 * interim 1xx headers. It then picks one way to read the body: a reply with no status line, no
 * body, chunked, Content-Length, or read until the server closes. BodyReader gives all of its
 * reads one shared deadline of FETCH_BODY_SECS. Every failure returns null with a reason in `why`,
 * and the two public functions decide how to log it.
 */
#include "fetch.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <string_view>
#include <utility>

#include "base64_codec.h"
#include "log.h"
#include "network.h"
#include "socket.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr size_t FETCH_READ_STEP = 65536;  // bytes asked of the socket per read
constexpr int FETCH_TRAILER_LINES_MAX = 64;

// Seconds a read may wait: the per-read bound, cut to what is left of the whole transfer; 0
// when the transfer's time is up.
int read_timeout(clock_type::time_point deadline) {
    // duration_cast truncates, so 0.9 s left counts as 0 and the read is refused rather than run
    // with a zero timeout. With 130.4 s left the result is 130, which is then capped to 60.
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - clock_type::now()).count();
    if (left <= 0) return 0;
    return int(std::min<int64_t>(left, FETCH_READ_TIMEOUT_SECS));
}

// The deadline starts at construction, so a reader must be built just before the body is read;
// every read and line call draws on the same budget.
class BodyReader {
public:
    BodyReader(Socket &sock, Filebuf &body) : sock(sock), body(body) {
        deadline = clock_type::now() + std::chrono::seconds(FETCH_BODY_SECS);
    }

    // Reads `count` bytes, or to the end of data when count is -1. Empty `why` on success.
    bool read(int64_t count, std::string &why) {
        auto scratch = std::make_unique_for_overwrite<char[]>(FETCH_READ_STEP);
        while (count != 0) {
            // With count 100000 the first read asks for 65536 bytes and the second for 34464. With
            // count -1 each read asks for a full step.
            const size_t want = count < 0 ? FETCH_READ_STEP : size_t(std::min<int64_t>(count, FETCH_READ_STEP));
            const int timeout = read_timeout(deadline);
            if (timeout == 0) {
                why = "the body did not arrive within " + std::to_string(FETCH_BODY_SECS) + " seconds";
                return false;
            }
            const int n = sock.Read(scratch.get(), int(want), timeout);
            // When reading to the end, a close is the normal end of the body. With a known count,
            // the same close means the body was cut short.
            if (n == 0 && count < 0) return true;
            if (n <= 0) {
                why = n == 0 ? "the server closed the connection before the end of the body"
                             : "reading the body failed or timed out";
                return false;
            }
            // The size check is written as a subtraction so that nothing can overflow. This works
            // because the body never grows past FETCH_BODY_MAX: it starts empty or with a block
            // already checked against the limit.
            if (uint64_t(n) > FETCH_BODY_MAX - body.size_get()) {
                why = "the body is larger than " + std::to_string(FETCH_BODY_MAX) + " bytes";
                return false;
            }
            body.Add(scratch.get(), uint64_t(n));
            // n is at most want, and want is at most count, so count reaches exactly 0 and never
            // goes negative.
            if (count > 0) count -= n;
        }
        return true;
    }

    // One line without its line end; false when it does not come whole.
    bool line(std::string &out, std::string &why) {
        // A line counts only when GetLine returns fewer than sizeof buf bytes and they end in
        // '\n'. So a line may hold at most FETCH_CHUNK_LINE_MAX bytes, its newline included. When
        // the time is up, n is -1 and nothing is read.
        char buf[FETCH_CHUNK_LINE_MAX + 1];
        const int timeout = read_timeout(deadline);
        const int n = timeout > 0 ? sock.GetLine(buf, int(sizeof buf), timeout) : -1;
        if (n <= 0 || size_t(n) >= sizeof buf || buf[n - 1] != '\n') {
            why = "the chunked body is cut short or has a line over " + std::to_string(FETCH_CHUNK_LINE_MAX) +
                  " bytes";
            return false;
        }
        out.assign(buf, size_t(n) - 1);
        // Both CRLF and a bare LF are accepted as line ends.
        if (!out.empty() && out.back() == '\r') out.pop_back();
        return true;
    }

    bool chunked(std::string &why) {
        std::string text;
        for (;;) {
            if (!line(text, why)) return false;
            uint64_t size = 0;
            if (chunk_size_parse(text, size) != 1) {
                why = "malformed chunk size";
                return false;
            }
            if (size == 0) break;
            // This check runs before any data is read, so a chunk announced over the limit fails
            // at once. read checks the limit again as the bytes arrive.
            if (size > FETCH_BODY_MAX - body.size_get()) {
                why = "the body is larger than " + std::to_string(FETCH_BODY_MAX) + " bytes";
                return false;
            }
            if (!read(int64_t(size), why)) return false;
            // After each chunk's data must come an empty line, the line end that closes the chunk.
            if (!line(text, why)) return false;
            if (!text.empty()) {
                why = "chunk data not followed by a line end";
                return false;
            }
        }
        // Trailer lines are read and dropped until the blank line. Because the blank line counts
        // toward the 64, at most 63 trailer fields are allowed.
        for (int i = 0; i < FETCH_TRAILER_LINES_MAX; i++) {
            if (!line(text, why)) return false;
            if (text.empty()) return true;
        }
        why = "more than " + std::to_string(FETCH_TRAILER_LINES_MAX) + " trailer lines";
        return false;
    }

private:
    Socket &sock;
    Filebuf &body;
    clock_type::time_point deadline;
};

std::unique_ptr<HEADER> request_build(const URL &url, const std::vector<HTTP_HEADER> *lines) {
    auto req = header_new();
    req->type = HEADER_ABSOLUTE_URL;
    req->version = 2;
    req->method = "GET";
    req->protocol = url.protocol;
    req->host = url.host;
    req->path = url.path;
    req->port = url.port;
    // Caller lines replace the default completely, so a caller who wants a User-Agent must include
    // one.
    if (lines)
        req->headers = *lines;
    else
        req->headers.push_back({1, "User-Agent", FETCH_USER_AGENT});
    req->user = url.user;
    req->password = url.password;
    // A user "a" with an empty password still adds authorization, built from the text "a:".
    if (!url.user.empty() || !url.password.empty())
        req->authorization = "Basic " + to64frombits(url.user + ":" + url.password);
    header_complete(*req);
    return req;
}

// These statuses never carry a body, so none is read even when the header gives a length.
bool has_no_body(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// The fetch itself; on failure `why` says what went wrong.
std::unique_ptr<HTTPRESPONSE> fetch_run(const URL &url, const std::vector<HTTP_HEADER> *lines, std::string &why) {
    // The comparison is exact, so a scheme written "HTTP" is refused as well.
    if (url.protocol != "http") {
        why = "only plain http:// URLs are fetched, never " + url.protocol + "://";
        return nullptr;
    }
    if (url.host.empty() || url.port <= 0) {
        why = "the URL names no host or port";
        return nullptr;
    }
    const auto req = request_build(url, lines);

    // errno is cleared first so that a value left over from earlier is not reported as the reason
    // the connection failed.
    errno = 0;
    const int fd = net_connect(url.host.c_str(), url.port, FETCH_CONNECT_TIMEOUT_SECS);
    if (fd < 0) {
        const int err = errno;
        why = fd == NET_NO_DNS         ? "the host name does not resolve"
              : err == ECONNREFUSED    ? "the server refused the connection"
              : err == ETIMEDOUT       ? "the connection to the server timed out"
                                       : "the connection to the server failed";
        return nullptr;
    }
    Socket sock(fd);
    Filebuf out;
    header_send_filebuf(out, *req, "", true, 0);
    // Part of the request still waiting in the socket's output counts as a failed send.
    if (sock.WriteFilebuf(&out) < 0 || sock.out_len_get() > 0) {
        why = "sending the request failed";
        return nullptr;
    }

    std::unique_ptr<Socket> none;
    std::string block;
    std::unique_ptr<HEADER> resp;
    // With FETCH_INTERIM_MAX at 8, the seventh 1xx (interim 6) is skipped. The eighth (interim 7)
    // ends the fetch.
    for (int interim = 0;; interim++) {
        const int rc = header_read(sock, none, false, FETCH_HEADER_TIMEOUT_SECS, block);
        if (rc != 1) {
            why = rc == HEADER_REFUSED ? "the response header is too large"
                                       : "the server sent no complete response header within " +
                                             std::to_string(FETCH_HEADER_TIMEOUT_SECS) + " seconds";
            return nullptr;
        }
        resp = http_header_parse_response(block);
        if (!resp) {
            why = "the response header cannot be parsed";
            return nullptr;
        }
        // Any status outside 100–199 ends the loop, including a value below 100.
        if (resp->status < 100 || resp->status >= 200) break;
        if (interim + 1 >= FETCH_INTERIM_MAX) {
            why = "too many interim responses";
            return nullptr;
        }
    }

    auto result = std::make_unique<HTTPRESPONSE>();
    result->body = std::make_unique<Filebuf>();
    BodyReader reader(sock, *result->body);
    bool ok = true;
    if (resp->version == 0) {
        // No status line: what was read as a header is already the body.
        if (block.size() > FETCH_BODY_MAX) {
            why = "the body is larger than " + std::to_string(FETCH_BODY_MAX) + " bytes";
            return nullptr;
        }
        // The text already read is the start of the body, so only the rest is read, up to the
        // close.
        result->body->Add(block);
        ok = reader.read(-1, why);
    } else if (has_no_body(resp->status)) {
        ok = true;
    } else if (resp->chunked) {
        ok = reader.chunked(why);
    } else if (resp->flags & HEADER_HAS_LENGTH) {
        // The declared length is checked before any byte is read, so an oversize body is refused
        // without being downloaded.
        if (resp->content_length > FETCH_BODY_MAX) {
            why = "the body of " + std::to_string(resp->content_length) + " bytes is larger than " +
                  std::to_string(FETCH_BODY_MAX);
            return nullptr;
        }
        ok = reader.read(int64_t(resp->content_length), why);
    } else {
        ok = reader.read(-1, why);
    }
    // On failure the partial body is dropped together with the result.
    if (!ok) return nullptr;
    result->header = std::move(resp);
    return result;
}

}  // namespace

std::unique_ptr<HTTPRESPONSE> http_fetch(const URL &url, const std::vector<HTTP_HEADER> *lines) {
    std::string why;
    auto r = fetch_run(url, lines, why);
    // A refused scheme is always logged as an error. Other failures are logged only when debug
    // logging is on.
    if (!r && url.protocol != "http")
        putlog(LOG_ERROR, "%s not fetched: %s", url_create(url).c_str(), why.c_str());
    else if (!r && (loglevel & LOG_DEBUG))
        putlog(LOG_DEBUG, "fetch of %s failed: %s", url_create(url).c_str(), why.c_str());
    return r;
}

int http_fetch_config(const URL &url, std::string &body, std::string &why) {
    const std::string shown = url_create(url);  // without credentials
    const auto r = fetch_run(url, nullptr, why);
    if (!r) {
        putlog(LOG_ERROR, "configuration fetch from %s failed: %s", shown.c_str(), why.c_str());
        return 0;
    }
    // Any status other than 200 is a failure, including other 2xx codes. The body is then dropped.
    if (r->header->status != 200) {
        putlog(LOG_ERROR, "configuration fetch from %s answered with status %d", shown.c_str(), r->header->status);
        why = "the server answered with status " + std::to_string(r->header->status);
        return 0;
    }
    body.assign(r->body->view_get());
    return 1;
}

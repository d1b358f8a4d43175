#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

class Filebuf;
struct CONNECTION_T;
struct HEADER;
struct z_stream_s;

// Directions of the body helpers.
constexpr int HTTP_FROM_CLIENT = 0;  // the request body, from the client to the server
constexpr int HTTP_FROM_SERVER = 1;  // the response body, from the server to the client

constexpr int CHUNK_LINE_MAX = 63;        // characters of a chunk-size line
constexpr int TRAILER_LINES_MAX = 256;    // trailer lines read (and dropped) after the last chunk
// Room a header's text is given before it is read: most blocks fit, so reading one line by line
// does not grow the string again and again, and a block this small comes from the allocator's
// per-thread cache.
constexpr size_t HTTP_HEADER_TEXT_RESERVE = 1000;

// A buffer for one header's text on its way through the processors or out with its body. The
// first user on a thread gets the worker's buffer, which keeps its storage (one step at most)
// from request to request; a nested user gets one of its own. Empty when lent.
class HeaderScratch {
public:
    HeaderScratch();
    ~HeaderScratch();
    HeaderScratch(const HeaderScratch &) = delete;
    HeaderScratch &operator=(const HeaderScratch &) = delete;
    [[nodiscard]] Filebuf &get() { return *buf; }

private:
    std::unique_ptr<Filebuf> own;  // a nested user's buffer
    Filebuf *buf;
};

// zlib counts its input in 32 bits: larger input (a whole stored copy) is handed over in slices.
constexpr size_t HTTP_INFLATE_SLICE_MAX = size_t(1) << 30;

// Streaming decoder of a gzip or deflate body, for a client that does not accept the coding.
class StreamDecoder {
public:
    using Sink = std::function<bool(const char *data, size_t len)>;
    // Null for a coding it does not know. zlib is given at most `slice_max` bytes at a time
    // (clamped to 1 .. HTTP_INFLATE_SLICE_MAX).
    [[nodiscard]] static std::unique_ptr<StreamDecoder> make(std::string_view coding,
                                                             size_t slice_max = HTTP_INFLATE_SLICE_MAX);
    ~StreamDecoder();
    StreamDecoder(const StreamDecoder &) = delete;
    StreamDecoder &operator=(const StreamDecoder &) = delete;
    // Feeds the next `len` coded bytes, any number; every decoded piece goes to `out`. Bytes after
    // the end of the coded stream are ignored. false on corrupt data or when `out` fails; a failed
    // decoder stays failed.
    [[nodiscard]] bool feed(const char *data, size_t len, const Sink &out);
    // True when the coded stream came to its proper end.
    [[nodiscard]] bool complete() const { return ended && !failed; }

private:
    struct ZFree {
        void operator()(z_stream_s *z) const;
    };
    StreamDecoder(int bits, size_t slice_max);
    bool start(int bits);
    bool fail();
    int window_bits;
    size_t slice_max;
    std::unique_ptr<char[]> outbuf;
    std::unique_ptr<z_stream_s, ZFree> z;
    bool failed = false;
    bool ended = false;
};

// Carries the current request to its server and the answer back to the client, writing the access
// and extended log records. Returns 1 when the request was answered or ended, -1 when no usable
// response header arrived (the client has been answered when that was possible). Needs conn->server
// and conn->request; consumes conn->response.
int protocol_http(CONNECTION_T *conn);

// Relays a body as it arrives: dir HTTP_FROM_SERVER the response to the client (chunked framing
// kept), HTTP_FROM_CLIENT the request body to the server (Content-Length or chunked). Returns 1
// when the body arrived whole, 0 otherwise (CONN_TRANSFER_FAILED is then set).
[[nodiscard]] int http_transfer(CONNECTION_T *conn, int dir);
// Reads a whole body of the response (dir 1) or the request (dir 0) without chunk framing into a
// new buffer (the caller owns it). Null when the body did not arrive whole (CONN_TRANSFER_FAILED
// set) or has more than `limit` bytes (the rest is then still unread).
[[nodiscard]] std::unique_ptr<Filebuf> http_transfer_filebuf(CONNECTION_T *conn, int dir,
                                                             uint64_t limit = UINT64_MAX);
// Reads a chunked body from dir into `out` while it stays within `limit` bytes. 1 when the whole
// body (trailers included) was read; 0 when the next chunk would pass the limit: its size line is
// put back, so the rest can be relayed from a chunk boundary; CHUNK_MALFORMED when the framing is
// not chunked coding; -1 when the body cannot be read.
constexpr int CHUNK_MALFORMED = -2;  // a peer's bytes that are not chunked coding, as opposed to a failed read
[[nodiscard]] int http_chunked_read_capped(CONNECTION_T *conn, int dir, Filebuf &out, uint64_t limit);
// Reads and drops the body framed by `h`, the header of the message coming from dir. 1 when it
// ended cleanly within `limit` bytes, 0 otherwise (past the limit the rest is left unread).
[[nodiscard]] int http_transfer_discard(CONNECTION_T *conn, int dir, const HEADER &h, uint64_t limit);
// Reads one chunk-size line from the server (dir 1) or the client (dir 0): hexadecimal digits,
// optionally followed by blanks or a ";" extension, at most CHUNK_LINE_MAX characters. Returns 1
// with `size` set, CHUNK_MALFORMED when the line is malformed, too long or overflows (never taken
// as the end), -1 when no line came.
[[nodiscard]] int next_chunksize(CONNECTION_T *conn, int dir, uint64_t &size);
// Reads the line that ends a chunk's data (must be empty). 1, CHUNK_MALFORMED, or -1.
[[nodiscard]] int chunk_end_read(CONNECTION_T *conn, int dir);
// Reads the trailer lines after the last chunk up to the empty line and drops them. 1, or -1.
[[nodiscard]] int chunk_trailers_read(CONNECTION_T *conn, int dir);

// Read observer of the server socket during a response transfer (user_data is the connection):
// counts the bytes, spends the download allowance and checks the buffering wait. -1 stops the
// transfer (allowance used up: CONN_TRANSFER_FAILED set).
int protocol_http_read_callback(void *user_data, int len, const char *data);

// Time limit in seconds of line reads inside a body (chunk sizes, trailers).
[[nodiscard]] int http_line_timeout(CONNECTION_T *conn);

// Whether the client holds back the body it announced until it gets a 100 (Continue): an HTTP/1.1
// request with "Expect: 100-continue" that is still to be answered.
[[nodiscard]] bool http_expects_continue(const HEADER &req);
// Answers "Expect: 100-continue" for a body the proxy reads itself: an HTTP/1.1 client that waits
// gets "100 Continue" now, and the line is taken off the request, so the server, which gets the
// body with the header, sends no 100 of its own. 1, or -1 when the client could not be written to.
// Blocks on the client (bounded by the socket).
[[nodiscard]] int http_continue_answer(CONNECTION_T *conn);

#include "proto_http.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <poll.h>
#include <sys/socket.h>

#include <zlib.h>

#include "cache.h"
#include "cookies.h"
#include "filebuf.h"
#include "general.h"
#include "header.h"
#include "hstream.h"
#include "interface.h"
#include "log.h"
#include "mime.h"
#include "mem.h"
#include "network.h"
#include "profiles.h"
#include "protocol.h"
#include "redirect.h"
#include "registry.h"
#include "socket.h"
#include "stats.h"
#include "templates.h"
#include "urlcommand.h"
#include "misc.h"

namespace {

constexpr uint64_t AGE_MAX = uint64_t(1) << 31;  // delta-seconds too large to hold are taken as this

// The age a stored response arrived with (from the origin or a cache before us) counts on top of
// the time it spent here, and its own line gives way to ours so a copy carries one Age.
int64_t stored_age(HEADER &resp) {
    int64_t age = 0;
    bool seen = false;
    for (auto &line : resp.headers) {
        if (line.pass != 1 || !string_equal_nocase(line.name, "Age")) continue;
        line.pass = 0;
        if (seen) continue;
        seen = true;
        // Delta-seconds only; anything else counts as no age given. A value too large to hold says
        // the copy is ancient, so it is held as the largest age (2^31), never dropped: dropping it
        // would send the copy on as seconds old.
        const std::string_view v = line.value;
        const char *end = v.data() + v.size();
        if (v.empty() || std::find_if_not(v.data(), end, [](char c) { return c >= '0' && c <= '9'; }) != end) continue;
        uint64_t parsed = 0;
        const auto [p, ec] = std::from_chars(v.data(), end, parsed);
        age = ec == std::errc() && parsed <= AGE_MAX ? int64_t(parsed) : int64_t(AGE_MAX);
    }
    return age;
}

constexpr size_t CHUNK_HEAD_MAX = 20;  // "%" PRIx64 "\r\n" of the largest chunk
constexpr size_t INFLATE_OUT = 65536;  // output window of the streaming decoder
constexpr int INTERIM_MAX = 100;  // interim answers skipped before the final one at most
// A body already read with its header is sent together with it up to this size.
constexpr uint64_t SMALL_BODY_MAX = 65536;
constexpr std::string_view CONTINUE_ANSWER = "HTTP/1.1 100 Continue\r\n\r\n";

bool is_expect_continue(const HTTP_HEADER &line) {
    return line.pass == 1 && string_equal_nocase(line.name, "Expect") &&
           string_equal_nocase(trim_blanks(line.value), "100-continue");
}

bool announces_body(const HEADER &req) {
    return req.chunked || ((req.flags & HEADER_HAS_LENGTH) && req.content_length > 0);
}

// Whether the request as written to the server asks it for a 100: a header filter may have
// removed the line.
bool expect_continue_sent(const HEADER &req) {
    const auto &lines = (req.flags & HEADER_FILTERED) ? req.filtered : req.headers;
    return std::any_of(lines.begin(), lines.end(), is_expect_continue);
}

int continue_write(CONNECTION_T *conn) {
    if (!conn->client || conn->client->Write(CONTINUE_ANSWER.data(), int(CONTINUE_ANSWER.size())) < 0) return -1;
    conn->client->Flush();
    return 1;
}


// One scratch area per worker for relayed blocks, with room for a chunk's framing around them.
char *scratch_get() {
    thread_local std::unique_ptr<char[]> buf;
    thread_local size_t size = 0;
    const size_t need = block_size_get() + 2 * CHUNK_HEAD_MAX;
    if (size < need) {
        buf = std::make_unique_for_overwrite<char[]>(need);
        size = need;
    }
    return buf.get();
}

thread_local Filebuf header_scratch;
thread_local bool header_scratch_lent = false;

Socket *side_socket(CONNECTION_T *conn, int dir) {
    return dir == HTTP_FROM_SERVER ? conn->server.get() : conn->client.get();
}

void transfer_failed(CONNECTION_T *conn) {
    conn->flags |= CONN_TRANSFER_FAILED;
    conn->keepalive_server = 0;
    conn->keepalive_client = 0;
}

enum class Framing { NONE, LENGTH, CHUNKED, CLOSE };

// Pull reader of one message body with its framing; chunk framing is removed.
struct BodyReader {
    CONNECTION_T *conn = nullptr;
    int dir = HTTP_FROM_SERVER;
    Framing framing = Framing::NONE;
    uint64_t left = 0;  // LENGTH: bytes still due; CHUNKED: bytes left of the current chunk
    bool in_chunk = false;
    bool finished = false;
    bool failed = false;
    int timeout = GENERAL_TIMEOUT_DEFAULT;
};

BodyReader reader_for(CONNECTION_T *conn, int dir, const HEADER &h) {
    BodyReader r;
    r.conn = conn;
    r.dir = dir;
    r.timeout = http_line_timeout(conn);
    if (h.chunked) {
        r.framing = Framing::CHUNKED;
    } else if (h.flags & HEADER_HAS_LENGTH) {
        r.framing = Framing::LENGTH;
        r.left = h.content_length;
    } else {
        // A request without length or chunked coding has no body; a response runs to the close.
        r.framing = dir == HTTP_FROM_SERVER ? Framing::CLOSE : Framing::NONE;
    }
    return r;
}

// Bytes read into buf (at most max), 0 at the clean end of the body, -1 when it cannot be read whole.
int64_t body_read(BodyReader &r, char *buf, size_t max) {
    if (r.finished) return 0;
    if (r.failed) return -1;
    Socket *s = side_socket(r.conn, r.dir);
    if (!s) {
        r.failed = true;
        return -1;
    }
    const size_t cap = std::min(max, block_size_get());
    switch (r.framing) {
    case Framing::NONE:
        r.finished = true;
        return 0;
    case Framing::LENGTH: {
        if (r.left == 0) {
            r.finished = true;
            return 0;
        }
        const int n = s->Read(buf, int(std::min<uint64_t>(cap, r.left)), r.timeout);
        if (n <= 0) {
            r.failed = true;
            return -1;
        }
        r.left -= uint64_t(n);
        if (r.left == 0) r.finished = true;
        return n;
    }
    case Framing::CLOSE: {
        const int n = s->Read(buf, int(cap), r.timeout);
        if (n == 0) r.finished = true;
        if (n < 0) r.failed = true;
        return n;
    }
    case Framing::CHUNKED: {
        if (!r.in_chunk) {
            uint64_t size = 0;
            if (next_chunksize(r.conn, r.dir, size) != 1) {
                r.failed = true;
                return -1;
            }
            if (size == 0) {
                if (chunk_trailers_read(r.conn, r.dir) != 1) {
                    r.failed = true;
                    return -1;
                }
                r.finished = true;
                return 0;
            }
            r.left = size;
            r.in_chunk = true;
        }
        const int n = s->Read(buf, int(std::min<uint64_t>(cap, r.left)), r.timeout);
        if (n <= 0) {
            r.failed = true;
            return -1;
        }
        r.left -= uint64_t(n);
        if (r.left == 0) {
            r.in_chunk = false;
            if (chunk_end_read(r.conn, r.dir) != 1) r.failed = true;  // the next call reports it
        }
        return n;
    }
    }
    return -1;
}

enum class OutFraming { RAW, CHUNKED };

// Push writer of a body towards one socket: as it is, or framed in chunks; optionally decoded first.
struct BodyWriter {
    Socket *dst = nullptr;
    OutFraming framing = OutFraming::RAW;
    StreamDecoder *decoder = nullptr;
    bool failed = false;
    CONNECTION_T *client_of = nullptr;  // set when dst is this connection's client
    bool client_gone = false;          // it left while the body goes on into the cache alone
};

// The client failed a write: the body goes on into the cache alone when others read it.
bool client_left(BodyWriter &w) {
    if (w.client_of && cache_client_leave(w.client_of)) {
        w.dst = nullptr;
        w.client_gone = true;
        return true;
    }
    return !(w.failed = true);
}

// Whether the writer may go on: false once it failed; without a socket, only after its client left.
bool writer_usable(BodyWriter &w) {
    if (w.failed) return false;
    return w.dst || w.client_gone || !(w.failed = true);
}

bool raw_write(BodyWriter &w, const char *data, size_t len) {
    if (!writer_usable(w)) return false;
    while (w.dst && len > 0) {
        const int n = int(std::min<size_t>(len, size_t(INT32_MAX)));
        if (w.dst->Write(data, n) < 0) return client_left(w);
        data += n;
        len -= size_t(n);
    }
    return true;
}

bool framed_write(BodyWriter &w, const char *data, size_t len) {
    if (len == 0) return true;
    if (w.framing == OutFraming::RAW) return raw_write(w, data, len);
    if (!writer_usable(w)) return false;
    return !w.dst || net_chunk_write(*w.dst, std::string_view(data, len), GENERAL_TIMEOUT_DEFAULT) || client_left(w);
}

bool body_write(BodyWriter &w, const char *data, size_t len) {
    if (w.decoder) return w.decoder->feed(data, len, [&w](const char *p, size_t n) { return framed_write(w, p, n); });
    return framed_write(w, data, len);
}

// Ends the body: the last chunk for chunked framing, then the socket's queue is flushed.
bool body_finish(BodyWriter &w) {
    if (w.decoder && !w.decoder->complete()) return false;
    if (w.framing == OutFraming::CHUNKED && !raw_write(w, "0\r\n\r\n", 5)) return false;
    if (w.dst) w.dst->Flush();
    if (w.dst && w.dst->out_len_get() > 0 && !client_left(w)) return false;
    return !w.failed;
}

// Moves the rest of a body from reader to writer. 1 when it arrived and went out whole.
int body_pump(BodyReader &r, BodyWriter &w) {
    char *buf = scratch_get();
    for (;;) {
        const int64_t n = body_read(r, buf, block_size_get());
        if (n == 0) break;
        if (n < 0 || !body_write(w, buf, size_t(n))) return 0;
    }
    return body_finish(w) ? 1 : 0;
}

// Relays the rest of a chunked body with its chunk boundaries kept; extensions and trailers are
// not passed on. 1 when the last chunk came and everything went out. With `feed` (a response that
// fills a new object) the server's chunks go to the feed instead, which frames what it sends from
// the object itself: 1 then means the last chunk came, and the caller finishes the feed.
int chunks_relay(BodyReader &r, Socket *dst, RelaySink *feed = nullptr) {
    CONNECTION_T *conn = r.conn;
    const int from = r.dir == HTTP_FROM_SERVER ? NET_SERVER_SIDE : NET_CLIENT_SIDE;
    char head[CHUNK_HEAD_MAX];
    const bool from_server = r.dir == HTTP_FROM_SERVER;
    // A response's client that fails may leave its body to go on into a new object others read.
    const auto client_left = [&] { return from_server && cache_client_leave(conn); };
    if (feed) dst = nullptr;
    for (;;) {
        if (r.failed || (!dst && !feed && !(from_server && (conn->flags & CONN_CLIENT_GONE)))) return 0;
        uint64_t size = r.left;
        if (!r.in_chunk) {
            if (next_chunksize(conn, r.dir, size) != 1) return 0;
            if (size == 0) break;
        }
        const int n = snprintf(head, sizeof head, "%" PRIx64 "\r\n", size);
        if (dst && dst->Write(head, n) < 0) {
            if (!client_left()) return 0;
            dst = nullptr;
        }
        const int64_t moved = net_transfer(conn, from, int64_t(size), feed);
        if (moved != int64_t(size) || (conn->flags & CONN_TRANSFER_FAILED)) return 0;
        // The relay drops a client that went while a cache object others read is filled, and
        // goes on into the cache alone.
        if (from_server && (conn->flags & CONN_CLIENT_GONE)) dst = nullptr;
        r.in_chunk = false;
        r.left = 0;
        if (chunk_end_read(conn, r.dir) != 1) return 0;
        if (dst && dst->Write("\r\n", 2) < 0) {
            if (!client_left()) return 0;
            dst = nullptr;
        }
    }
    if (chunk_trailers_read(conn, r.dir) != 1) return 0;
    if (dst && dst->Write("0\r\n\r\n", 5) < 0) return client_left() ? 1 : 0;
    r.finished = true;
    if (!dst) return 1;
    dst->Flush();
    return dst->out_len_get() == 0 ? 1 : 0;
}

// Installs the read observer on the server socket for the lifetime of a response transfer.
class ReadObserver {
public:
    ReadObserver(CONNECTION_T *c, bool active) : conn(c) {
        if (active && !(conn->flags & CONN_INTERNAL) && conn->server) {
            sock = conn->server.get();
            id = sock->CallBackAdd(protocol_http_read_callback, conn, SOCKET_READ);
        }
    }
    ~ReadObserver() {
        if (sock && conn->server.get() == sock) sock->CallBackRemove(id);
    }
    ReadObserver(const ReadObserver &) = delete;
    ReadObserver &operator=(const ReadObserver &) = delete;

private:
    CONNECTION_T *conn;
    Socket *sock = nullptr;
    int id = -1;
};

// ---- The response ----

void log_complete(CONNECTION_T *conn) {
    LogEntry &log = conn->log_entry;
    const HEADER *resp = conn->response.get();
    if (resp) {
        log.status = resp->status;
        if (!resp->mime.empty()) {
            log.mime = resp->mime;
            statincr_mimes(conn->user_stats.get(), resp->mime);
        }
    }
    log.size = int64_t(std::min<uint64_t>(conn->transferred, uint64_t(INT64_MAX)));
    log.Write();
    log.apache_Write();
}

void response_free(CONNECTION_T *conn) { header_recycle(std::move(conn->response)); }

// Ends the request before (or instead of) serving the body.
int end_early(CONNECTION_T *conn) {
    conn->keepalive_server = 0;
    response_free(conn);
    return 1;
}

// A response that ends early without its body: the copy it served or the object it began is
// dropped, since neither went out whole.
int end_unserved(CONNECTION_T *conn) {
    conn->cache.drop();
    return end_early(conn);
}

bool client_is_http11(const CONNECTION_T *conn) { return conn->request && conn->request->version >= 2; }

// The decoder a client that does not take the response's coding needs, or null.
std::unique_ptr<StreamDecoder> decoder_for_client(CONNECTION_T *conn) {
    const HEADER &resp = *conn->response;
    // Under a transfer coding the content coding is not the outer layer: the bytes go on as they are.
    if (resp.content_encoding.empty() || !resp.transfer_coding.empty()) return nullptr;
    auto dec = StreamDecoder::make(resp.content_encoding);
    if (!dec || accepts_encoded_content(conn)) return nullptr;
    return dec;
}

// Sends the rest of a response that fills a new object to its client from that object: the server
// is read at its own pace into the object, and the client follows it there, as the bytes came,
// decoded, or in chunks of its own, whatever it needs. 1 when the body came whole and went out, 0
// when the body failed, -1 when it came whole but the client did not take it all (its connection
// is then reset).
int object_feed(CONNECTION_T *conn, BodyReader &r, OutFraming framing, std::string_view head_part,
                StreamDecoder *decoder) {
    CacheClientFeed feed(conn, framing == OutFraming::CHUNKED ? CacheFeedFraming::chunked : CacheFeedFraming::raw,
                         head_part, decoder);
    bool ok = true;
    if (r.finished) {
        // The buffered part was the whole body.
    } else if (r.framing == Framing::CHUNKED) {
        ok = chunks_relay(r, nullptr, &feed) == 1;
    } else if (r.framing == Framing::LENGTH && r.left > uint64_t(INT64_MAX)) {
        ok = false;
    } else {
        const int64_t count = r.framing == Framing::LENGTH ? int64_t(r.left) : -1;
        const int64_t moved = net_transfer(conn, NET_SERVER_SIDE, count, &feed);
        ok = !(conn->flags & CONN_TRANSFER_FAILED) && (count < 0 || moved == count);
    }
    if (!ok) return 0;
    return feed.finish() ? 1 : -1;
}

// Streams the response: header, then `prefix` (body bytes already read by `r`), then the rest.
// The framing towards the client follows what the client can take.
void stream_response(CONNECTION_T *conn, BodyReader &r, const Filebuf *prefix) {
    HEADER &resp = *conn->response;
    // Once the header goes out the client holds this response: a buffering wait that ran out now
    // would write the download page into its body and take the socket from under the writer.
    conn->buffer_deadline = 0;
    const Framing in = r.framing;
    auto decoder = decoder_for_client(conn);

    BodyWriter w;
    w.dst = (conn->flags & CONN_CLIENT_GONE) ? nullptr : conn->client.get();
    w.client_of = conn;
    w.decoder = decoder.get();
    if (decoder) {
        resp.content_encoding.clear();
        resp.flags &= ~HEADER_HAS_LENGTH;
    }
    const bool length_known = (resp.flags & HEADER_HAS_LENGTH) && !decoder;
    if (length_known) {
        resp.chunked = 0;
    } else if (client_is_http11(conn) && (in != Framing::CLOSE || decoder)) {
        resp.chunked = 1;
        w.framing = OutFraming::CHUNKED;
    } else {
        // An HTTP/1.0 client, or a body that the server ends by closing: the close ends it here too.
        resp.chunked = 0;
        conn->keepalive_client = 0;
    }
    if (w.dst && !decoder && !prefix && in == Framing::LENGTH && r.left <= SMALL_BODY_MAX && conn->server &&
        conn->server->in_len_get() >= r.left) {
        // A small body that came with its header goes out with it, in one write, straight from
        // where the server's bytes were read to.
        HeaderScratch scratch;
        Filebuf &out = scratch.get();
        header_send_filebuf(out, resp, conn, 2);
        Socket &src = *conn->server;
        const auto n = size_t(r.left);
        bool ok = src.ReadObserve(n) == int(n);
        // The object holds the whole body now: its followers need not wait for this client.
        if (ok) conn->cache.complete();
        // An observer may have let the client go while the body goes on into the cache.
        Socket *dst = (conn->flags & CONN_CLIENT_GONE) ? nullptr : conn->client.get();
        if (ok && dst) {
            ok = dst->Write(out.view_get(), src.in_view_get().substr(0, n)) >= 0;
            if (ok) dst->Flush();
            ok = ok && dst->out_len_get() == 0;
        }
        src.Discard(n);
        if (!ok) {
            transfer_failed(conn);
            client_reset_on_close(conn);
        }
        r.left = 0;
        r.finished = true;
        return;
    }
    header_send(resp, conn, 0, 2);
    if (!w.dst) {
        transfer_failed(conn);
        return;
    }

    bool ok = true;
    const std::string_view head_part = prefix ? prefix->view_get() : std::string_view();
    if (in != Framing::NONE && cache_feeds_client(conn, head_part.size())) {
        const int fed = object_feed(conn, r, w.framing, head_part, decoder.get());
        // A client that fails only the rest of a whole body leaves the object whole.
        if (fed < 0) return;
        ok = fed == 1;
    } else {
        if (!head_part.empty()) ok = body_write(w, head_part.data(), head_part.size());
        if (ok && !decoder && w.framing == OutFraming::RAW && prefix == nullptr &&
            (in == Framing::LENGTH || in == Framing::CLOSE)) {
            // Same framing on both sides: the relay moves the bytes as they are.
            const int64_t count = in == Framing::LENGTH ? int64_t(r.left) : -1;
            if (in == Framing::LENGTH && r.left > uint64_t(INT64_MAX)) {
                ok = false;
            } else {
                const int64_t moved = net_transfer(conn, NET_SERVER_SIDE, count);
                ok = !(conn->flags & CONN_TRANSFER_FAILED) && (count < 0 || moved == count);
                if (ok && conn->client) conn->client->Flush();
                if (ok && conn->client && conn->client->out_len_get() > 0) ok = false;
            }
        } else if (ok && !decoder && in == Framing::CHUNKED && w.framing == OutFraming::CHUNKED) {
            ok = chunks_relay(r, w.dst) == 1;
        } else if (ok) {
            ok = body_pump(r, w) == 1;
        }
    }
    if (!ok) {
        transfer_failed(conn);
        client_reset_on_close(conn);
    }
}

// The storage of a worker's buffered body: what the last one left is lent to the next, so a small
// body neither allocates nor frees a buffer step per request. Storage grown past a step is
// released when the body ends; a nested use finds none lent and allocates its own.
class BodyBuffer {
public:
    BodyBuffer() { buf.Swap(&spare()); }
    ~BodyBuffer() {
        buf.Resize(0);
        spare().Swap(&buf);
    }
    BodyBuffer(const BodyBuffer &) = delete;
    BodyBuffer &operator=(const BodyBuffer &) = delete;
    [[nodiscard]] Filebuf &get() { return buf; }

private:
    static Filebuf &spare() {
        thread_local Filebuf kept;
        return kept;
    }
    Filebuf buf;
};

// Sends the header and a small buffered body with one write, as the streamed road does for a
// small body, instead of a segment (and a wake-up of the client) for each. Only plain client
// sockets: on TLS the two writes keep their records. False when it did not apply and nothing was
// sent.
bool buffered_send_joined(CONNECTION_T *conn, const Filebuf &body) {
    Socket *dst = (conn->flags & CONN_CLIENT_GONE) ? nullptr : conn->client.get();
    if (!dst || dst->tls_get() || (conn->flags & CONN_HEAD) || body.size_get() > SMALL_BODY_MAX) return false;
    HeaderScratch scratch;
    Filebuf &out = scratch.get();
    header_send_filebuf(out, *conn->response, conn, 2);
    const bool ok = dst->Write(out.view_get(), body.view_get()) >= 0;
    if (!ok && (loglevel & LOG_DEBUG)) putlog(LOG_DEBUG, "header: sending to the client failed");
    dst->Flush();
    if (!ok || dst->out_len_get() > 0) conn->keepalive_client = 0;
    return true;
}

// A body that could not be had whole before anything of its response went out: the client gets
// the error page instead, and the record, written here, shows that page rather than the status
// the server sent.
void unsent_body_failed(CONNECTION_T *conn) {
    conn->keepalive_client = 0;
    (void)template_section->send("badresponse", conn, 502);
    conn->log_entry.Write();
    conn->log_entry.apache_Write();
}

// Serves the body buffered: processors, hooks and output coding see it whole. Bodies that pass
// the buffering limit go on streamed. Returns false when the log record is not due here: a hook
// or processor ended the request, or the body failed and the error page's record was written.
bool buffer_response(CONNECTION_T *conn, BodyReader &r, std::unique_ptr<Filebuf> cached) {
    (void)buffertimeout_set(conn);
    const uint32_t configured = general_section->maxdbuffer_get(conn);
    const uint64_t limit = configured ? configured : BUFFER_CEILING;
    HEADER &resp = *conn->response;
    // A body under a transfer coding other than chunked is not ours to read: it goes on coded.
    if (!cached && ((r.framing == Framing::LENGTH && resp.content_length > limit) || !resp.transfer_coding.empty())) {
        stream_response(conn, r, nullptr);
        return true;
    }
    BodyBuffer lent;
    Filebuf *body = cached ? cached.get() : &lent.get();
    char *buf = scratch_get();
    for (; !r.finished;) {
        const int64_t n = body_read(r, buf, block_size_get());
        if (n == 0) break;
        if (n < 0) {
            transfer_failed(conn);
            // A client sent the download page has had its answer.
            if (conn->flags & CONN_CLIENT_GONE) return true;
            putlog(LOG_NETWORK, "buffering: response body cut short after %" PRIu64 " bytes: %s", body->size_get(),
                   conn->request->url.c_str());
            unsent_body_failed(conn);
            return false;
        }
        // A client sent the download page has gone: every block still goes into the cache object
        // (the read callback adds it), and nobody waits for a buffered copy here.
        if (conn->flags & CONN_CLIENT_GONE) continue;
        body->Add(buf, uint64_t(n));
        if (body->size_get() > limit) {
            if (loglevel & LOG_DEBUG)
                putlog(LOG_DEBUG, "buffering: body passed %" PRIu64 " bytes, streaming the rest", limit);
            stream_response(conn, r, body);
            return true;
        }
    }
    if (conn->flags & CONN_CLIENT_GONE) return true;

    if (body->size_get() > 0) {
        if (!resp.content_encoding.empty()) {
            // Decoded data is held up to the buffering limit like any body; one that grows past it
            // goes to a client that cannot take the coding through the streaming decoder instead,
            // so no request holds more than that much decoded data at a time. A body that cannot
            // be decoded goes on as it came, coded and with its length: streaming it through the
            // decoder would only fail after the header had promised a decoded body.
            const int decoded = body->Inflate(resp.content_encoding, limit);
            if (decoded == FILEBUF_DECODED) {
                resp.content_encoding.clear();
            } else if (decoded == FILEBUF_OVER_LIMIT && decoder_for_client(conn)) {
                stream_response(conn, r, body);
                return true;
            }
        }
        if (hooks.Execute(HOOK_PRERESPMOD, conn, body) == 1) return false;
        if (process_response(conn, body) == 0) return true;
        if (hooks.Execute(HOOK_POSTRESPMOD, conn, body) != 0) return false;
        if (url_command_find(conn->commands, "raw")) {
            show_filebuf(conn, *body);
            return false;
        }
        if (url_command_find(conn->commands, "htmltree")) {
            if (!conn->html_stream) conn->html_stream = std::make_unique<HTMLStream>();
            (void)conn->html_stream->Add(body->view_get());
            (void)conn->html_stream->Add(nullptr, 0);
            show_htmltree(conn);
            return false;
        }
        if (resp.content_encoding.empty()) (void)body->Encode(conn);  // never code a body twice
    }
    keepalive_check_client(conn);
    // The body passed its checks: the object is whole for its followers before this client, who
    // may take its time, is sent it.
    conn->cache.complete();
    // A length never goes out with a transfer coding (only a served copy is buffered under one):
    // the close ends that body.
    if (!resp.transfer_coding.empty()) conn->keepalive_client = 0;
    resp.flags |= HEADER_HAS_LENGTH;
    resp.content_length = body->size_get();
    resp.chunked = 0;
    if (!buffered_send_joined(conn, *body)) {
        header_send(resp, conn, 0, 2);
        if (!cache_body_send(conn, *body)) conn->keepalive_client = 0;
    }
    return true;
}

// The server's answer to a revalidation: whether it confirms the held copy, which is then served
// in the answer's stead. Otherwise the new answer is served and stored anew.
bool revalidation_confirms(const HEADER &resp, const CacheCopy &held) {
    if (resp.status != 304 && resp.status != 200) return false;
    const time_t answer_modified = resp.last_modified.empty() ? 0 : http_date_parse(resp.last_modified);
    return cache_validation_confirms(resp.status, held.last_modified(), answer_modified);
}

void bad_response(CONNECTION_T *conn) {
    putlog(LOG_ERROR, "Bad response from server");
    conn->keepalive_server = 0;
    (void)template_section->send("badresponse", conn, 400);
}

// The response text; false when none came (the client was answered).
bool response_read(CONNECTION_T *conn, std::string &text) {
    const int rc = header_get_reconnect(conn, general_section->timeout_get(conn), text);
    if (rc == HEADER_REFUSED) bad_response(conn);
    return rc == 1;
}

std::unique_ptr<HEADER> response_parse(CONNECTION_T *conn, std::string &text) {
    if (text.empty()) {
        // No status line: an HTTP/0.9 answer, whose bytes are all body.
        auto h = header_new();
        h->type = HEADER_RESPONSE;
        h->version = 0;
        h->status = 200;
        h->raw = "HTTP/1.1 200 OK\r\n\r\n";
        h->flags |= HEADER_CLOSE_AFTER;
        return h;
    }
    if (header_type(text) == HEADER_RESPONSE) {
        HeaderScratch scratch;
        Filebuf &fb = scratch.get();
        fb.Add(text);
        (void)processors.Execute(PROC_RESPHEADER, conn, &fb);
        text.assign(fb.data_get() ? fb.data_get() : "", size_t(fb.size_get()));
    }
    return http_header_parse_response(text);
}

// Relays the rest of a request body that intake left on the client connection.
bool body_stream(CONNECTION_T *conn) {
    const HEADER &req = *conn->request;
    if (req.chunked && conn->request_body && conn->request_body->size_get() > 0) {
        // What intake read before the body passed the upload buffer goes first, as one chunk.
        char head[CHUNK_HEAD_MAX];
        const int h = snprintf(head, sizeof head, "%" PRIx64 "\r\n", conn->request_body->size_get());
        if (!conn->server || conn->server->Write(head, h) < 0 ||
            net_filebuf_send(conn->request_body.get(), conn, NET_SERVER_SIDE) < 0 || conn->server->Write("\r\n", 2) < 0)
            return false;
    }
    if (http_transfer(conn, HTTP_FROM_CLIENT) != 1) return false;
    conn->flags &= ~CONN_BODY_UNREAD;
    return true;
}

// After a header that asks the server for a 100, waits for whichever side moves first: the
// server's answer (0, read by the caller) or the client's body, which a client may send on after
// waiting a while for the 100 (1). -1 when neither comes within the time-out.
int continue_await(CONNECTION_T *conn) {
    Socket *server = conn->server.get();
    Socket *client = conn->client.get();
    if (!server || !client) return -1;
    if (client->in_len_get() > 0) return 1;
    if (server->in_len_get() > 0) return 0;
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::seconds(std::max(general_section->timeout_get(conn), 0));
    for (;;) {
        const int64_t left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left_ms <= 0) return -1;
        pollfd fds[2] = {{server->fd_get(), POLLIN, 0}, {client->fd_get(), POLLIN, 0}};
        if (poll(fds, 2, int(std::min<int64_t>(left_ms, INT32_MAX))) < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            putlog(LOG_ERROR, "[system: poll:%d:%s], in %s, poll failed, socket unavailable", err, strerror(err),
                   "continue_await");
            return -1;
        }
        // A hang-up counts as moving: the answer read or the body relay reports it.
        if (fds[0].revents) return 0;
        if (fds[1].revents) return 1;
    }
}

// Sends the request. 1 when the body (if any) went with it; 0 when the header asks the server for
// a 100 the client waits for, and the server spoke before the client sent its body: the body is
// still on the client connection; -1 when the body could not be taken from the client whole.
int send_request(CONNECTION_T *conn) {
    HEADER &req = *conn->request;
    request_header_send(conn, req);
    if (conn->flags & CONN_BODY_STREAMED) {
        if (http_expects_continue(req)) {
            // The 100 the client waits for comes from the server when the Expect line reached it
            // (a header filter may have taken it out), else from us.
            if (expect_continue_sent(req)) {
                const int moved = continue_await(conn);
                if (moved <= 0) return moved;
            } else if (continue_write(conn) < 0) {
                return -1;
            }
        }
        return body_stream(conn) ? 1 : -1;
    }
    if ((req.flags & HEADER_HAS_LENGTH) && conn->request_body && conn->request_body->size_get() > 0)
        return net_filebuf_send(conn->request_body.get(), conn, NET_SERVER_SIDE) >= 0 ? 1 : -1;
    return 1;
}

// A parent's 407 on an HTTP-parent route, answered once per request when there are credentials.
// 1 when the request went again and `text` holds the next answer, 0 to serve the 407 as it is
// (its challenge dropped when it could not be answered), -1 when the client was answered already.
int parent_auth_answer(CONNECTION_T *conn, std::string &text) {
    HEADER &req = *conn->request;
    if (conn->forward_type != FORWARD_HTTP || (conn->flags & CONN_PROXY_AUTH_TRIED)) return 0;
    if (req.proxy_authorization.empty() && (conn->peer_user.empty() || conn->peer_password.empty())) return 0;
    // A streamed body is gone: it cannot be sent a second time.
    if ((conn->flags & CONN_BODY_STREAMED) || proxy_authenticate(conn, req, conn->response) != 1) {
        if (!conn->server) {
            // The exchange needed a new connection and the parent could not be reached again.
            conn->keepalive_server = 0;
            (void)template_section->send("noconnect", conn, 503);
            return -1;
        }
        // An NTLM exchange that ended early leaves the parent's later answer here.
        HEADER &now = *conn->response;
        now.proxy_authenticate.clear();
        now.host = req.host;
        now.path = req.path;
        keepalive_check_server(conn, now);
        return 0;
    }
    conn->flags |= CONN_PROXY_AUTH_TRIED;
    response_free(conn);
    if ((req.flags & HEADER_HAS_LENGTH) && conn->request_body && conn->request_body->size_get() > 0 &&
        net_filebuf_send(conn->request_body.get(), conn, NET_SERVER_SIDE) < 0) {
        transfer_failed(conn);
        return -1;
    }
    return response_read(conn, text) ? 1 : -1;
}

}  // namespace

HeaderScratch::HeaderScratch() {
    if (header_scratch_lent) {
        own = std::make_unique<Filebuf>();
        buf = own.get();
        return;
    }
    header_scratch_lent = true;
    buf = &header_scratch;
}

HeaderScratch::~HeaderScratch() {
    if (own) return;
    header_scratch.Resize(0);
    header_scratch.mime_type.clear();
    header_scratch_lent = false;
}

void StreamDecoder::ZFree::operator()(z_stream_s *z) const {
    inflateEnd(z);
    delete z;
}

std::unique_ptr<StreamDecoder> StreamDecoder::make(std::string_view coding, size_t slice_max) {
    const size_t slice = std::clamp<size_t>(slice_max, 1, HTTP_INFLATE_SLICE_MAX);
    if (string_contains_nocase(coding, "gzip")) return std::unique_ptr<StreamDecoder>(new StreamDecoder(16 + MAX_WBITS, slice));
    if (string_contains_nocase(coding, "deflate")) return std::unique_ptr<StreamDecoder>(new StreamDecoder(0, slice));
    return nullptr;
}

StreamDecoder::StreamDecoder(int bits, size_t slice)
    : window_bits(bits), slice_max(slice), outbuf(std::make_unique_for_overwrite<char[]>(INFLATE_OUT)) {}

StreamDecoder::~StreamDecoder() = default;

bool StreamDecoder::feed(const char *data, size_t len, const Sink &out) {
    if (failed) return false;
    if (!z) {
        // "deflate" is zlib-wrapped by the standard and raw by common practice; the first
        // two bytes tell which.
        const bool zlib_wrapped = len >= 2 && (uint8_t(data[0]) & 0x0f) == 8 &&
                                  ((uint8_t(data[0]) << 8) | uint8_t(data[1])) % 31 == 0;
        if (!start(window_bits ? window_bits : (zlib_wrapped ? MAX_WBITS : -MAX_WBITS))) return false;
    }
    while (len > 0 && !ended) {
        const size_t slice = std::min(len, slice_max);
        z->next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
        z->avail_in = uInt(slice);
        while (z->avail_in > 0 && !ended) {
            z->next_out = reinterpret_cast<Bytef *>(outbuf.get());
            z->avail_out = uInt(INFLATE_OUT);
            const int rc = inflate(z.get(), Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return fail();
            const size_t produced = INFLATE_OUT - z->avail_out;
            if (produced && !out(outbuf.get(), produced)) return fail();
            if (rc == Z_STREAM_END) ended = true;
            if (rc == Z_BUF_ERROR && produced == 0) break;
        }
        // Input left in a slice means the stream ended there or zlib could take no more.
        if (z->avail_in > 0) break;
        data += slice;
        len -= slice;
    }
    return true;
}

bool StreamDecoder::start(int bits) {
    z.reset(new z_stream{});
    if (inflateInit2(z.get(), bits) != Z_OK) {
        delete z.release();  // never initialised: freed, not ended
        return fail();
    }
    return true;
}

bool StreamDecoder::fail() {
    failed = true;
    return false;
}

int http_line_timeout(CONNECTION_T *conn) { return general_section->timeout_get(conn); }

bool http_expects_continue(const HEADER &req) {
    return req.version >= 2 && announces_body(req) && std::any_of(req.headers.begin(), req.headers.end(), is_expect_continue);
}

int http_continue_answer(CONNECTION_T *conn) {
    HEADER &req = *conn->request;
    const bool expects = http_expects_continue(req);
    for (HTTP_HEADER &line : req.headers)
        if (is_expect_continue(line)) line.pass = 0;
    return expects ? continue_write(conn) : 1;
}

int next_chunksize(CONNECTION_T *conn, int dir, uint64_t &size) {
    Socket *s = side_socket(conn, dir);
    if (!s) return -1;
    char line[CHUNK_LINE_MAX + 2];
    const int n = s->GetLine(line, int(sizeof line), http_line_timeout(conn));
    if (n < 1) return -1;
    if (n >= int(sizeof line)) return CHUNK_MALFORMED;
    uint64_t v = 0;
    // Sizes are relayed as signed 64-bit counts.
    if (chunk_size_parse(std::string_view(line, size_t(n)), v) != 1 || v > uint64_t(INT64_MAX)) return CHUNK_MALFORMED;
    size = v;
    return 1;
}

int chunk_end_read(CONNECTION_T *conn, int dir) {
    Socket *s = side_socket(conn, dir);
    if (!s) return -1;
    char line[4];
    const int n = s->GetLine(line, int(sizeof line), http_line_timeout(conn));
    if (n < 1) return -1;
    if (n >= int(sizeof line)) return CHUNK_MALFORMED;
    const std::string_view text(line, size_t(n));
    return text == "\r\n" || text == "\n" ? 1 : CHUNK_MALFORMED;
}

int chunk_trailers_read(CONNECTION_T *conn, int dir) {
    Socket *s = side_socket(conn, dir);
    if (!s) return -1;
    char line[8];
    for (int i = 0; i < TRAILER_LINES_MAX; i++) {
        // Only the empty line matters; longer lines are cut and dropped by GetLine.
        const int n = s->GetLine(line, int(sizeof line), http_line_timeout(conn));
        if (n < 1) return -1;
        const std::string_view text(line, std::min<size_t>(size_t(n), sizeof line - 1));
        if (text == "\r\n" || text == "\n") return 1;
    }
    return -1;
}

int protocol_http_read_callback(void *user_data, int len, const char *data) {
    auto *conn = static_cast<CONNECTION_T *>(user_data);
    // Every body block read from the server goes into the object this response creates; an
    // object that cannot take it is dropped by the cache, and the client's transfer goes on.
    if (cache_tee(conn, data, len) != 0 || transfer_account(conn, len) != 0) return -1;
    if (len > 0) buffertimeout_check(conn);
    return 0;
}

int http_transfer(CONNECTION_T *conn, int dir) {
    const HEADER *h = dir == HTTP_FROM_SERVER ? conn->response.get() : conn->request.get();
    if (!h) return 0;
    const ReadObserver observer(conn, dir == HTTP_FROM_SERVER);
    BodyReader r = reader_for(conn, dir, *h);
    BodyWriter w;
    w.dst = side_socket(conn, dir == HTTP_FROM_SERVER ? HTTP_FROM_CLIENT : HTTP_FROM_SERVER);
    if (dir == HTTP_FROM_SERVER) w.client_of = conn;
    if (dir == HTTP_FROM_SERVER && (conn->flags & CONN_CLIENT_GONE)) w.dst = nullptr;
    w.framing = h->chunked ? OutFraming::CHUNKED : OutFraming::RAW;
    if ((h->chunked ? chunks_relay(r, w.dst) : body_pump(r, w)) == 1) return 1;
    transfer_failed(conn);
    return 0;
}

std::unique_ptr<Filebuf> http_transfer_filebuf(CONNECTION_T *conn, int dir, uint64_t limit) {
    const HEADER *h = dir == HTTP_FROM_SERVER ? conn->response.get() : conn->request.get();
    if (!h) return nullptr;
    const ReadObserver observer(conn, dir == HTTP_FROM_SERVER);
    BodyReader r = reader_for(conn, dir, *h);
    if (r.framing == Framing::LENGTH && r.left > limit) return nullptr;
    auto body = std::make_unique<Filebuf>();
    if (r.framing == Framing::LENGTH) {
        // Sized once: growing block by block would copy the body over and over.
        const uint64_t size = r.left;
        body->Resize(size);
        uint64_t pos = 0;
        while (pos < size) {
            const int64_t n = body_read(r, body->data_get() + pos, size_t(std::min<uint64_t>(size - pos, INT32_MAX)));
            if (n <= 0) {
                transfer_failed(conn);
                return nullptr;
            }
            pos += uint64_t(n);
        }
        return body;
    }
    char *buf = scratch_get();
    for (;;) {
        const int64_t n = body_read(r, buf, block_size_get());
        if (n == 0) return body;
        if (n < 0) {
            transfer_failed(conn);
            return nullptr;
        }
        if (uint64_t(n) > limit - body->size_get()) return nullptr;
        body->Add(buf, uint64_t(n));
    }
}

int http_chunked_read_capped(CONNECTION_T *conn, int dir, Filebuf &out, uint64_t limit) {
    Socket *s = side_socket(conn, dir);
    if (!s) return -1;
    const int timeout = http_line_timeout(conn);
    for (;;) {
        uint64_t size = 0;
        if (const int rc = next_chunksize(conn, dir, size); rc != 1) return rc;
        if (size == 0) return chunk_trailers_read(conn, dir) == 1 ? 1 : -1;
        if (size > limit - std::min(limit, out.size_get())) {
            char head[CHUNK_HEAD_MAX];
            const int n = snprintf(head, sizeof head, "%" PRIx64 "\r\n", size);
            s->PushFront(head, n);
            return 0;
        }
        uint64_t pos = out.size_get();
        out.Resize(pos + size);
        while (pos < out.size_get()) {
            const int want = int(std::min<uint64_t>(out.size_get() - pos, block_size_get()));
            const int n = s->Read(out.data_get() + pos, want, timeout);
            if (n <= 0) return -1;
            pos += uint64_t(n);
        }
        if (const int rc = chunk_end_read(conn, dir); rc != 1) return rc;
    }
}

int http_transfer_discard(CONNECTION_T *conn, int dir, const HEADER &h, uint64_t limit) {
    BodyReader r = reader_for(conn, dir, h);
    char *buf = scratch_get();
    uint64_t dropped = 0;
    for (;;) {
        const int64_t n = body_read(r, buf, block_size_get());
        if (n == 0) return 1;
        if (n < 0 || uint64_t(n) > limit - dropped) return 0;
        dropped += uint64_t(n);
    }
}

int protocol_http(CONNECTION_T *conn) {
    HEADER &req = *conn->request;
    CacheCopy copy = cache_served_copy(conn);
    bool body_held = false;
    std::string text;
    text.reserve(HTTP_HEADER_TEXT_RESERVE);
    if (copy) {
        // Nothing goes to a server: the stored header is the response.
        text = copy.header_text();
    } else {
        if (general_section->xforwardedfor_get(conn) == 1) req.x_forwarded_for = conn->client_ip;
        if (general_section->via_get(conn) == 1) via_header_update(conn);
        const int sent = send_request(conn);
        if (sent < 0) {
            // The body could not be taken from the client whole: the server must not get the request.
            transfer_failed(conn);
            return 1;
        }
        body_held = sent == 0;
        if (!response_read(conn, text)) return -1;
    }
    for (int interim = 0;; interim++) {
        auto parsed = response_parse(conn, text);
        if (!parsed) {
            bad_response(conn);
            return -1;
        }
        // A text that only began like a status line is the start of an HTTP/0.9 body.
        if (parsed->version == 0 && !copy && !text.empty() && conn->server)
            (void)conn->server->PushFront(text.data(), int(text.size()));
        conn->response = std::move(parsed);
        HEADER &resp = *conn->response;
        resp.host = req.host;
        resp.path = req.path;
        header_variables(conn, "SERVER", resp.headers);
        if (!(conn->flags & CONN_PREFETCH)) profile_section->profiles_update(conn);
        keepalive_check_server(conn, resp);
        if (copy) break;
        if (resp.status == 407) {
            const int auth = parent_auth_answer(conn, text);
            if (auth < 0) return -1;
            if (auth == 1) {
                interim--;
                continue;
            }
            // The NTLM exchange may have replaced the response with the parent's later answer.
            break;
        }
        if (resp.status < 100 || resp.status >= 200 || resp.status == 101) break;
        // Interim answers never reach the client, but for the 100 that a client holding its body
        // back waits for; the final one follows on the same connection.
        const bool go_ahead = body_held && resp.status == 100;
        response_free(conn);
        if (go_ahead) {
            body_held = false;
            if (continue_write(conn) < 0 || !body_stream(conn)) {
                transfer_failed(conn);
                return 1;
            }
        }
        if (interim >= INTERIM_MAX || header_get(conn, HTTP_FROM_SERVER, general_section->timeout_get(conn), text) != 1) {
            conn->keepalive_server = 0;
            (void)template_section->send("badresponse", conn, 400);
            return -1;
        }
    }
    if (body_held) {
        // The server answered without the body, which still waits on the client connection; the
        // server may still expect it too. Neither connection carries another exchange.
        conn->keepalive_server = 0;
        conn->keepalive_client = 0;
    }
    const auto confirms = [conn](const CacheCopy &held) { return revalidation_confirms(*conn->response, held); };
    if (CacheCopy held = cache_revalidation_end(conn, confirms)) {
        // The confirmed copy is served in the answer's stead: a 200's body is never read.
        if (conn->response->status == 200) {
            conn->keepalive_server = 0;
            conn->server.reset();
        }
        copy = std::move(held);
        text = copy.header_text();
        auto parsed = response_parse(conn, text);
        if (!parsed) {
            bad_response(conn);
            return -1;
        }
        conn->response = std::move(parsed);
        conn->response->host = req.host;
        conn->response->path = req.path;
        header_variables(conn, "SERVER", conn->response->headers);
    }
    HEADER &resp = *conn->response;
    if (copy) {
        resp.age = std::to_string(stored_age(resp) + copy.age());
        if (!(conn->flags & CONN_VALIDATED) && copy.expired()) resp.warning = "110 stale cache";
    }
    if ((!copy && !conn->server) || transfer_limit_check(conn) == 0) return end_early(conn);
    if (url_command_find(conn->commands, "cookies")) {
        interface_cookies_show(conn);
        return end_early(conn);
    }
    if (url_command_find(conn->commands, "mimeprofiles")) {
        show_profiles(conn);
        return end_early(conn);
    }
    if (url_command_find(conn->commands, "variables")) {
        show_variables(conn);
        return end_early(conn);
    }

    if (copy) {
        // A body still under a transfer coding has no length to give: a copy of it goes out chunked,
        // or ends with the connection.
        if (!copy.being_written() && resp.transfer_coding.empty()) {
            resp.flags |= HEADER_HAS_LENGTH;
            resp.content_length = copy.body_length();
            resp.chunked = 0;
        }
        xcache_header_update(conn, 0);
    } else {
        if (!cache_create(conn, resp.raw) && (conn->flags & CONN_PREFETCH)) return end_early(conn);
        xcache_header_update(conn, 1);
    }
    // A page sent in the server's stead ends the request, and so does one that failed halfway.
    if (template_section->send(std::to_string(resp.status), conn, resp.status) != 0) return end_unserved(conn);
    if ((resp.status == 301 || resp.status == 302) && !resp.location.empty())
        (void)redirect_section->redirect_do(conn, REDIRECT_KIND_LOCATION);
    if ((resp.status == 301 || resp.status == 302) && !resp.location.empty() && !conn->commands.empty())
        resp.location = url_command_add(conn, resp.location);
    header_section->filter(conn, HEADER_FILTER_RESPONSE);

    if (response_has_no_body(conn)) {
        if (resp.status == 101) {
            // No tunnel is offered for a switched protocol: both sides end here.
            conn->keepalive_server = 0;
            conn->keepalive_client = 0;
        }
        conn->cache.drop();
        header_send(resp, conn, 0, 2);
        response_free(conn);
        return 1;
    }
    if (url_command_find(conn->commands, "mime")) {
        mime_section->check_show(conn);
        return end_unserved(conn);
    }
    if (url_command_find(conn->commands, "headers")) {
        show_headers(conn);
        return end_unserved(conn);
    }
    if (mime_section && mime_section->check_and_block(conn) == 0) {
        // The body is left unread, so the server connection cannot carry another exchange.
        conn->log_entry.set_cachecode(CACHE_TCP_DENIED);
        conn->log_entry.Write();
        conn->log_entry.apache_Write();
        return end_unserved(conn);
    }

    putlog((conn->flags & CONN_PREFETCH) ? LOG_PREFETCH : LOG_REQUEST, "%s %s", req.method.c_str(), req.url.c_str());
    statincr_httprequests(conn->user_stats.get());
    if ((conn->flags & (CONN_PROCESSING | CONN_PREFETCH)) && buffer_check(conn) == 1) {
        conn->flags |= CONN_BUFFERING;
        cache_buffering_hold(conn);
    }
    if (loglevel & LOG_DEBUG)
        putlog(LOG_DEBUG, "buffering: %d processing: %d", (conn->flags & CONN_BUFFERING) ? 1 : 0,
               (conn->flags & CONN_PROCESSING) ? 1 : 0);

    bool write_log = true;
    if (copy) {
        BodyReader done;
        done.conn = conn;
        done.finished = true;
        if (!(conn->flags & CONN_BUFFERING)) {
            (void)cache_copy_send(conn, decoder_for_client(conn).get());
        } else if (auto body = copy.body()) {
            write_log = buffer_response(conn, done, std::move(body));
        } else {
            // The writer failed: nothing of the copy is sent.
            unsent_body_failed(conn);
            write_log = false;
        }
    } else {
        const ReadObserver observer(conn, true);
        BodyReader r = reader_for(conn, HTTP_FROM_SERVER, resp);
        if (resp.version == 0) r.framing = Framing::CLOSE;
        if (conn->flags & CONN_BUFFERING)
            write_log = buffer_response(conn, r, nullptr);
        else
            stream_response(conn, r, nullptr);
    }
    if (write_log) log_complete(conn);
    response_free(conn);
    return 1;
}

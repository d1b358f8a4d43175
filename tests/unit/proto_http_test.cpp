/*
 * Tests HTTP body handling against connections whose client and server ends are socket pairs:
 * parsing chunk-size lines, reading whole bodies into a Filebuf, capped chunked reads, chunked
 * relays, the per-thread header scratch buffer, the download allowance in the read callback, and
 * the gzip and deflate stream decoder. The direction argument, HTTP_FROM_SERVER or
 * HTTP_FROM_CLIENT, chooses which socket the code reads. A test writes what a peer sends, often
 * half-closes it to end the stream, and reads what the proxy sent only after resetting the proxy's
 * socket, so drain can see the end.
 */
#include "proto_http.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include "filebuf.h"
#include "header.h"
#include "net_peers.h"
#include "network.h"
#include "protocol.h"
#include "socket.h"

namespace {

// A connection whose client and server sockets are socket pairs: the test writes what the client
// or the server sends on `client_peer` / `server_peer` and reads what the proxy sent them.
struct Pipes {
    net_peers::GeneralScope general{2};
    std::unique_ptr<CONNECTION_T> conn{connection_new()};
    int client_peer = -1;
    int server_peer = -1;

    Pipes() {
        int c[2], s[2];
        // Index 0 of each pair goes to the connection's Socket; index 1 stays with the test as the
        // peer.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, c), 0);
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
        conn->client = std::make_unique<Socket>(c[0]);
        conn->server = std::make_unique<Socket>(s[0]);
        client_peer = c[1];
        server_peer = s[1];
        {
            // Line reads wait 1 s at most, so a cut body fails fast.
            std::unique_lock guard(*general.section);
            // The change is made under the section's lock and applied with update(), the same way
            // the profile tests load rules.
            general.section->subsections.at(0).items.front().fields[4].int_value = 1;
            general.section->update();
        }
    }
    ~Pipes() {
        // Only the peer ends are closed here; the proxy's ends belong to the connection's Sockets.
        close(client_peer);
        close(server_peer);
    }
    // A single write must send everything, which holds for the short strings these tests use.
    void send(int fd, std::string_view data) const { ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size())); }
    // Everything the peer got, once the proxy's side is closed.
    std::string drain(int fd) const {
        std::string out;
        char buf[65536];
        for (;;) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) return out;
            out.append(buf, size_t(n));
        }
    }
};

// The EXPECT marks the test failed on a parse failure, but the null pointer is still returned.
std::unique_ptr<HEADER> response(std::string_view block) {
    auto h = http_header_parse_response(block);
    EXPECT_TRUE(h);
    return h;
}

struct ChunkCase {
    std::string_view line;
    std::optional<uint64_t> want;
    // Failing rows default to CHUNK_MALFORMED; the last row overrides it with -1.
    int error = CHUNK_MALFORMED;  // what a line without a size gives
};
// Sizes are hex in either case; a bare LF ends a line, and whitespace or a ';' extension after the
// digits is ignored. 7fffffffffffffff is the largest accepted value; a sign, a 0x prefix, an inner
// space or 65 digits are rejected, even though those 65 digits come to 1.
constexpr ChunkCase CHUNK_LINES[] = {
    {"1f\r\n", 31},
    {"0\r\n", 0},
    {"A\n", 10},
    {"a;name=value\r\n", 10},
    {"a \t;ext\r\n", 10},
    {"7fffffffffffffff\r\n", INT64_MAX},
    {"8000000000000000\r\n", std::nullopt},   // past what a relay can count
    {"10000000000000000\r\n", std::nullopt},  // 2^64
    {"\r\n", std::nullopt},
    {"zz\r\n", std::nullopt},
    {"+1\r\n", std::nullopt},
    {"0x1\r\n", std::nullopt},
    {"-1\r\n", std::nullopt},
    {"1 2\r\n", std::nullopt},
    {"00000000000000000000000000000000000000000000000000000000000000001\r\n", std::nullopt},  // too long
    {"5", std::nullopt, -1},  // cut by the close: no line came, nothing malformed
};

TEST(ChunkSize, Table) {
    for (const auto &c : CHUNK_LINES) {
        SCOPED_TRACE(std::string(c.line));
        Pipes p;
        p.send(p.server_peer, c.line);
        shutdown(p.server_peer, SHUT_WR);
        // Preset to 12345 so that the failure rows can check that a rejected line leaves size
        // alone.
        uint64_t size = 12345;
        const int rc = next_chunksize(p.conn.get(), HTTP_FROM_SERVER, size);
        if (c.want) {
            EXPECT_EQ(rc, 1);
            EXPECT_EQ(size, *c.want);
        } else {
            EXPECT_EQ(rc, c.error);
            EXPECT_EQ(size, 12345u);
        }
    }
}

TEST(WholeBody, ChunkedRequestWithTrailersLeavesTheNextRequest) {
    Pipes p;
    p.conn->request = http_header_parse_request("POST http://h/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    ASSERT_TRUE(p.conn->request);
    // Two chunks, one with an extension, then the last chunk and two trailer lines. The body joins
    // the chunk data, and "GET /next" must stay unread on the client socket.
    p.send(p.client_peer, "5\r\nhello\r\n6;x=y\r\n world\r\n0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\nGET /next");
    auto body = http_transfer_filebuf(p.conn.get(), HTTP_FROM_CLIENT);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->view_get(), "hello world");
    char rest[16] = {};
    // Reading exactly 9 bytes shows the transfer stopped right after the blank line that ends the
    // trailers.
    EXPECT_EQ(p.conn->client->Read(rest, 9, 1), 9);
    EXPECT_STREQ(rest, "GET /next");
}

struct CutCase {
    const char *name;
    std::string_view header;
    std::string_view body;
};
// Each body stops short of what its header promises: too few bytes, a cut chunk, chunk data not
// followed by CRLF, no last chunk, a non-hex size, or trailers with no closing blank line.
constexpr CutCase CUT_BODIES[] = {
    {"short length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "12345"},
    {"cut chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "a\r\n12345"},
    {"no chunk end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "5\r\n12345XX\r\n0\r\n\r\n"},
    {"no last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "5\r\n12345\r\n"},
    {"bad size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "5\r\n12345\r\nq\r\n"},
    {"trailers cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "0\r\nX-A: 1\r\n"},
};

TEST(WholeBody, CutBodiesAreFailuresNeverEnds) {
    for (const auto &c : CUT_BODIES) {
        SCOPED_TRACE(c.name);
        Pipes p;
        auto resp = response(c.header);
        p.conn->response = std::move(resp);
        p.send(p.server_peer, c.body);
        shutdown(p.server_peer, SHUT_WR);
        // After the peer's half-close, each case yields no body and sets the failure flag; a cut
        // body is never taken as a complete one.
        EXPECT_FALSE(http_transfer_filebuf(p.conn.get(), HTTP_FROM_SERVER));
        EXPECT_TRUE(p.conn->flags & CONN_TRANSFER_FAILED);
        // The response is dropped before the next row builds a fresh Pipes.
        p.conn->response.reset();
    }
}

TEST(WholeBody, CloseDelimitedEndsAtTheClose) {
    Pipes p;
    // With neither a length nor chunked coding, the body runs until the server closes, and that
    // close counts as a success.
    auto resp = response("HTTP/1.1 200 OK\r\n\r\n");
    p.conn->response = std::move(resp);
    p.send(p.server_peer, "all of it");
    shutdown(p.server_peer, SHUT_WR);
    auto body = http_transfer_filebuf(p.conn.get(), HTTP_FROM_SERVER);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->view_get(), "all of it");
    EXPECT_FALSE(p.conn->flags & CONN_TRANSFER_FAILED);
    // transferred counts the 9 body bytes.
    EXPECT_EQ(p.conn->transferred, 9u);
    p.conn->response.reset();
}

TEST(CappedChunks, StopsAtAChunkBoundaryAndPutsTheSizeBack) {
    Pipes p;
    p.send(p.client_peer, "4\r\nabcd\r\n8\r\nefghijkl\r\n0\r\n\r\n");
    Filebuf out;
    // Cap 10: the first chunk of 4 fits, but adding the chunk of 8 would reach 12, so the read
    // returns 0 with only "abcd".
    EXPECT_EQ(http_chunked_read_capped(p.conn.get(), HTTP_FROM_CLIENT, out, 10), 0);
    EXPECT_EQ(out.view_get(), "abcd");
    uint64_t size = 0;
    // The second chunk's size line was put back, so the next read gets 8 again.
    ASSERT_EQ(next_chunksize(p.conn.get(), HTTP_FROM_CLIENT, size), 1);
    EXPECT_EQ(size, 8u);

    Pipes q;
    q.send(q.client_peer, "4\r\nabcd\r\n6\r\nefghij\r\n0\r\n\r\n");
    Filebuf all;
    // 4 + 6 is exactly the cap of 10, so the whole body is read and 1 is returned.
    EXPECT_EQ(http_chunked_read_capped(q.conn.get(), HTTP_FROM_CLIENT, all, 10), 1);
    EXPECT_EQ(all.view_get(), "abcdefghij");
}

TEST(ChunkRelay, KeepsChunkBoundariesAndDropsExtensionsAndTrailers) {
    Pipes p;
    auto resp = response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    p.conn->response = std::move(resp);
    p.send(p.server_peer, "3;ext\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\nX-T: 1\r\n\r\n");
    // Sizes are sent as received and the ";ext" extension and the X-T trailer are dropped;
    // transferred is 3 + 16 = 19 data bytes.
    EXPECT_EQ(http_transfer(p.conn.get(), HTTP_FROM_SERVER), 1);
    EXPECT_EQ(p.conn->transferred, 19u);
    p.conn->client.reset();
    EXPECT_EQ(p.drain(p.client_peer), "3\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n");
    p.conn->response.reset();
}

TEST(ChunkRelay, ACutChunkSendsNoLastChunk) {
    Pipes p;
    auto resp = response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    p.conn->response = std::move(resp);
    p.send(p.server_peer, "3\r\nabc\r\n10\r\n0123");
    shutdown(p.server_peer, SHUT_WR);
    // The second chunk promises 16 bytes but only 4 arrive: the relay returns 0, marks the failure
    // and gives up server keep-alive.
    EXPECT_EQ(http_transfer(p.conn.get(), HTTP_FROM_SERVER), 0);
    EXPECT_TRUE(p.conn->flags & CONN_TRANSFER_FAILED);
    EXPECT_EQ(p.conn->keepalive_server, 0);
    p.conn->client.reset();
    const std::string sent = p.drain(p.client_peer);
    // No last chunk goes to the client, so it cannot take the cut body as complete.
    EXPECT_EQ(sent.find("0\r\n\r\n"), std::string::npos) << sent;
    p.conn->response.reset();
}

// The worker's header buffer comes back empty but with its storage; a user nested inside another
// gets a buffer of its own, so neither sees the other's bytes; one grown past a step is let go.
TEST(HeaderScratch, LendsTheWorkersBufferOnceAtATime) {
    const char *storage = nullptr;
    {
        HeaderScratch outer;
        outer.get().Add("HTTP/1.1 200 OK\r\n\r\n");
        // The storage pointer is kept to check that a later lender hands back the same memory.
        storage = outer.get().data_get();
        {
            HeaderScratch inner;
            // While outer still holds the worker's buffer, a nested user gets a separate, empty
            // one.
            EXPECT_NE(&inner.get(), &outer.get());
            EXPECT_EQ(inner.get().size_get(), 0u);
            inner.get().Add("nested");
        }
        EXPECT_EQ(outer.get().view_get(), "HTTP/1.1 200 OK\r\n\r\n");
        // Set here to check that the next lender clears it.
        outer.get().mime_type = "text/plain";
    }
    {
        HeaderScratch again;
        EXPECT_EQ(again.get().size_get(), 0u);
        EXPECT_TRUE(again.get().mime_type.empty());
        EXPECT_EQ(again.get().data_get(), storage);  // kept from the last request
        // Grown to three steps, past the size that is kept.
        again.get().Resize(3 * FILEBUF_STEP);
    }
    HeaderScratch last;
    // The grown buffer was not kept, so the next lender's capacity is at most one step.
    EXPECT_LE(last.get().capacity_get(), FILEBUF_STEP);
    std::thread([] {
        HeaderScratch other;  // another worker's buffer is its own
        EXPECT_EQ(other.get().size_get(), 0u);
    }).join();
}

TEST(ReadCallback, AllowanceIsSpentExactlyAndUnlimitedIsNeverSpent) {
    auto conn = std::unique_ptr<CONNECTION_T>(connection_new());
    // An allowance of 100: 60 and then 40 spend it to 0 and both are admitted.
    conn->download_left = 100;
    EXPECT_EQ(protocol_http_read_callback(conn.get(), 60, "x"), 0);
    EXPECT_EQ(protocol_http_read_callback(conn.get(), 40, "x"), 0);  // exactly the rest: admitted
    EXPECT_EQ(conn->download_left, 0u);
    EXPECT_FALSE(conn->flags & CONN_TRANSFER_FAILED);
    // One byte past the allowance is refused and marks the transfer failed, yet transferred still
    // counts all 101 bytes.
    EXPECT_EQ(protocol_http_read_callback(conn.get(), 1, "x"), -1);
    EXPECT_TRUE(conn->flags & CONN_TRANSFER_FAILED);
    EXPECT_EQ(conn->transferred, 101u);

    auto unlimited = std::unique_ptr<CONNECTION_T>(connection_new());
    // TRANSFER_UNLIMITED is never decreased, and transferred adds up to 3 * INT32_MAX, past 32
    // bits.
    for (int i = 0; i < 3; i++) EXPECT_EQ(protocol_http_read_callback(unlimited.get(), INT32_MAX, "x"), 0);
    EXPECT_EQ(unlimited->download_left, TRANSFER_UNLIMITED);
    EXPECT_EQ(unlimited->transferred, 3ull * INT32_MAX);
}

// `text` coded with zlib's window bits: 16 + MAX_WBITS gzip, MAX_WBITS zlib-wrapped, -MAX_WBITS raw.
std::string deflate_with(std::string_view text, int bits) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound gives an output size large enough for one Z_FINISH call to finish the stream.
    std::string out(deflateBound(&z, uLong(text.size())), '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    z.avail_in = uInt(text.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // Trimmed to the bytes deflate actually wrote.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A text of several output windows that still codes to a few kilobytes.
std::string varied_text() {
    std::string text;
    // i * 7919 % 1000 cycles through line numbers, so the text repeats enough to compress well
    // while growing past 300000 bytes.
    for (int i = 0; text.size() < 300000; i++) text += "line " + std::to_string(i * 7919 % 1000) + " of fern watch\n";
    return text;
}

struct Coding {
    const char *name;
    int bits;
};
// The zlib-wrapped and the raw stream are both named "deflate", so the decoder must accept either
// under that name.
constexpr Coding CODINGS[] = {{"gzip", 16 + MAX_WBITS}, {"deflate", MAX_WBITS}, {"deflate", -MAX_WBITS}};

// However the input is cut into zlib's slices, the output is the same.
TEST(StreamDecoder, EverySliceSizeGivesTheSameOutput) {
    const std::string text = varied_text();
    for (const Coding &c : CODINGS) {
        const std::string coded = deflate_with(text, c.bits);
        const size_t len = coded.size();
        // Input one short of a slice, exactly one, one past, three whole slices, and single bytes.
        for (const size_t slice : {len + 1, len, len - 1, len / 3 + (len % 3 ? 1 : 0), size_t(1)}) {
            SCOPED_TRACE(std::string(c.name) + " bits " + std::to_string(c.bits) + ", " + std::to_string(len) +
                         " coded bytes in slices of " + std::to_string(slice));
            auto dec = StreamDecoder::make(c.name, slice);
            ASSERT_TRUE(dec);
            std::string out;
            // The sink returns true to let decoding go on.
            EXPECT_TRUE(dec->feed(coded.data(), len, [&out](const char *p, size_t n) {
                out.append(p, n);
                return true;
            }));
            // complete() means the end of the coded stream was reached, not just that feed
            // returned true.
            EXPECT_TRUE(dec->complete());
            EXPECT_TRUE(out == text);
        }
    }
}

// A stored copy is fed whole: one of 4 GiB or more must not be cut to its length modulo 2^32. The
// mapping is reserved, not filled: only the page holding the coded stream is ever touched.
TEST(StreamDecoder, AnInputPast4GiBIsNotCutToItsLow32Bits) {
    const std::string text = varied_text();
    const std::string coded = deflate_with(text, 16 + MAX_WBITS);
    // len is 2^32 plus half the coded size, so its low 32 bits equal coded.size() / 2: a cut
    // length would feed only half the stream and complete() would fail.
    const size_t len = (size_t(1) << 32) + coded.size() / 2;
    void *map = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // Skips the test when the system cannot reserve that much address space.
    if (map == MAP_FAILED) GTEST_SKIP() << "no room to reserve " << len << " bytes";
    // Only the start of the mapping holds the coded stream; the rest stays zero.
    memcpy(map, coded.data(), coded.size());
    auto dec = StreamDecoder::make("gzip");
    ASSERT_TRUE(dec);
    std::string out;
    EXPECT_TRUE(dec->feed(static_cast<const char *>(map), len, [&out](const char *p, size_t n) {
        out.append(p, n);
        return true;
    }));
    EXPECT_TRUE(dec->complete());
    EXPECT_TRUE(out == text);
    munmap(map, len);
}

}  // namespace

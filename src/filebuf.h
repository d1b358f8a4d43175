#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

constexpr uint64_t FILEBUF_STEP = 65536;  // storage grows in these steps; shrinks only past this much slack
constexpr size_t ADDF_MAX = 8191;         // characters one Addf call appends at most

// Outcomes of Filebuf::Inflate. On every value but FILEBUF_DECODED the bytes are unchanged.
constexpr int FILEBUF_DECODED = 1;         // the bytes now hold the decoded body
constexpr int FILEBUF_UNKNOWN_CODING = 0;  // a content coding this buffer does not decode
constexpr int FILEBUF_CORRUPT = -1;        // not a valid stream of the coding (or a bad trailer)
constexpr int FILEBUF_TRUNCATED = -2;      // valid so far, but the stream stops before its end
constexpr int FILEBUF_OVER_LIMIT = -3;     // a whole, valid stream that decodes to more than the limit

// Lines of a buffer (to_stack).
using STACK_T = std::vector<std::string>;

struct CONNECTION_T;

// Growable byte buffer for bodies, pages, headers and string building. No lock: one thread owns it
// at a time. The bytes carry no terminator; append a byte 0 when a C string is needed. Appending
// may move the data, so take pointers and views only after the last append.
class Filebuf {
public:
    Filebuf() = default;
    ~Filebuf();
    Filebuf(const Filebuf &) = delete;
    Filebuf &operator=(const Filebuf &) = delete;

    // Content type of a page, set by the template service; nothing here reads it.
    std::string mime_type;

    [[nodiscard]] char *data_get() { return data; }
    [[nodiscard]] const char *data_get() const { return data; }
    [[nodiscard]] uint64_t size_get() const { return size; }
    [[nodiscard]] uint64_t capacity_get() const { return capacity; }
    [[nodiscard]] std::string_view view_get() const { return {data, size_t(size)}; }

    // Sets the size to n. Storage is reallocated (to n rounded up to FILEBUF_STEP, contents kept,
    // new bytes undefined) when it is too small or has more than FILEBUF_STEP to spare; n = 0
    // releases storage above FILEBUF_STEP. A failed allocation is a fatal assertion.
    void Resize(uint64_t n);
    // Appends len bytes (src may point into this buffer).
    void Add(const char *src, uint64_t len);
    void Add(std::string_view s) { Add(s.data(), s.size()); }
    // Appends printf-style text, at most ADDF_MAX characters; longer text is cut, so pieces that
    // may be longer (URLs, bodies) go through Add.
    void Addf(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    // Replaces the bytes [start, end) by text. start <= end <= size is asserted.
    void Replace(uint64_t start, uint64_t end, std::string_view text);
    // Removes the first n bytes and returns the new size; n > size is a fatal assertion.
    uint64_t Trim(uint64_t n);
    // Reallocates the storage to exactly the size (releases it when empty).
    void Shorten();
    // A new buffer holding a copy of the bytes (capacity = size, no MIME type).
    [[nodiscard]] std::unique_ptr<Filebuf> Dup() const;
    // Drops this buffer's bytes and takes other's bytes, leaving other empty; null just empties.
    void Swap(Filebuf *other);

    // Appends a whole file. Returns the bytes appended, or -1 when it cannot be opened or a read
    // fails (the bytes read before the error stay appended). Blocks on the file system.
    [[nodiscard]] int64_t Read(const char *path);
    // Writes every byte to fd, retrying short writes and EINTR. Returns the size, or -1 on error.
    [[nodiscard]] int64_t Save(int fd) const;
    // Creates or truncates the file (mode 0644) and writes every byte. Returns the size, or -1.
    [[nodiscard]] int64_t Save(const char *path) const;

    // The bytes cut at every LF (a CR before it stays); a final LF adds no empty line. A buffer
    // that never held storage gives no lines; an empty one with storage gives one empty line.
    [[nodiscard]] STACK_T to_stack() const;

    // Replaces the bytes by their raw deflate (gzip = 0) or gzip (gzip = 1) coding.
    // Returns 1, or 0 with the bytes unchanged (a zlib failure is logged).
    [[nodiscard]] int Compress(int gzip);
    // Replaces the bytes by their decoding from gzip (gzip = 1, header and trailer checked) or
    // deflate (gzip = 0, zlib-wrapped or raw). Output beyond out_limit bytes is refused.
    // Returns 1, or 0 with the bytes unchanged (failures are logged).
    [[nodiscard]] int Uncompress(int gzip, uint64_t out_limit);
    // Uncompress telling why it failed: FILEBUF_DECODED, FILEBUF_CORRUPT, FILEBUF_TRUNCATED or
    // FILEBUF_OVER_LIMIT. A stream over the limit is still decoded to its end (into no memory), so
    // a corrupt or truncated one is never reported as over the limit.
    [[nodiscard]] int Inflate(int gzip, uint64_t out_limit);

    // Codes a response body for the client: not when the proxy itself asked the server for a
    // coding (encoding_requested) or compressout is not 1; gzip when accept_encoding lists a
    // coding containing "gzip" with a non-zero quality, else deflate likewise. On 1 the bytes are
    // coded and content_encoding holds the coding's name; on 0 nothing changed.
    [[nodiscard]] int Encode(std::string_view accept_encoding, int compressout, bool encoding_requested,
                             std::string &content_encoding);
    // Decodes a buffered response body by its content coding ("gzip" or "deflate" found in any
    // case). Returns 1 decoded, 0 unchanged (unknown coding, corrupt data or over out_limit).
    [[nodiscard]] int Decode(std::string_view content_encoding, uint64_t out_limit);
    // Decode telling why the bytes stayed unchanged: FILEBUF_DECODED, FILEBUF_UNKNOWN_CODING,
    // FILEBUF_CORRUPT, FILEBUF_TRUNCATED or FILEBUF_OVER_LIMIT. Logs as Decode does.
    [[nodiscard]] int Inflate(std::string_view content_encoding, uint64_t out_limit);
    // The same for the current exchange of a connection: the request's Accept-Encoding, the
    // general rule's compressout and CONN_ENCODING_REQUESTED decide; on 1 the response's
    // content_encoding names the coding. Decode reads the response's content_encoding.
    // These two sit in this low module because the buffer's other callers reach for them here;
    // they are the only part of it that reads the connection record and the general section,
    // which is why filebuf.cpp includes network.h and general.h.
    [[nodiscard]] int Encode(CONNECTION_T *conn);
    [[nodiscard]] int Decode(CONNECTION_T *conn, uint64_t out_limit);

private:
    char *data = nullptr;  // malloc'd; null while nothing was ever stored
    uint64_t size = 0;
    uint64_t capacity = 0;

    // Takes over other's storage after freeing this one's.
    void take(Filebuf &other);
};

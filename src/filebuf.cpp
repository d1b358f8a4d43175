#include "filebuf.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <fcntl.h>
#include <unistd.h>

#include <zlib.h>

#include "failsafe.h"
#include "general.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "network.h"
#include "misc.h"

namespace {

constexpr size_t ZBLOCK = 8192;           // output block of the coders
constexpr uInt ZCHUNK_MAX = 1u << 30;     // zlib counts input in 32 bits: feed it in slices
constexpr int GZIP_HEADER_BYTES = 10;
constexpr int GZIP_TRAILER_BYTES = 8;
constexpr unsigned char GZIP_HEADER[GZIP_HEADER_BYTES] = {0x1f, 0x8b, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0x03};

// A zlib stream that is ended with its owner; ending one that never initialised is harmless.
struct ZStream {
    explicit ZStream(bool is_deflate) : is_deflate(is_deflate) {}
    ~ZStream() { is_deflate ? deflateEnd(&zs) : inflateEnd(&zs); }
    ZStream(const ZStream &) = delete;
    ZStream &operator=(const ZStream &) = delete;
    z_stream *operator->() { return &zs; }
    z_stream *get() { return &zs; }

    // Before each coder call: once zlib has used up its input slice, hands it the next of the
    // `left` bytes at `in`; points its output at the whole of `block`.
    void step(const Bytef *&in, uint64_t &left, unsigned char (&block)[ZBLOCK]) {
        if (zs.avail_in == 0 && left) {
            const uInt n = uInt(std::min<uint64_t>(left, ZCHUNK_MAX));
            zs.next_in = const_cast<Bytef *>(in);
            zs.avail_in = n;
            in += n;
            left -= n;
        }
        zs.next_out = block;
        zs.avail_out = ZBLOCK;
    }

    z_stream zs{};
    bool is_deflate;
};

void zlib_log_error(int rc) {
    switch (rc) {
    case Z_NEED_DICT: putlog(LOG_ERROR, "zlib: dictionary error"); break;
    case Z_BUF_ERROR: putlog(LOG_ERROR, "zlib: buffer error"); break;
    case Z_MEM_ERROR: putlog(LOG_ERROR, "zlib: memory error"); break;
    case Z_DATA_ERROR: putlog(LOG_ERROR, "zlib: data error"); break;
    case Z_STREAM_ERROR: putlog(LOG_ERROR, "zlib: stream error"); break;
    default: putlog(LOG_ERROR, "zlib: unknown error %d", rc); break;
    }
}


// Quality of one Accept-Encoding element's parameters: 1 acceptable, 0 refused by q=0 or by a
// quality that does not parse (sending a coding the client may not read is the worse mistake).
bool quality_accepts(std::string_view params) {
    while (!params.empty()) {
        const size_t semi = params.find(';');
        std::string_view p = trim_blanks(params.substr(0, semi));
        params = semi == params.npos ? std::string_view() : params.substr(semi + 1);
        if (p.size() < 2 || ascii_lower(p[0]) != 'q' || p[1] != '=') continue;
        std::string_view v = trim_blanks(p.substr(2));
        if (v.empty() || (v[0] != '0' && v[0] != '1')) return false;
        const char lead = v[0];
        v.remove_prefix(1);
        if (!v.empty()) {
            if (v[0] != '.' || v.size() > 4) return false;
            v.remove_prefix(1);
        }
        bool all_zero = true;
        for (char c : v) {
            if (c < '0' || c > '9') return false;
            if (c != '0') all_zero = false;
        }
        if (lead == '1') return all_zero;
        return !all_zero;
    }
    return true;
}

// True when some element of the Accept-Encoding value names a coding containing `coding` (any
// case) with a quality above zero.
bool accepts_coding(std::string_view accept, std::string_view coding) {
    while (!accept.empty()) {
        const size_t comma = accept.find(',');
        std::string_view element = accept.substr(0, comma);
        accept = comma == accept.npos ? std::string_view() : accept.substr(comma + 1);
        const size_t semi = element.find(';');
        std::string_view name = trim_blanks(element.substr(0, semi));
        std::string_view params = semi == element.npos ? std::string_view() : element.substr(semi + 1);
        if (string_contains_nocase(name, coding) && quality_accepts(params)) return true;
    }
    return false;
}

// The deflate stream of a zlib wrapper starts with CMF/FLG: method 8, window at most 32 KiB and
// a header check that makes the pair a multiple of 31.
bool has_zlib_header(const unsigned char *p, uint64_t n) {
    return n >= 2 && (p[0] & 0x0f) == 8 && (p[0] >> 4) <= 7 && ((p[0] << 8) | p[1]) % 31 == 0;
}

// Opens through the fail-safe wrapper, which logs only a full file table it could not relieve.
int open_logged(const char *path, int flags, unsigned mode, const char *function) {
    const int fd = s_open(path, flags, mode);
    if (fd < 0 && errno != ENFILE && errno != EMFILE) {
        const int err = errno;
        putlog(LOG_ERROR, "[system: open:%d:%s], in %s, failed to open file %s", err, strerror(err), function, path);
    }
    return fd;
}

bool pointer_inside(const char *p, const char *base, uint64_t n) {
    return base && std::greater_equal<const char *>()(p, base) && std::less<const char *>()(p, base + n);
}

}  // namespace

Filebuf::~Filebuf() { free(data); }

void Filebuf::Resize(uint64_t n) {
    if (n == 0) {
        if (capacity > FILEBUF_STEP) {
            free(data);
            data = nullptr;
            capacity = 0;
        }
        size = 0;
        return;
    }
    if (!data || capacity < n || capacity - n > FILEBUF_STEP) {
        FW_ASSERT(n <= SIZE_MAX - (FILEBUF_STEP - 1));
        const uint64_t cap = (n + FILEBUF_STEP - 1) & ~(FILEBUF_STEP - 1);
        auto *p = static_cast<char *>(xrealloc(data, cap));
        FW_ASSERT_ALLOC(p, cap);
        data = p;
        capacity = cap;
    }
    size = n;
}

void Filebuf::Add(const char *src, uint64_t len) {
    if (len == 0) return;
    FW_ASSERT(len <= UINT64_MAX - size);
    const bool inside = pointer_inside(src, data, size);
    const uint64_t offset = inside ? uint64_t(src - data) : 0;
    const uint64_t old = size;
    Resize(old + len);
    memcpy(data + old, inside ? data + offset : src, len);
}

void Filebuf::Addf(const char *fmt, ...) {
    char block[ADDF_MAX + 1];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(block, sizeof block, fmt, ap);
    va_end(ap);
    if (n > 0) Add(block, std::min<uint64_t>(uint64_t(n), ADDF_MAX));
}

void Filebuf::Replace(uint64_t start, uint64_t end, std::string_view text) {
    FW_ASSERT(start <= end && end <= size);
    if (!text.empty() && pointer_inside(text.data(), data, size)) {
        const std::string copy(text);
        Replace(start, end, copy);
        return;
    }
    const uint64_t old = size, len = text.size(), cut = end - start;
    if (len > cut) {
        FW_ASSERT(len - cut <= UINT64_MAX - old);
        Resize(old + (len - cut));
        if (old > end) memmove(data + start + len, data + end, old - end);
    } else if (len < cut) {
        if (old > end) memmove(data + start + len, data + end, old - end);
        Resize(old - (cut - len));
    }
    if (len) memcpy(data + start, text.data(), len);
}

uint64_t Filebuf::Trim(uint64_t n) {
    FW_ASSERT(n <= size);
    if (n && n < size) memmove(data, data + n, size - n);
    Resize(size - n);
    return size;
}

void Filebuf::Shorten() {
    if (capacity <= size) return;
    if (size == 0) {
        free(data);
        data = nullptr;
        capacity = 0;
        return;
    }
    auto *p = static_cast<char *>(xrealloc(data, size));
    FW_ASSERT_ALLOC(p, size);
    data = p;
    capacity = size;
}

std::unique_ptr<Filebuf> Filebuf::Dup() const {
    auto copy = std::make_unique<Filebuf>();
    if (size == 0) return copy;
    // Not xmalloc: the copy is overwritten at once, so zero-filling it would be wasted work.
    auto *p = static_cast<char *>(xrealloc(nullptr, size));
    FW_ASSERT_ALLOC(p, size);
    memcpy(p, data, size);
    copy->data = p;
    copy->size = copy->capacity = size;
    return copy;
}

void Filebuf::take(Filebuf &other) {
    if (&other == this) return;
    free(data);
    data = other.data;
    size = other.size;
    capacity = other.capacity;
    other.data = nullptr;
    other.size = other.capacity = 0;
}

void Filebuf::Swap(Filebuf *other) {
    if (other) {
        take(*other);
        return;
    }
    free(data);
    data = nullptr;
    size = capacity = 0;
}

int64_t Filebuf::Read(const char *path) {
    const FileDescriptor fd(open_logged(path, O_RDONLY | O_CLOEXEC, 0, __func__));
    if (fd.get() < 0) return -1;
    const uint64_t old = size;
    const uint64_t block = block_size_get();
    for (;;) {
        const uint64_t at = size;
        Resize(at + block);
        const ssize_t n = read(fd.get(), data + at, block);
        Resize(n > 0 ? at + uint64_t(n) : at);
        if (n > 0) continue;
        if (n == 0) break;
        if (errno == EINTR) continue;
        // A file read in part must not pass for the whole file.
        const int err = errno;
        Resize(old);
        putlog(LOG_ERROR, "[system: read:%d:%s], in %s, failed to read file %s", err, strerror(err), __func__, path);
        return -1;
    }
    return int64_t(size - old);
}

int64_t Filebuf::Save(int fd) const {
    uint64_t done = 0;
    while (done < size) {
        const size_t want = size_t(std::min<uint64_t>(size - done, SSIZE_MAX));
        const ssize_t n = write(fd, data + done, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) return -1;  // nothing accepted: retrying could spin forever
        done += uint64_t(n);
    }
    return int64_t(done);
}

int64_t Filebuf::Save(const char *path) const {
    FileDescriptor fd(open_logged(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644, __func__));
    if (fd.get() < 0) return -1;
    int64_t rc = Save(fd.get());
    int err = errno;
    if (fd.close_now() != 0 && rc >= 0) {
        err = errno;
        rc = -1;
    }
    if (rc < 0)
        putlog(LOG_ERROR, "[system: write:%d:%s], in %s, failed to write file %s", err, strerror(err), __func__, path);
    return rc;
}

STACK_T Filebuf::to_stack() const {
    STACK_T lines;
    if (!data) return lines;
    std::string_view rest(data, size_t(size));
    if (rest.empty()) {
        lines.emplace_back();
        return lines;
    }
    while (!rest.empty()) {
        const size_t lf = rest.find('\n');
        if (lf == rest.npos) {
            lines.emplace_back(rest);
            break;
        }
        lines.emplace_back(rest.substr(0, lf));
        rest.remove_prefix(lf + 1);
    }
    return lines;
}

int Filebuf::Compress(int gzip) {
    ZStream zs(true);
    if (deflateInit2(zs.get(), 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return 0;
    Filebuf out;
    if (gzip) out.Add(reinterpret_cast<const char *>(GZIP_HEADER), GZIP_HEADER_BYTES);

    const auto *in = reinterpret_cast<const Bytef *>(data);
    uint64_t left = size;
    unsigned char block[ZBLOCK];
    int rc = Z_OK;
    bool stalled = false;
    do {
        zs.step(in, left, block);
        const int flush = (left == 0 && zs->avail_in == 0) ? Z_FINISH : Z_NO_FLUSH;
        rc = deflate(zs.get(), flush);
        const size_t produced = ZBLOCK - zs->avail_out;
        if (rc == Z_BUF_ERROR && produced == 0 && !stalled) {
            stalled = true;  // one call without progress is allowed, a second means a stuck stream
            rc = Z_OK;
        } else if (produced) {
            stalled = false;
        }
        if (rc != Z_OK && rc != Z_STREAM_END) {
            zlib_log_error(rc);
            return 0;
        }
        out.Add(reinterpret_cast<const char *>(block), produced);
    } while (rc != Z_STREAM_END);

    if (gzip) {
        uLong crc = crc32(0L, Z_NULL, 0);
        crc = crc32_z(crc, reinterpret_cast<const Bytef *>(data), size_t(size));
        const uint32_t isize = uint32_t(size);  // the format keeps the length modulo 2^32
        unsigned char trailer[GZIP_TRAILER_BYTES];
        for (int i = 0; i < 4; i++) {
            trailer[i] = static_cast<unsigned char>(crc >> (8 * i));
            trailer[4 + i] = static_cast<unsigned char>(isize >> (8 * i));
        }
        out.Add(reinterpret_cast<const char *>(trailer), GZIP_TRAILER_BYTES);
    }
    take(out);
    return 1;
}

int Filebuf::Uncompress(int gzip, uint64_t out_limit) {
    return Inflate(gzip, out_limit) == FILEBUF_DECODED ? 1 : 0;
}

int Filebuf::Inflate(int gzip, uint64_t out_limit) {
    // Too short for a gzip header and trailer: the stream stops before it could end.
    if (gzip && size <= GZIP_HEADER_BYTES + GZIP_TRAILER_BYTES - 1) return FILEBUF_TRUNCATED;
    const auto *in = reinterpret_cast<const Bytef *>(data);
    // gzip: zlib parses the header (optional fields too) and checks the CRC and length trailer.
    // deflate: servers send either the zlib-wrapped form or a raw stream.
    const int window_bits = gzip ? 16 + 15 : (has_zlib_header(in, size) ? 15 : -15);
    ZStream zs(false);
    if (inflateInit2(zs.get(), window_bits) != Z_OK) return FILEBUF_CORRUPT;

    Filebuf out;
    uint64_t left = size;
    unsigned char block[ZBLOCK];
    int rc = Z_OK;
    // Past the limit the output is dropped but the stream is still read to its end: only a stream
    // known to be whole may be called over the limit, as its caller then decodes it again while
    // sending it, when a failure could no longer be reported.
    bool over = false;
    do {
        zs.step(in, left, block);
        const uInt avail_before = zs->avail_in;
        rc = inflate(zs.get(), Z_NO_FLUSH);
        const size_t produced = ZBLOCK - zs->avail_out;
        if (rc == Z_BUF_ERROR && produced == 0 && zs->avail_in == 0 && left == 0) {
            // The input ended before the stream's end marker.
            zlib_log_error(0);
            return FILEBUF_TRUNCATED;
        }
        if (rc == Z_BUF_ERROR && (produced || zs->avail_in != avail_before)) rc = Z_OK;
        if (rc != Z_OK && rc != Z_STREAM_END) {
            zlib_log_error(rc);
            return FILEBUF_CORRUPT;
        }
        if (!over && produced > out_limit - out.size) {
            putlog(LOG_WARNING, "zlib: decoded data exceeds the limit of %" PRIu64 " bytes", out_limit);
            over = true;
            out.Resize(0);
        }
        if (!over) out.Add(reinterpret_cast<const char *>(block), produced);
    } while (rc != Z_STREAM_END);
    if (over) return FILEBUF_OVER_LIMIT;
    take(out);
    return FILEBUF_DECODED;
}

int Filebuf::Encode(std::string_view accept_encoding, int compressout, bool encoding_requested,
                    std::string &content_encoding) {
    if (encoding_requested || accept_encoding.empty() || compressout != 1) return 0;
    // In order of preference; the first the client accepts is the one tried.
    constexpr struct {
        const char *name;
        int gzip;
    } CODINGS[] = {{"gzip", 1}, {"deflate", 0}};
    for (const auto &c : CODINGS) {
        if (!accepts_coding(accept_encoding, c.name)) continue;
        if (!Compress(c.gzip)) {
            putlog(LOG_ERROR, "failed to %s encoded file", c.name);
            return 0;
        }
        putlog(LOG_DEBUG, "%s encoded file", c.name);
        content_encoding = c.name;
        return 1;
    }
    return 0;
}

int Filebuf::Decode(std::string_view content_encoding, uint64_t out_limit) {
    return Inflate(content_encoding, out_limit) == FILEBUF_DECODED ? 1 : 0;
}

int Filebuf::Inflate(std::string_view content_encoding, uint64_t out_limit) {
    if (string_contains_nocase(content_encoding, "gzip")) {
        const int rc = Inflate(1, out_limit);
        if (rc != FILEBUF_DECODED) {
            putlog(LOG_ERROR, "failed to decompress gzip encoded content");
            return rc;
        }
        putlog(LOG_DEBUG, "decompressed gzip encoded file");
        return rc;
    }
    if (string_contains_nocase(content_encoding, "deflate")) {
        const int rc = Inflate(0, out_limit);
        if (rc != FILEBUF_DECODED) {
            putlog(LOG_ERROR, "failed to decompress deflate encoded content");
            return rc;
        }
        putlog(LOG_DEBUG, "decompressed deflate encoded file");
        return rc;
    }
    putlog(LOG_WARNING, "unhandled content encoding: %s", std::string(content_encoding).c_str());
    return FILEBUF_UNKNOWN_CODING;
}

int Filebuf::Encode(CONNECTION_T *conn) {
    if (!conn->request || !conn->response || !general_section) return 0;
    return Encode(conn->request->accept_encoding, general_section->compressout_get(conn),
                  (conn->flags & CONN_ENCODING_REQUESTED) != 0, conn->response->content_encoding);
}

int Filebuf::Decode(CONNECTION_T *conn, uint64_t out_limit) {
    if (!conn->response || conn->response->content_encoding.empty()) return 0;
    return Decode(conn->response->content_encoding, out_limit);
}

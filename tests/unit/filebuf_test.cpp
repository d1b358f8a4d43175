/*
 * Unit tests for Filebuf, a growable byte buffer, mostly driven by tables of cases. They check
 * capacity rounding in 65536-byte steps, appends that read from the buffer's own storage, bounded
 * formatting, replacing and trimming in place, moving storage through Dup and Swap, splitting into
 * lines, file and descriptor I/O, and the gzip and deflate codings. The system gzip tool gives an
 * outside check on the codings. Helpers give each file test a fresh temporary directory that is
 * removed afterwards, and a repeatable text-like body. Failed decodes are expected to leave the
 * coded bytes in place, and their log lines are read through LogCapture.
 */
#include "filebuf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zlib.h>

#include "log_capture.h"
#include "main.h"

namespace {

// Holds a fresh directory made by mkdtemp under the system temp directory; the destructor deletes
// it with everything inside, so each test's files vanish when the test ends.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "filebuf_test.XXXXXX").string();
        // mkdtemp rewrites the trailing XXXXXX of tmpl in place and returns that same buffer,
        // which is then copied into path.
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    // Joins by plain concatenation and does not check the name for separators, which the
    // "no/such/dir" case relies on.
    std::string file(const char *name) const { return path + "/" + name; }
    std::string path;
};

// Reads the whole file in binary mode; istreambuf_iterator keeps the whitespace and NUL bytes that
// formatted input would skip, and a missing file gives an empty string.
std::string file_contents(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file's contents with exactly these bytes, creating the file if needed.
void write_file(const std::string &path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

// Text-like data that compresses but not trivially.
std::string sample_body(size_t n) {
    // The fixed seed makes every call with the same n return the same bytes, so a failure repeats
    // from run to run.
    std::mt19937 rng(7);
    static const char *words[] = {"proxy ", "cache ", "filter ", "header\r\n", "<b>", "\x01\xff", "gzip ", "\0"};
    std::string s;
    while (s.size() < n) s += words[rng() % 8];
    // Appending whole words can overshoot n, so resize cuts the result to exactly n bytes.
    s.resize(n);
    return s;
}

// Returns the command's exit status, or -1 when the shell did not exit normally, for example when
// a signal killed it.
int run(const std::string &cmd) {
    const int rc = system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

}  // namespace

TEST(FilebufCapacity, Table) {
    struct Case {
        const char *what;
        uint64_t grow_to;  // first Resize, establishing a capacity
        uint64_t resize_to;
        uint64_t want_capacity;
        bool want_data;
    };
    // Worked: 65537 bytes need two 65536-byte steps, so capacity is 131072. Shrinking 262144 to
    // 100 leaves more than a step spare and drops to 65536, while 131072 to 65536 leaves exactly
    // one step spare and keeps 131072. Emptying releases storage only above one step.
    constexpr Case CASES[] = {
        {"one byte into an empty buffer", 0, 1, 65536, true},
        {"exactly one step", 0, 65536, 65536, true},
        {"one past a step", 0, 65537, 131072, true},
        {"shrink with more than a step to spare", 262144, 100, 65536, true},
        {"shrink with exactly a step to spare keeps storage", 131072, 65536, 131072, true},
        {"empty a large buffer releases storage", 131072, 0, 0, false},
        {"empty a one-step buffer keeps storage", 65536, 0, 65536, true},
        {"grow within capacity", 100, 60000, 65536, true},
    };
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.what);
        Filebuf b;
        // A grow_to of zero skips the first Resize, so those cases start from a buffer with no
        // storage at all.
        if (c.grow_to) b.Resize(c.grow_to);
        b.Resize(c.resize_to);
        EXPECT_EQ(b.size_get(), c.resize_to);
        EXPECT_EQ(b.capacity_get(), c.want_capacity);
        // want_data tells whether storage exists; only a buffer whose storage was released has a
        // null data pointer.
        EXPECT_EQ(b.data_get() != nullptr, c.want_data);
    }
}

TEST(FilebufAdd, KeepsBytesAcrossGrowthAndSelfAppend) {
    Filebuf b;
    std::string want;
    // 5000 small appends cross capacity steps several times, checking that the bytes survive each
    // move of the storage.
    for (int i = 0; i < 5000; i++) {
        const std::string piece = std::to_string(i) + ",";
        b.Add(piece);
        want += piece;
    }
    // The explicit length keeps the embedded NUL, where a C-string append would stop.
    b.Add(std::string_view("\0x", 2));
    want += std::string("\0x", 2);
    EXPECT_EQ(b.view_get(), want);

    // Appending the buffer's own bytes must survive the move of its storage.
    const std::string fill(65536 - want.size(), 'z');  // growth leaves new bytes unset: write them
    b.Add(fill);
    want += fill;
    // Worked: want is 65536 bytes after the fill, which fills the capacity exactly. Appending
    // those same 65536 bytes forces growth to 131072 while the source pointer still points into
    // the old storage.
    b.Add(b.data_get(), b.size_get());
    EXPECT_EQ(b.view_get(), want + want);
    EXPECT_EQ(b.capacity_get(), 131072u);
}

TEST(FilebufAddf, FormatsAndCutsAt8191Bytes) {
    Filebuf b;
    b.Addf("%s=%d;", "n", 42);
    EXPECT_EQ(b.view_get(), "n=42;");

    Filebuf big;
    const std::string text(10000, 'x');
    big.Addf("%s", text.c_str());
    // 10000 bytes of input are cut to ADDF_MAX; the next lines show this means the first 8191
    // bytes, with no terminating NUL stored in the buffer.
    EXPECT_EQ(big.size_get(), ADDF_MAX);
    EXPECT_EQ(big.view_get().find('\0'), std::string_view::npos);
    EXPECT_EQ(big.view_get(), text.substr(0, 8191));

    Filebuf exact;
    // An 8191-byte result fits exactly and is kept whole.
    exact.Addf("%s", text.substr(0, 8191).c_str());
    EXPECT_EQ(exact.size_get(), 8191u);
}

TEST(FilebufReplace, Table) {
    struct Case {
        std::string_view before;
        uint64_t start, end;
        std::string_view text;
        std::string_view after;
    };
    constexpr Case CASES[] = {
        {"hello world", 6, 11, "there", "hello there"},            // same length
        {"hello world", 0, 5, "goodbye", "goodbye world"},         // grows, tail moves right
        {"hello world", 0, 6, "", "world"},                        // deletes
        {"hello world", 5, 11, "!", "hello!"},                     // shrinks at the end
        {"hello world", 11, 11, "!!", "hello world!!"},            // inserts at the end
        {"hello world", 0, 0, ">", ">hello world"},                // inserts at the start
        {"hello world", 0, 11, "", ""},                            // empties
        {"", 0, 0, "new", "new"},                                  // into an empty buffer
        {"a<b>c", 1, 4, "&lt;b&gt;", "a&lt;b&gt;c"},               // markup escape
    };
    // Each case fills a fresh buffer and replaces the half-open range [start, end) with text, so a
    // start equal to the end inserts.
    for (const auto &c : CASES) {
        SCOPED_TRACE(std::string(c.before) + " -> " + std::string(c.after));
        Filebuf b;
        b.Add(c.before);
        b.Replace(c.start, c.end, c.text);
        EXPECT_EQ(b.view_get(), c.after);
    }
}

TEST(FilebufReplace, TextFromItsOwnBytesAndAcrossGrowth) {
    Filebuf b;
    b.Add("abcdef");
    // Worked: bytes 2 to 4 are "cde", and replacing "a" with them gives "cde" + "bcdef" =
    // "cdebcdef". The view points into the buffer being changed, and the expected result shows the
    // text is taken before any byte moves.
    b.Replace(0, 1, b.view_get().substr(2, 3));  // "cde" taken from the buffer itself
    EXPECT_EQ(b.view_get(), "cdebcdef");

    // A replacement that pushes the buffer past a capacity step keeps the moved tail intact.
    Filebuf big;
    const std::string body = sample_body(65530);
    big.Add(body);
    const std::string text(100, 'R');
    // Worked: 65530 bytes, minus 10 replaced, plus 100 new, gives 65620. That is past 65536, so
    // capacity rises to 131072 and the tail from offset 20 must move intact.
    big.Replace(10, 20, text);
    EXPECT_EQ(big.capacity_get(), 131072u);
    EXPECT_EQ(big.view_get(), body.substr(0, 10) + text + body.substr(20));
}

TEST(FilebufTrim, RemovesLeadingBytes) {
    Filebuf b;
    b.Add("0123456789");
    // Trim returns the bytes left: 10 - 0 = 10, then 10 - 4 = 6, then 6 - 6 = 0.
    EXPECT_EQ(b.Trim(0), 10u);
    EXPECT_EQ(b.Trim(4), 6u);
    EXPECT_EQ(b.view_get(), "456789");
    EXPECT_EQ(b.Trim(6), 0u);
    EXPECT_EQ(b.size_get(), 0u);
}

TEST(FilebufDeathTest, BoundsAreInvariants) {
    // The threadsafe style re-runs the test binary for each death statement instead of only
    // forking the current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Trimming more bytes than the buffer holds (4 of 3) must end the process with exit code 1;
    // the empty pattern accepts any message.
    EXPECT_EXIT(
        {
            Filebuf b;
            b.Add("abc");
            (void)b.Trim(4);
        },
        testing::ExitedWithCode(1), "");
    // An end past the size (4 of 3) is also fatal.
    EXPECT_EXIT(
        {
            Filebuf b;
            b.Add("abc");
            b.Replace(2, 4, "x");
        },
        testing::ExitedWithCode(1), "");
    // A start after the end is fatal even though both offsets lie inside the buffer.
    EXPECT_EXIT(
        {
            Filebuf b;
            b.Add("abc");
            b.Replace(2, 1, "x");
        },
        testing::ExitedWithCode(1), "");
}

TEST(FilebufShortenDupSwap, OwnershipAndCapacity) {
    Filebuf b;
    b.Add("abc", 3);
    // The NUL is stored as a fourth byte so that data_get can be read as a C string below.
    b.Add("\0", 1);
    b.mime_type = "text/plain";
    // Shorten is expected to cut the capacity down to the 4 bytes in use.
    b.Shorten();
    EXPECT_EQ(b.capacity_get(), 4u);
    EXPECT_STREQ(b.data_get(), "abc");

    // Dup copies the bytes into storage of its own, sized to the content, and leaves mime_type
    // empty in the copy.
    auto copy = b.Dup();
    EXPECT_EQ(copy->size_get(), 4u);
    EXPECT_EQ(copy->capacity_get(), 4u);
    EXPECT_NE(copy->data_get(), b.data_get());
    EXPECT_EQ(copy->view_get(), b.view_get());
    EXPECT_TRUE(copy->mime_type.empty());

    Filebuf empty;
    // Duplicating a buffer that has no storage gives a copy that has none either.
    auto empty_copy = empty.Dup();
    EXPECT_EQ(empty_copy->size_get(), 0u);
    EXPECT_EQ(empty_copy->data_get(), nullptr);

    Filebuf target;
    target.Add("old");
    const char *moved = copy->data_get();
    // Swap takes copy's storage pointer itself rather than copying bytes, and leaves copy with no
    // storage, size or capacity; target's earlier "old" bytes are gone.
    target.Swap(copy.get());
    EXPECT_EQ(target.data_get(), moved);
    EXPECT_EQ(target.size_get(), 4u);
    EXPECT_EQ(copy->size_get(), 0u);
    EXPECT_EQ(copy->capacity_get(), 0u);
    EXPECT_EQ(copy->data_get(), nullptr);

    target.Swap(&target);  // taking its own bytes changes nothing
    EXPECT_STREQ(target.data_get(), "abc");
    // A null source empties target and releases its storage.
    target.Swap(nullptr);
    EXPECT_EQ(target.size_get(), 0u);
    EXPECT_EQ(target.data_get(), nullptr);
}

TEST(FilebufToStack, Table) {
    struct Case {
        std::string_view bytes;
        std::vector<std::string> lines;
    };
    // Lines split on '\n'. A final newline adds no empty line, and a '\r' before a newline stays
    // in the line.
    const Case CASES[] = {
        {"a\n\nb\n", {"a", "", "b"}},
        {"a\r\nb", {"a\r", "b"}},
        {"single", {"single"}},
        {"\n", {""}},
        {"\n\n", {"", ""}},
    };
    for (const auto &c : CASES) {
        SCOPED_TRACE(std::string(c.bytes));
        Filebuf b;
        b.Add(c.bytes);
        EXPECT_EQ(b.to_stack(), c.lines);
    }
    Filebuf never;
    // A buffer that was never written gives no lines at all.
    EXPECT_TRUE(never.to_stack().empty());
    Filebuf emptied;
    emptied.Add("x");
    // Emptying a one-step buffer keeps its storage, as the capacity table expects, and such a
    // buffer yields a single empty line rather than none.
    emptied.Resize(0);
    EXPECT_EQ(emptied.to_stack(), std::vector<std::string>{""});
}

TEST(FilebufFiles, SaveTruncatesAndReadAppends) {
    TempDir dir;
    const std::string path = dir.file("out");
    // The existing file is longer than the later "short" save, so the check below shows that Save
    // truncates rather than overwriting in place.
    write_file(path, std::string(5000, 'z'));

    const std::string body = sample_body(300000);  // several read blocks
    Filebuf b;
    b.Add(body);
    // Save returns the number of bytes written.
    EXPECT_EQ(b.Save(path.c_str()), int64_t(body.size()));
    EXPECT_EQ(file_contents(path), body);

    Filebuf small;
    small.Add("short");
    EXPECT_EQ(small.Save(path.c_str()), 5);
    EXPECT_EQ(file_contents(path), "short");

    Filebuf r;
    r.Add("head:");
    // Read appends after the buffer's current bytes and returns only the count it read, 5, not the
    // new total of 10.
    EXPECT_EQ(r.Read(path.c_str()), 5);
    EXPECT_EQ(r.view_get(), "head:short");

    EXPECT_EQ(b.Save(path.c_str()), int64_t(body.size()));
    Filebuf whole;
    // Reading into an empty buffer across several read blocks restores the 300000-byte body
    // exactly.
    EXPECT_EQ(whole.Read(path.c_str()), int64_t(body.size()));
    EXPECT_EQ(whole.view_get(), body);
}

TEST(FilebufFiles, FailuresAreReported) {
    TempDir dir;
    Filebuf b;
    b.Add("keep");
    // A file that cannot be opened gives -1.
    EXPECT_EQ(b.Read(dir.file("missing").c_str()), -1);
    // A directory opens but fails to read: a failure, and the buffer is as before.
    EXPECT_EQ(b.Read(dir.path.c_str()), -1);
    EXPECT_EQ(b.view_get(), "keep");
    // The path's parent directories do not exist, so opening for writing fails and Save gives -1.
    EXPECT_EQ(b.Save(dir.file("no/such/dir").c_str()), -1);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    // Ignoring SIGPIPE makes a write to a pipe with no reader fail with an error instead of ending
    // the process, so Save can report -1.
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(b.Save(fds[1]), -1);  // reader gone
    close(fds[1]);
}

TEST(FilebufFiles, SaveToDescriptorWritesEverything) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Filebuf b;
    b.Add("pipe bytes");
    // Ten bytes fit in the pipe's buffer, so the write finishes before anything reads.
    EXPECT_EQ(b.Save(fds[1]), 10);
    close(fds[1]);
    // The zeroed array ends the bytes read with a NUL, as EXPECT_STREQ needs.
    char got[32] = {};
    EXPECT_EQ(read(fds[0], got, sizeof got), 10);
    close(fds[0]);
    EXPECT_STREQ(got, "pipe bytes");
}

TEST(FilebufGzip, EmptyBufferHasTheExact20ByteCoding) {
    Filebuf b;
    // Compress(1) gives the gzip form. Compressing no bytes must succeed and give the fixed
    // 20-byte coding below.
    ASSERT_EQ(b.Compress(1), 1);
    const unsigned char want[20] = {0x1f, 0x8b, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0x03,
                                    0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(b.size_get(), 20u);
    EXPECT_EQ(memcmp(b.data_get(), want, 20), 0);
    // Decoding that coding gives back an empty buffer.
    EXPECT_EQ(b.Uncompress(1, 1000), 1);
    EXPECT_EQ(b.size_get(), 0u);
}

TEST(FilebufGzip, RoundTripCheckedBySystemGzip) {
    TempDir dir;
    // A 1 MiB body gives the system tools a stream of real size.
    const std::string body = sample_body(1 << 20);
    Filebuf b;
    b.Add(body);
    ASSERT_EQ(b.Compress(1), 1);
    EXPECT_LT(b.size_get(), body.size());
    const std::string gz = dir.file("body.gz");
    ASSERT_EQ(b.Save(gz.c_str()), int64_t(b.size_get()));
    // gzip -t checks the stream's integrity and gunzip -c decodes it to a file, both outside this
    // code, so the output must be standard gzip.
    EXPECT_EQ(run("gzip -t " + gz), 0);
    EXPECT_EQ(run("gunzip -c " + gz + " > " + dir.file("body")), 0);
    EXPECT_EQ(file_contents(dir.file("body")), body);

    // A limit of exactly the body size is enough to decode it.
    ASSERT_EQ(b.Uncompress(1, body.size()), 1);
    EXPECT_EQ(b.view_get(), body);
}

TEST(FilebufGzip, DecodesSystemGzipWithOptionalHeaderFields) {
    TempDir dir;
    const std::string body = sample_body(100000);
    write_file(dir.file("named.txt"), body);
    // gzip stores the file name (FNAME), which a fixed 10-byte skip would read as data.
    ASSERT_EQ(run("gzip -9 " + dir.file("named.txt")), 0);
    Filebuf b;
    // gzip -9 replaced named.txt with named.txt.gz, which is read here into an empty buffer.
    ASSERT_GT(b.Read(dir.file("named.txt.gz").c_str()), 0);
    ASSERT_EQ(b.Uncompress(1, 1 << 20), 1);
    EXPECT_EQ(b.view_get(), body);
}

TEST(FilebufDeflate, RawAndZlibWrappedForms) {
    const std::string body = sample_body(200000);
    Filebuf raw;
    raw.Add(body);
    // Compress(0) gives the deflate form, which must not begin like the gzip form.
    ASSERT_EQ(raw.Compress(0), 1);
    EXPECT_NE(static_cast<unsigned char>(raw.data_get()[0]), 0x1f);
    ASSERT_EQ(raw.Uncompress(0, body.size()), 1);
    EXPECT_EQ(raw.view_get(), body);

    // compress2 wraps deflate data in the zlib header and checksum; Uncompress(0) must accept this
    // wrapped form as well as the bare one.
    uLongf len = compressBound(body.size());
    std::vector<Bytef> wrapped(len);
    ASSERT_EQ(compress2(wrapped.data(), &len, reinterpret_cast<const Bytef *>(body.data()), body.size(), 6), Z_OK);
    Filebuf z;
    z.Add(reinterpret_cast<const char *>(wrapped.data()), len);
    ASSERT_EQ(z.Uncompress(0, body.size()), 1);
    EXPECT_EQ(z.view_get(), body);

    Filebuf empty;
    // An empty input round-trips through the deflate form even with a zero limit.
    ASSERT_EQ(empty.Compress(0), 1);
    ASSERT_EQ(empty.Uncompress(0, 0), 1);
    EXPECT_EQ(empty.size_get(), 0u);
}

TEST(FilebufUncompress, FailuresLeaveTheBytesUnchanged) {
    Filebuf good;
    good.Add(sample_body(50000));
    ASSERT_EQ(good.Compress(1), 1);
    const std::string coded(good.view_get());

    struct Case {
        const char *what;
        std::string bytes;
        int gzip;
        const char *log;  // expected line, or null for none
    };
    // Byte 20 lies past the 10-byte gzip header, inside the compressed data.
    std::string flipped = coded;
    flipped[20] ^= 0x55;
    // The gzip trailer ends with four CRC bytes and four length bytes, so size - 6 falls inside
    // the CRC.
    std::string bad_crc = coded;
    bad_crc[coded.size() - 6] ^= 0x01;
    std::string bad_magic = coded;
    bad_magic[0] = 'x';
    const Case CASES[] = {
        {"corrupt deflate data", flipped, 1, "zlib: data error"},
        {"wrong CRC in the trailer", bad_crc, 1, "zlib: data error"},
        {"not gzip at all", bad_magic, 1, "zlib: data error"},
        {"stream cut short", coded.substr(0, coded.size() / 2), 1, "zlib: unknown error 0"},
        {"17 bytes", coded.substr(0, 17), 1, nullptr},
        {"garbage as deflate", std::string("\xff\xff\xff\xff garbage"), 0, "zlib: data error"},
    };
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        Filebuf b;
        b.Add(c.bytes);
        // Every failing case returns 0 and keeps the coded bytes as they were. It either logs the
        // expected line or, for the 17-byte input, logs nothing.
        EXPECT_EQ(b.Uncompress(c.gzip, 1 << 20), 0);
        EXPECT_EQ(b.view_get(), c.bytes);
        if (c.log)
            EXPECT_TRUE(log.has(c.log));
        else
            EXPECT_EQ(log.lines(), 0u);
    }
}

TEST(FilebufUncompress, StopsABombAtTheLimit) {
    // 4 MiB of zeros compress to under 100000 bytes, a ratio far beyond the limits used below.
    const std::string zeros(4 << 20, '\0');
    Filebuf b;
    b.Add(zeros);
    ASSERT_EQ(b.Compress(1), 1);
    ASSERT_LT(b.size_get(), 100000u);
    const std::string coded(b.view_get());

    LogCapture log;
    // With a 1048576-byte limit the 4194304-byte output is refused, the coded bytes stay, and the
    // log names the limit.
    EXPECT_EQ(b.Uncompress(1, 1 << 20), 0);
    EXPECT_EQ(b.view_get(), coded);
    EXPECT_TRUE(log.has("exceeds the limit of 1048576 bytes"));

    // One byte under the true size still fails; the next line shows that the limit is inclusive.
    EXPECT_EQ(b.Uncompress(1, zeros.size() - 1), 0);
    EXPECT_EQ(b.Uncompress(1, zeros.size()), 1);  // exactly at the limit is allowed
    EXPECT_EQ(b.size_get(), zeros.size());
}

// The HTTP handler sends a body that cannot be decoded on as it came, but one that is only too large
// decoded through a streaming decoder: the outcomes must stay apart.
TEST(FilebufInflate, TellsCorruptTruncatedAndOverTheLimitApart) {
    const std::string body = sample_body(50000);
    Filebuf gz, df;
    gz.Add(body);
    df.Add(body);
    ASSERT_EQ(gz.Compress(1), 1);
    ASSERT_EQ(df.Compress(0), 1);
    const std::string coded(gz.view_get()), raw(df.view_get());
    std::string flipped = coded;
    flipped[20] ^= 0x55;
    std::string bad_crc = coded;
    bad_crc[coded.size() - 6] ^= 0x01;

    struct Case {
        const char *what;
        std::string bytes;
        const char *coding;
        uint64_t limit;
        int want;
    };
    // Over-the-limit is reported only for a stream that is otherwise whole. A cut or corrupt
    // stream reports truncated or corrupt even with a small limit, as the last cases check.
    const Case CASES[] = {
        {"whole gzip", coded, "gzip", body.size(), FILEBUF_DECODED},
        {"whole deflate", raw, "deflate", body.size(), FILEBUF_DECODED},
        {"corrupt deflate data", flipped, "gzip", body.size(), FILEBUF_CORRUPT},
        {"wrong CRC", bad_crc, "gzip", body.size(), FILEBUF_CORRUPT},
        {"gzip bytes as deflate", coded, "deflate", body.size(), FILEBUF_CORRUPT},
        {"cut in the data", coded.substr(0, coded.size() / 2), "gzip", body.size(), FILEBUF_TRUNCATED},
        {"cut in the trailer", coded.substr(0, coded.size() - 3), "gzip", body.size(), FILEBUF_TRUNCATED},
        {"header only", coded.substr(0, 10), "gzip", body.size(), FILEBUF_TRUNCATED},
        {"deflate cut", raw.substr(0, raw.size() / 2), "deflate", body.size(), FILEBUF_TRUNCATED},
        {"one byte over the limit", coded, "gzip", body.size() - 1, FILEBUF_OVER_LIMIT},
        {"deflate over the limit", raw, "deflate", 1000, FILEBUF_OVER_LIMIT},
        // Past the limit the stream is still checked to its end.
        {"cut after the limit", coded.substr(0, coded.size() - 3), "gzip", 1000, FILEBUF_TRUNCATED},
        {"wrong CRC after the limit", bad_crc, "gzip", 1000, FILEBUF_CORRUPT},
        {"unknown coding", coded, "br", body.size(), FILEBUF_UNKNOWN_CODING},
    };
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        Filebuf b;
        b.Add(c.bytes);
        EXPECT_EQ(b.Inflate(c.coding, c.limit), c.want);
        // Only a decoded result replaces the bytes; every other outcome leaves the input in place.
        EXPECT_EQ(b.view_get(), c.want == FILEBUF_DECODED ? std::string_view(body) : std::string_view(c.bytes));
        // Decode and Uncompress keep their plain answer.
        Filebuf again;
        again.Add(c.bytes);
        // Decode maps FILEBUF_DECODED to 1 and each of the other outcomes to 0.
        EXPECT_EQ(again.Decode(c.coding, c.limit), c.want == FILEBUF_DECODED ? 1 : 0);
    }
}

TEST(FilebufEncode, AcceptEncodingTable) {
    struct Case {
        std::string_view accept;
        int compressout;
        bool requested;
        const char *want;  // chosen coding, or null for unchanged
    };
    // Worked: "deflate;q=0.5, gzip;Q=0.001" gives gzip, so gzip wins whenever its weight is above
    // zero. A weight of zero in any spelling, a weight above 1, or one that is not a number drops
    // that coding. Names match in any case.
    constexpr Case CASES[] = {
        {"gzip", 1, false, "gzip"},
        {"GZIP, deflate", 1, false, "gzip"},
        {"deflate", 1, false, "deflate"},
        {"x-gzip", 1, false, "gzip"},
        {"gzip;q=0", 1, false, nullptr},
        {"gzip; q=0.000, deflate", 1, false, "deflate"},
        {"gzip;q=0, deflate;q=0", 1, false, nullptr},
        {"deflate;q=0.5, gzip;Q=0.001", 1, false, "gzip"},
        {"gzip;q=1.0", 1, false, "gzip"},
        {"gzip;q=abc", 1, false, nullptr},
        {"gzip;q=1.5", 1, false, nullptr},
        {"br, identity", 1, false, nullptr},
        {"", 1, false, nullptr},
        {"gzip", 0, false, nullptr},
        {"gzip", 2, false, nullptr},
        {"gzip", 1, true, nullptr},
    };
    const std::string body = sample_body(10000);
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.accept);
        Filebuf b;
        b.Add(body);
        std::string coding = "untouched";
        // Only compressout 1 with requested false lets Encode compress, and coding is written only
        // when it does.
        const int rc = b.Encode(c.accept, c.compressout, c.requested, coding);
        if (!c.want) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(coding, "untouched");
            EXPECT_EQ(b.view_get(), body);
            continue;
        }
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(coding, c.want);
        // A chosen coding must decode back to the original body through Decode.
        EXPECT_EQ(b.Decode(coding, body.size()), 1);
        EXPECT_EQ(b.view_get(), body);
    }
}

TEST(FilebufDecode, ContentCodingTable) {
    const std::string body = sample_body(10000);
    Filebuf gz, df;
    gz.Add(body);
    df.Add(body);
    ASSERT_EQ(gz.Compress(1), 1);
    ASSERT_EQ(df.Compress(0), 1);
    struct Case {
        const char *coding;
        const Filebuf *coded;
        int want;
    };
    // Coding names match in any case and x-gzip counts as gzip; gzip bytes are refused as deflate.
    const Case CASES[] = {
        {"gzip", &gz, 1},       {"GZIP", &gz, 1},   {"x-gzip", &gz, 1},
        {"Deflate", &df, 1},    {"deflate", &gz, 0},  // gzip bytes are not a deflate stream
        {"br", &gz, 0},
    };
    for (const auto &c : CASES) {
        SCOPED_TRACE(c.coding);
        LogCapture log;
        // Each case works on a Dup, so the shared coded buffers stay unchanged for later cases.
        auto b = c.coded->Dup();
        EXPECT_EQ(b->Decode(c.coding, body.size()), c.want);
        if (c.want) {
            EXPECT_EQ(b->view_get(), body);
        } else {
            EXPECT_EQ(b->view_get(), c.coded->view_get());
        }
    }
    LogCapture log;
    auto b = gz.Dup();
    // An unknown coding and a gzip body one byte over its limit each fail with their own log line.
    EXPECT_EQ(b->Decode("br", body.size()), 0);
    EXPECT_TRUE(log.has("unhandled content encoding: br"));
    EXPECT_EQ(b->Decode("gzip", body.size() - 1), 0);
    EXPECT_TRUE(log.has("failed to decompress gzip encoded content"));
}

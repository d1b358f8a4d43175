#include "cprofiles.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "base64_codec.h"
#include "header.h"
#include "log_capture.h"
#include "network.h"
#include "test_paths.h"
#include "xml.h"

namespace {

// ---- DNS answer messages built byte by byte ----

using Bytes = std::vector<unsigned char>;

void put16(Bytes &b, unsigned v) {
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
}

void put_name(Bytes &b, std::string_view dotted) {
    while (!dotted.empty()) {
        const size_t dot = dotted.find('.');
        const std::string_view label = dotted.substr(0, dot);
        b.push_back(static_cast<unsigned char>(label.size()));
        b.insert(b.end(), label.begin(), label.end());
        dotted = dot == dotted.npos ? std::string_view() : dotted.substr(dot + 1);
    }
    b.push_back(0);
}

// Header claiming one question and `ancount` answers, then the question for "q.test" (MX, IN).
Bytes message(unsigned ancount) {
    Bytes b;
    put16(b, 0x1234);
    put16(b, 0x8180);
    put16(b, 1);
    put16(b, ancount);
    put16(b, 0);
    put16(b, 0);
    put_name(b, "q.test");
    put16(b, 15);
    put16(b, 1);
    return b;
}

// A record owned by the question name (a pointer to offset 12) with the given data.
void put_record(Bytes &b, unsigned type, const Bytes &data, int claimed_len = -1) {
    put16(b, 0xC00C);
    put16(b, type);
    put16(b, 1);
    put16(b, 0);
    put16(b, 60);
    put16(b, claimed_len < 0 ? unsigned(data.size()) : unsigned(claimed_len));
    b.insert(b.end(), data.begin(), data.end());
}

Bytes mx_data(unsigned preference, std::string_view exchange) {
    Bytes d;
    put16(d, preference);
    put_name(d, exchange);
    return d;
}

// MX data whose exchange is a one-letter label followed by a pointer to `suffix_offset`.
Bytes mx_data_compressed(unsigned preference, char letter, unsigned suffix_offset) {
    Bytes d;
    put16(d, preference);
    d.push_back(1);
    d.push_back(static_cast<unsigned char>(letter));
    put16(d, 0xC000 | suffix_offset);
    return d;
}

int parse(const Bytes &b, std::vector<MxRecord> &out, size_t room = MX_NAMES_ROOM) {
    return mx_parse(b.data(), int(b.size()), out, room);
}

TEST(MxParse, RecordsInMessageOrder) {
    Bytes b = message(3);
    put_record(b, 15, mx_data(80, "adult"));
    put_record(b, 5, Bytes{3, 'c', 'n', 'm', 0});  // a CNAME is passed over
    put_record(b, 15, mx_data(65535, "news.example"));
    std::vector<MxRecord> out;
    ASSERT_EQ(parse(b, out), 2);
    EXPECT_EQ(out[0].name, "adult");
    EXPECT_EQ(out[0].preference, 80);
    EXPECT_EQ(out[1].name, "news.example");
    EXPECT_EQ(out[1].preference, 65535);
}

TEST(MxParse, SixtyCompressedRecordsDeliverFifty) {
    Bytes b = message(60);
    const unsigned question_name = 12;
    for (int i = 0; i < 60; i++) put_record(b, 15, mx_data_compressed(unsigned(i), char('a' + i % 26), question_name));
    std::vector<MxRecord> out;
    ASSERT_EQ(parse(b, out), MX_RECORDS_MAX);
    EXPECT_EQ(out[0].name, "a.q.test");
    EXPECT_EQ(out[49].name, "x.q.test");
    EXPECT_EQ(out[49].preference, 49);
}

TEST(MxParse, EndsAtTheFirstRecordItCannotRead) {
    struct Case {
        const char *what;
        Bytes msg;
        int want;
    };
    std::vector<Case> cases;
    {
        Bytes b = message(2);
        put_record(b, 15, mx_data(10, "first"));
        put_record(b, 15, mx_data(20, "second"), 400);  // data length past the end
        cases.push_back({"data length past the end", b, 1});
    }
    {
        Bytes b = message(2);
        put_record(b, 15, mx_data(10, "first"));
        const unsigned self = unsigned(b.size()) + 12 + 2;  // the exchange name's own offset
        Bytes d;
        put16(d, 20);
        put16(d, 0xC000 | self);
        put_record(b, 15, d);
        cases.push_back({"compression loop", b, 1});
    }
    {
        Bytes b = message(2);
        put_record(b, 15, mx_data(10, "first"));
        put_record(b, 15, mx_data(20, "second"));
        b.resize(b.size() - 3);  // the second record is cut short
        cases.push_back({"truncated answer", b, 1});
    }
    {
        Bytes b = message(1);
        Bytes d = mx_data(10, "outside");
        put_record(b, 15, d, 3);  // the exchange name runs past its data
        put_record(b, 15, mx_data(20, "next"));
        cases.push_back({"exchange outside its data", b, 0});
    }
    {
        Bytes b = message(2);
        put_record(b, 15, mx_data(0, ""));  // the root: no category
        put_record(b, 15, mx_data(20, "next"));
        cases.push_back({"root exchange skipped", b, 1});
    }
    {
        Bytes b = message(1);
        b.resize(20);  // the question itself is cut
        cases.push_back({"question cut", b, 0});
    }
    cases.push_back({"shorter than a header", Bytes{0, 1, 2}, 0});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<MxRecord> out{{"stale", 1}};
        EXPECT_EQ(parse(c.msg, out), c.want);
        EXPECT_EQ(out.size(), size_t(c.want));
    }
}

TEST(MxParse, ReadsOnlyTheBytesGiven) {
    // An answer longer than the buffer the resolver filled: only the bytes given are read.
    Bytes b = message(40);
    for (int i = 0; i < 40; i++) put_record(b, 15, mx_data(unsigned(i), std::string(30, char('a' + i % 26))));
    ASSERT_GT(b.size(), size_t(MX_ANSWER_MAX));
    auto copy = std::make_unique<unsigned char[]>(MX_ANSWER_MAX);
    std::copy(b.begin(), b.begin() + MX_ANSWER_MAX, copy.get());
    std::vector<MxRecord> out;
    const int n = mx_parse(copy.get(), MX_ANSWER_MAX, out);
    EXPECT_GT(n, 0);
    EXPECT_LT(n, 40);
}

TEST(MxParse, NamesStopBeforeTheRoom) {
    Bytes b = message(3);
    put_record(b, 15, mx_data(1, "aaaa"));
    put_record(b, 15, mx_data(2, "bbbb"));
    put_record(b, 15, mx_data(3, "cccc"));
    std::vector<MxRecord> out;
    // "aaaa,bbbb" is 9 characters: a room of 10 takes two names, 9 only one.
    EXPECT_EQ(parse(b, out, 10), 2);
    EXPECT_EQ(parse(b, out, 9), 1);
}

// ---- keys, base64 ----

TEST(CpCacheKey, Table) {
    struct Case {
        const char *key;
        unsigned want;
    };
    const Case cases[] = {{"a", 1970}, {"", 0}, {"\xe9", 7643}, {"\xff\xff\xff", 8045}, {"site.test.adult.x", 1690}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(cp_cache_key(CP_CACHE_BUCKETS, c.key), c.want);
    }
}

TEST(Base64, Decode64SkipsCharactersOutsideTheAlphabet) {
    struct Case {
        const char *in;
        std::string want;
    };
    const Case cases[] = {{"c2l0ZQ==\n", "site"},   {"c2l0\r\nZQ==", "site"}, {"c2=l0Z=Q", "site"},
                          {"YWJj", "abc"},          {"", ""},                 {"!!!", ""},
                          {"YQ", "a"},              {"YWI", "ab"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        char out[64];
        EXPECT_EQ(decode64(c.in, out), int(c.want.size()));
        EXPECT_EQ(std::string(out), c.want);
    }
}

TEST(Base64, EncodeblockMatchesTheCodec) {
    const std::string text = std::string("site.test.adult.") + CPROFILES_ZONE + "\t80";
    for (size_t len = 0; len <= text.size(); len++) {
        std::string enc;
        for (size_t i = 0; i < len; i += 3) {
            unsigned char in[3] = {0, 0, 0}, out[4];
            const int n = int(std::min<size_t>(3, len - i));
            std::copy(text.begin() + long(i), text.begin() + long(i) + n, in);
            encodeblock(in, out, n);
            enc.append(reinterpret_cast<char *>(out), 4);
        }
        EXPECT_EQ(enc, to64frombits(text.substr(0, len)));
        char back[128];
        EXPECT_EQ(decode64(enc.c_str(), back), int(len));
    }
}

// ---- the section ----

class CProfiles : public ::testing::Test {
protected:
    void SetUp() override {
        previous = sectionxml;
        ASSERT_TRUE(doc.LoadFile(source_path("etc/section.xml").c_str())) << doc.ErrorDesc();
        sectionxml = &doc;
        dir = std::filesystem::temp_directory_path() /
              ("cprofiles_test_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        section = std::make_unique<CPROFILES_Section>();
        previous_section = std::exchange(cprofiles_section, section.get());
        conn.reset(connection_new());
        conn->request = header_new();
    }
    void TearDown() override {
        cprofiles_section = previous_section;
        section.reset();
        sectionxml = previous;
        std::filesystem::remove_all(dir);
    }

    void add_rule(const std::string &categories, const std::string &range, const std::string &add,
                  const std::string &profiles = "") {
        Item item(section->subsections[0]);
        auto &f = item.fields;
        f[0].int_value = 1;
        f[2].int_value = 1;
        f[3].string_list = StringList(profiles, ',');
        f[4].string_list = StringList(categories, ',');
        f[5].value_text = range;
        f[6].string_list = StringList(add, ',');
        section->subsections[0].items.push_back(item);
    }
    void enable(const std::string &hints) {
        {
            std::unique_lock guard(*section);
            section->enabled->int_value = 1;
            section->hints_directory->value_text = hints;
        }
        section->update_now();
    }
    static std::string key(const std::string &host, const std::string &category) {
        return host + "." + category + "." + CPROFILES_ZONE;
    }
    static void write(const std::filesystem::path &p, const std::string &text) {
        std::ofstream(p, std::ios::binary) << text;
    }
    static std::string read(const std::filesystem::path &p) {
        std::ifstream f(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

    TiXmlDocument doc;
    TiXmlDocument *previous = nullptr;
    std::filesystem::path dir;
    std::unique_ptr<CPROFILES_Section> section;
    CPROFILES_Section *previous_section = nullptr;
    std::unique_ptr<CONNECTION_T, void (*)(CONNECTION_T *)> conn{nullptr, connection_free};
};

TEST_F(CProfiles, ScoreCacheStoresOnceAndComparesKeysIgnoringCase) {
    EXPECT_EQ(section->update_cp_cache("site.test.adult.z", 80), 1);
    EXPECT_EQ(section->update_cp_cache("site.test.adult.z", 10), 0);
    const CP_CACHE_ENTRY *e = section->cp_cache_search("site.test.adult.z");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->score, 80);
    EXPECT_EQ(section->cp_cache_search("site.test.adult.y"), nullptr);
    // "a" and "A" hash apart; keys in one bucket compare without case: find two such keys.
    EXPECT_EQ(section->update_cp_cache("ab", 5), 1);
    const unsigned bucket = cp_cache_key(CP_CACHE_BUCKETS, "ab");
    std::string other;
    for (const char *candidate : {"aB", "Ab", "AB"})
        if (cp_cache_key(CP_CACHE_BUCKETS, candidate) == bucket) other = candidate;
    if (!other.empty()) {
        ASSERT_NE(section->cp_cache_search(other.c_str()), nullptr);
    }
}

TEST_F(CProfiles, CacheCreateRefusesAnEmptyTable) {
    LogCapture log;
    EXPECT_EQ(section->cp_cache_create(0), -1);
    EXPECT_TRUE(log.has("cProfiles: size: 0 is too small for cache, please increase it"));
}

TEST_F(CProfiles, ScoreCacheStopsGrowingAtItsCap) {
    LogCapture log;
    // Keys of varied letters and lengths, so the byte-sum buckets share the load.
    uint32_t seed = 12345;
    std::string first;
    for (size_t i = 0; i < CP_CACHE_MAX; i++) {
        std::string k = std::to_string(i) + ".";
        for (int j = 0; j < 24 + int(i % 40); j++) {
            seed = seed * 1103515245u + 12345u;
            k += char('a' + (seed >> 16) % 26);
        }
        if (i == 0) first = k;
        ASSERT_EQ(section->update_cp_cache(k.c_str(), 1), 1) << i;
    }
    EXPECT_EQ(section->update_cp_cache("one.more", 1), -1);
    EXPECT_EQ(section->update_cp_cache("and.another", 1), -1);
    EXPECT_EQ(section->cp_cache_search("one.more"), nullptr);
    EXPECT_EQ(section->update_cp_cache(first.c_str(), 1), 0);
    EXPECT_EQ(log.count("new scores are no longer kept"), 1);
}

TEST_F(CProfiles, HintAndCacheFilesSeedTheCache) {
    std::filesystem::create_directories(dir);
    write(dir / "a.cprofiles", key("one.test", "adult") + "\t60\n" + key("zero.test", "adult") + "\t0\n" +
                                   std::string(1100, 'x') + "\t5\n" + "three\tpieces\there\n" +
                                   key("two.test", "adult") + "\t\t70\r\n");
    write(dir / "b.cprofiles.bak", key("bak.test", "adult") + "\t60\n");
    write(dir / "cprofiles.cache", to64frombits(key("kept.test", "adult") + "\t0") + "\n" + "!!!!\n" +
                                       to64frombits(key("old.test", "adult") + "\t30") + "\n");
    LogCapture log;
    enable(dir.string());
    EXPECT_TRUE(log.has("cProfiles: read from " + (dir / "a.cprofiles").string() + ", records: 3"));
    EXPECT_TRUE(log.has("cProfiles: read from " + (dir / "cprofiles.cache").string() + ", records: 2"));
    EXPECT_TRUE(log.has("cProfiles: failed to decode: !!!!"));
    ASSERT_NE(section->cp_cache_search(key("one.test", "adult").c_str()), nullptr);
    ASSERT_NE(section->cp_cache_search(key("two.test", "adult").c_str()), nullptr);
    EXPECT_EQ(section->cp_cache_search(key("zero.test", "adult").c_str()), nullptr);
    EXPECT_EQ(section->cp_cache_search(key("bak.test", "adult").c_str()), nullptr);
    const CP_CACHE_ENTRY *kept = section->cp_cache_search(key("kept.test", "adult").c_str());
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->score, 0);

    // New scores are appended as base64 lines; known ones are not written again.
    const std::string before = read(dir / "cprofiles.cache");
    section->cprofile_dnstofile_insert(key("new.test", "adult").c_str(), 80);
    EXPECT_EQ(read(dir / "cprofiles.cache"), before + to64frombits(key("new.test", "adult") + "\t80") + "\n");
}

TEST_F(CProfiles, FailedWriteClosesTheFileUntilTheNextOpen) {
    enable(dir.string());
    ASSERT_GE(section->cfd, 0);
    {
        // A disk that is full: the write fails.
        std::unique_lock guard(section->cache_file_lock);
        ASSERT_EQ(close(section->cfd), 0);
        section->cfd = open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(section->cfd, 0);
    }
    LogCapture log;
    section->cprofile_dnstofile_insert(key("a.test", "adult").c_str(), 80);
    EXPECT_TRUE(log.has("in cprofile_dnstofile_insert, failed to write file"));
    EXPECT_EQ(section->cfd, -1);
    EXPECT_FALSE(section->cache_file_ready);
    section->cprofile_dnstofile_insert(key("b.test", "adult").c_str(), 80);
    EXPECT_EQ(log.count("failed to write file"), 1);
    // The next update opens the file again.
    enable(dir.string());
    EXPECT_GE(section->cfd, 0);
    section->cprofile_dnstofile_insert(key("c.test", "adult").c_str(), 80);
    EXPECT_EQ(read(dir / "cprofiles.cache"), to64frombits(key("c.test", "adult") + "\t80") + "\n");
}

// Runs `fn` on its own thread and waits for it at most `limit`; true when it finished. A thread
// still blocked is left running for the caller to release and join through the returned handle.
bool finishes_within(std::function<void()> fn, std::chrono::seconds limit, std::thread &runner) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    runner = std::thread([fn = std::move(fn), done] {
        fn();
        done->set_value();
    });
    return finished.wait_for(limit) == std::future_status::ready;
}

// The hint files are read once the section lock is released: a hint file that is slow to read
// (a FIFO with no data yet) must not hold up a request that reads the section meanwhile.
TEST_F(CProfiles, HintFilesAreReadWithoutTheSectionLock) {
    std::filesystem::create_directories(dir);
    const std::string fifo = (dir / "slow.cprofiles").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    LogCapture log;
    std::thread loader([&] { enable(dir.string()); });
    // The writer end opens only once the loader has the FIFO open for reading; it then waits for data.
    int writer = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (writer < 0) {
        // Never left waiting: a reader-and-writer open releases the loader.
        const int release = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        if (release >= 0) (void)close(release);
        loader.join();
        FAIL() << "the hint file was never opened";
    }
    std::thread reader;
    const bool read_meanwhile =
        finishes_within([this] { (void)section->atomic_read(&section->enabled->int_value); }, std::chrono::seconds(30),
                        reader);
    const std::string hint = key("slow.test", "adult") + "\t70\n";
    EXPECT_EQ(::write(writer, hint.data(), hint.size()), ssize_t(hint.size()));
    (void)close(writer);
    loader.join();
    reader.join();
    EXPECT_TRUE(read_meanwhile) << "a read of the section waited for the hint file";
    EXPECT_TRUE(log.has("cProfiles: read from " + fifo + ", records: 1"));
    const CP_CACHE_ENTRY *e = section->cp_cache_search(key("slow.test", "adult").c_str());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->score, 70);
    EXPECT_GE(section->cfd, 0);  // the cache file is opened after the hint files
}

// A hint or cache file that opens but cannot be read (a directory: fopen succeeds, the read fails
// with EISDIR) is an error naming the file, never a file read with no records.
TEST_F(CProfiles, UnreadableHintFilesAreErrorsNotEmptyReads) {
    struct Case {
        const char *what;
        const char *name;
        const char *error;
    };
    constexpr Case cases[] = {
        {"hint file", "x.cprofiles", "failed to read private cache: "},
        {"cache file", "cprofiles.cache", "failed to read ccs cache: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A section reads its files once, so each case gets its own.
        auto fresh = std::make_unique<CPROFILES_Section>();
        cprofiles_section = fresh.get();
        section = std::move(fresh);
        const std::filesystem::path hints = dir / c.what;
        const std::string path = (hints / c.name).string();
        std::filesystem::create_directories(path);
        LogCapture log;
        enable(hints.string());
        EXPECT_EQ(log.count(std::string(c.error) + path), 1) << "the read failure names the file";
        EXPECT_TRUE(log.has("[system: read:" + std::to_string(EISDIR) + ":"));
        EXPECT_FALSE(log.has("cProfiles: read from " + path));
    }
}

// A score line is written with no lock held: while one worker's write waits on the disk (here a
// full pipe), the cache file's lock stays free for the others.
TEST_F(CProfiles, ScoreLineIsWrittenWithoutTheCacheFileLock) {
    enable(dir.string());
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    const std::string filler(4096, 'x');
    while (::write(ends[1], filler.data(), filler.size()) > 0) {
    }
    while (::write(ends[1], "x", 1) > 0) {
    }
    ASSERT_EQ(fcntl(ends[1], F_SETFL, 0), 0);  // from now on a write waits for room
    {
        std::unique_lock guard(section->cache_file_lock);
        ASSERT_EQ(close(section->cfd), 0);
        section->cfd = ends[1];  // closed by the section
    }
    std::atomic<pid_t> writer_tid{0};
    std::thread writer([&] {
        writer_tid = gettid();
        section->cprofile_dnstofile_insert(key("blocked.test", "adult").c_str(), 80);
    });
    // Wait, bounded, until the writer sits in write(2) on the pipe.
    bool in_write = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!in_write && std::chrono::steady_clock::now() < deadline) {
        if (const pid_t tid = writer_tid.load()) {
            std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
            std::string number;
            if (!(f >> number)) break;  // not readable here
            in_write = number == std::to_string(SYS_write);
        }
        if (!in_write) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::thread locker;
    const bool locked_meanwhile =
        in_write && finishes_within([this] { std::unique_lock guard(section->cache_file_lock); },
                                    std::chrono::seconds(30), locker);
    // Room in the pipe lets the write end.
    char drain[65536];
    while (::read(ends[0], drain, sizeof drain) == ssize_t(sizeof drain)) {
    }
    writer.join();
    if (locker.joinable()) locker.join();
    (void)close(ends[0]);
    if (!in_write) GTEST_SKIP() << "the writer's system call cannot be seen";
    EXPECT_TRUE(locked_meanwhile) << "the cache file's lock was held across the write";
}

TEST_F(CProfiles, ConcurrentLearningKeepsEveryScoreOnce) {
    enable(dir.string());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([this] {
            for (int i = 0; i < 200; i++) {
                const std::string k = key("s" + std::to_string(i) + ".test", "adult");
                if (section->update_cp_cache(k.c_str(), i) == 1) section->cprofile_dnstofile_insert(k.c_str(), i);
                EXPECT_NE(section->cp_cache_search(k.c_str()), nullptr);
            }
        });
    for (auto &t : threads) t.join();
    // Two threads that learn a key at once store it once; every line stays whole.
    std::ifstream f(dir / "cprofiles.cache");
    std::string line;
    int lines = 0;
    while (std::getline(f, line)) {
        char out[256];
        ASSERT_GT(decode64(line.c_str(), out), 0);
        EXPECT_NE(std::string(out).find("\t"), std::string::npos);
        lines++;
    }
    EXPECT_EQ(lines, 200);
}

TEST_F(CProfiles, NoHintsDirectoryReadsAndWritesNothing) {
    LogCapture log;
    enable("");
    EXPECT_FALSE(log.has("read from"));
    EXPECT_FALSE(log.has("open_2"));
    EXPECT_EQ(section->cfd, -1);
}

// A rule whose range does not parse would apply to no site: such a rule set is refused and the one
// in force stays. An empty range builds a rule that is reported and skipped when met.
TEST_F(CProfiles, UpdateRefusesAScoreRangeThatDoesNotParse) {
    add_rule("adult", "-1-100", "unscored");  // applies to a site without a score, no query
    enable("");
    conn->request->host = "site.test";
    conn->request->type = HEADER_ABSOLUTE_URL;
    const auto profiles_after_first_pass = [&] {
        conn->active_profiles.clear();
        EXPECT_EQ(cprofiles_first(conn.get(), nullptr), 0);
        return std::vector<std::string>(conn->active_profiles.begin(), conn->active_profiles.end());
    };
    ASSERT_EQ(profiles_after_first_pass(), std::vector<std::string>{"unscored"});
    const auto rebuild = [&](const char *range) {
        std::unique_lock guard(*section);
        section->subsections[0].items.front().fields[5].value_text = range;
        return section->update_locked();
    };
    for (const char *bad : {"a-b", "50-hundred", "1 -2"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(rebuild(bad).empty());
        EXPECT_EQ(profiles_after_first_pass(), std::vector<std::string>{"unscored"});
    }
    LogCapture log;
    EXPECT_EQ(rebuild(""), "");
    EXPECT_EQ(profiles_after_first_pass(), std::vector<std::string>{});
    EXPECT_TRUE(log.has("cprofiles: malformed entry: category or score range not specified."));
}

TEST_F(CProfiles, PassesAndCachedScores) {
    add_rule("adult", "50-100", "staff");
    add_rule("adult", "50-100", "second", "staff");
    add_rule("adult", "-1-100", "unscored");  // applies to a site without a score, no query
    enable("");
    ASSERT_EQ(section->update_cp_cache(key("site.test", "adult").c_str(), 80), 1);
    conn->request->host = "site.test.";  // the trailing dot names the same site
    conn->request->type = HEADER_ABSOLUTE_URL;
    EXPECT_EQ(cprofiles_first(conn.get(), nullptr), 0);
    EXPECT_EQ(std::vector<std::string>(conn->active_profiles.begin(), conn->active_profiles.end()),
              (std::vector<std::string>{"staff", "unscored"}));
    EXPECT_EQ(cprofiles_second(conn.get(), nullptr), 0);
    EXPECT_EQ(std::vector<std::string>(conn->active_profiles.begin(), conn->active_profiles.end()),
              (std::vector<std::string>{"staff", "unscored", "second"}));
    EXPECT_EQ(conn->log_entry.profiles, "staff,unscored,second");
}

}  // namespace

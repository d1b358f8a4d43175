#include "cache.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <clocale>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <tinyxml.h>

#include "filebuf.h"
#include "hash.h"
#include "header.h"
#include "log_capture.h"
#include "main.h"
#include "net_peers.h"
#include "network.h"
#include "proto_http.h"
#include "regexp.h"
#include "socket.h"
#include "test_paths.h"
#include "xml.h"

namespace {

// Runs once inside the next pread of this process: what another thread does while a worker reads
// an object's file with the cache unlocked.
std::function<void()> during_next_pread;

// Runs once inside the next fdatasync of this process: a sync that takes long on a busy disk.
std::function<void()> during_next_fdatasync;

// Runs once inside the next read of a file named "journal": a reading halfway through its file.
std::function<void()> during_next_journal_read;

bool is_journal(int fd) {
    char link[PATH_MAX];
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link);
    return n > 0 && std::string_view(link, size_t(n)).ends_with("/journal");
}

}  // namespace

extern "C" ssize_t pread(int fd, void *buf, size_t n, off_t offset) {
    if (during_next_pread) std::exchange(during_next_pread, nullptr)();
    return ssize_t(syscall(SYS_pread64, fd, buf, n, offset));
}

extern "C" ssize_t read(int fd, void *buf, size_t n) {
    if (during_next_journal_read && is_journal(fd)) std::exchange(during_next_journal_read, nullptr)();
    return ssize_t(syscall(SYS_read, fd, buf, n));
}

// Runs once inside the next MD5 of a text: the sweep names the files of the keys it found with it,
// after looking at the table and before queueing what no key owns.
std::function<void()> during_next_digest;

extern "C" int EVP_Digest(const void *data, size_t count, unsigned char *md, unsigned int *size, const EVP_MD *type,
                          ENGINE *impl) {
    using Fn = int (*)(const void *, size_t, unsigned char *, unsigned int *, const EVP_MD *, ENGINE *);
    static const auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "EVP_Digest"));
    if (during_next_digest) std::exchange(during_next_digest, nullptr)();
    return real(data, count, md, size, type, impl);
}

extern "C" int fdatasync(int fd) {
    if (during_next_fdatasync) std::exchange(during_next_fdatasync, nullptr)();
    return int(syscall(SYS_fdatasync, fd));
}

namespace {

class CacheOptions : public ::testing::Test {
protected:
    void SetUp() override {
        previous = sectionxml;
        ASSERT_TRUE(doc.LoadFile(source_path("etc/section.xml").c_str())) << doc.ErrorDesc();
        sectionxml = &doc;
        {
            std::lock_guard guard(documentlock);
            document.reset();
        }
        section = std::make_unique<CacheSection>();
    }
    void TearDown() override {
        section.reset();
        {
            std::lock_guard guard(documentlock);
            document.reset();
        }
        sectionxml = previous;
    }

    TiXmlDocument doc;
    TiXmlDocument *previous = nullptr;
    std::unique_ptr<CacheSection> section;
};

}  // namespace

TEST_F(CacheOptions, BoundByPositionWithTheThreeSizesCleared) {
    EXPECT_EQ(section->name, "cache");
    EXPECT_EQ(section->lock_mode, 1);
    EXPECT_EQ(Section::map.at("cache"), section.get());
    const Field *const options[] = {section->enabled, section->serve_violations, section->memory_size,
                                    section->memory_free_extra, section->min_object_size, section->max_object_size,
                                    section->prefetch_window, section->icpport, section->icptimeout,
                                    section->store_policy, section->journal_lines, section->clean_interval};
    const char *const names[] = {"enabled", "serve_violations", "memory_size", "memory_free_extra",
                                 "min_object_size", "max_object_size", "prefetch_window", "icpport",
                                 "icptimeout", "store_policy", "journal_lines", "clean_interval"};
    for (size_t i = 0; i < std::size(options); i++) {
        SCOPED_TRACE(names[i]);
        ASSERT_EQ(options[i], &section->fields[i]);
        EXPECT_EQ(options[i]->name, names[i]);
    }
    // The schema gives 64M; the section keeps 0 until a configuration names a size.
    EXPECT_EQ(section->memory_size->long_value, 0u);
    EXPECT_EQ(section->journal_lines->uint_value, 0u);
    EXPECT_EQ(section->clean_interval->uint_value, 0u);
    EXPECT_EQ(section->max_object_size->uint_value, 8u << 20);
    EXPECT_EQ(section->icpport_get(), 0);
    EXPECT_EQ(section->icptimeout_get(), 1000);
}

TEST_F(CacheOptions, LoadedValuesReachTheGetters) {
    char tmpl[] = "/tmp/cache_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string path = std::string(tmpl) + "/c.xml";
    std::ofstream(path) << "<?xml version=\"1.0\" ?>\n<fernwatch><cache><enabled>true</enabled>"
                           "<serve_violations>false</serve_violations><memory_size>32M</memory_size>"
                           "<memory_free_extra>1M</memory_free_extra><min_object_size>0</min_object_size>"
                           "<max_object_size>0</max_object_size><prefetch_window>60</prefetch_window>"
                           "<icpport>3130</icpport><icptimeout>250</icptimeout><store_policy>percent</store_policy>"
                           "<journal_lines>5</journal_lines><clean_interval>7</clean_interval></cache></fernwatch>\n";
    const int rc = config_load(3, path);
    std::filesystem::remove_all(tmpl);
    ASSERT_EQ(rc, 1);
    EXPECT_EQ(section->icpport_get(), 3130);
    EXPECT_EQ(section->icptimeout_get(), 250);
    EXPECT_EQ(section->memory_size->long_value, uint64_t(32) << 20);
    EXPECT_EQ(section->store_policy->int_value, 1);
    EXPECT_EQ(section->journal_lines->uint_value, 5u);
    EXPECT_EQ(section->clean_interval->uint_value, 7u);
    EXPECT_TRUE(section->updated_get());
}

// An empty table holds no key, not even the empty one.
TEST_F(CacheOptions, ExistsAnswersNoUntilObjectsAreKept) {
    EXPECT_EQ(section->exists("http://origin.test:80/x"), 0);
    EXPECT_EQ(section->exists(""), 0);
}

// ---- The object cache ----

namespace {

time_t fake_now = 1'700'000'000;
time_t fake_clock() { return fake_now; }

struct ConnDeleter {
    void operator()(CONNECTION_T *c) const { connection_free(c); }
};
using ConnPtr = std::unique_ptr<CONNECTION_T, ConnDeleter>;

std::string http_date(time_t t) {
    struct tm tm {};
    gmtime_r(&t, &tm);
    char text[64];
    strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

std::unique_ptr<HEADER> request_of(const std::string &lines) {
    auto h = http_header_parse_request(lines + "\r\n");
    EXPECT_TRUE(h) << lines;
    return h;
}

std::unique_ptr<HEADER> response_of(const std::string &lines) {
    auto h = http_header_parse_response(lines + "\r\n");
    EXPECT_TRUE(h) << lines;
    return h;
}

// A section with the shipped schema, the cache on, a fake clock and no pause; refresh rules and
// stores are added by the tests.
class ObjectCache : public CacheOptions {
protected:
    void SetUp() override {
        CacheOptions::SetUp();
        cache_clock_set(fake_clock);
        fake_now = 1'700'000'000;
        {
            std::unique_lock guard(no_cache);
            saved_next = next_cache;
            next_cache = 0;
        }
        section->last_clean = fake_now;  // as if constructed on the fake clock
        section->enabled->int_value = 1;
        section->memory_size->long_value = uint64_t(64) << 20;
        section->memory_free_extra->long_value = uint64_t(8) << 20;
        section->update();
    }
    void TearDown() override {
        CacheOptions::TearDown();
        cache_clock_set(nullptr);
        std::unique_lock guard(no_cache);
        next_cache = saved_next;
    }

    Item &refresh_add(int cache_allowed, unsigned min_age, unsigned max_age, unsigned default_age, unsigned lm,
                      std::string_view profiles = "") {
        Subsection *list = section->subsection_get("refresh");
        Item &it = list->items.emplace_back(*list);
        it.fields[0].int_value = 1;
        it.fields[2].string_list = StringList(profiles, ',');
        it.fields[3].int_value = cache_allowed;
        it.fields[4].uint_value = min_age;
        it.fields[5].uint_value = max_age;
        it.fields[6].uint_value = default_age;
        it.fields[7].uint_value = lm;
        section->update();
        return it;
    }

    void store_add(std::string_view dir, uint64_t max, std::string_view profiles = "", int enabled = 1) {
        Subsection *list = section->subsection_get("store");
        Item &it = list->items.emplace_back(*list);
        it.fields[0].int_value = enabled;
        it.fields[2].string_list = StringList(profiles, ',');
        it.fields[3].value_text = dir;
        it.fields[4].long_value = max;
    }

    // Creates, fills and completes an object; returns false when the cache refused it.
    bool store_object(const std::string &key, const std::string &head, const std::string &body, int flags = 1) {
        CACHEMAP *o = section->cache_open(nullptr, key, head, flags);
        if (!o) return false;
        const bool ok = section->add(o, body.data(), body.size()) == int64_t(body.size());
        section->cache_close(o, true);
        return ok;
    }

    time_t saved_next = 0;
};

constexpr std::string_view HEAD_300 = "HTTP/1.1 200 OK\r\nCache-Control: max-age=300\r\nContent-Length: 5\r\n\r\n";

std::string head_with(std::string_view lines, uint64_t length) {
    return "HTTP/1.1 200 OK\r\n" + std::string(lines) + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

}  // namespace

TEST(CacheRules, RequestsByKindMethodUserRangeAndAuthorization) {
    struct Case {
        const char *request;
        int want;
    };
    const Case cases[] = {
        {"GET http://o.test/a HTTP/1.1\r\n", 1},
        {"get http://o.test/a HTTP/1.1\r\n", 1},
        {"HEAD http://o.test/a HTTP/1.1\r\n", 0},
        {"POST http://o.test/a HTTP/1.1\r\nContent-Length: 0\r\n", 0},
        {"GET /a HTTP/1.1\r\nHost: o.test\r\n", 0},
        {"CONNECT o.test:443 HTTP/1.1\r\n", 0},
        {"GET http://o.test/a HTTP/1.1\r\nRange: bytes=0-1\r\n", 0},
        {"GET http://o.test/a HTTP/1.1\r\nAuthorization: Basic dTpw\r\n", 0},
        {"GET http://u:p@o.test/a HTTP/1.1\r\n", 0},
        {"GET http://anonymous:x@o.test/a HTTP/1.1\r\n", 1},
        {"GET http://ANONYMOUS:x@o.test/a HTTP/1.1\r\n", 1},
        {"GET http://o.test/a HTTP/1.1\r\nContent-Length: 0\r\n", 1},
        {"GET http://o.test/a HTTP/1.1\r\nContent-Length: 5\r\n", 0},
        {"GET http://o.test/a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        auto h = request_of(c.request);
        ASSERT_TRUE(h);
        EXPECT_EQ(cacheable2(*h), c.want);
    }
}

TEST(CacheRules, AFetchOverTlsHasAKeyOfItsOwn) {
    struct Case {
        const char *request;
        bool tls;
        const char *want;
    };
    const Case cases[] = {
        {"GET http://o.test/a HTTP/1.1\r\n", false, "http://o.test:80/a"},
        {"GET http://o.test:443/a HTTP/1.1\r\n", false, "http://o.test:443/a"},
        {"GET http://o.test:443/a HTTP/1.1\r\n", true, "https://o.test:443/a"},
        {"GET ftp://o.test/a HTTP/1.1\r\n", true, "ftp://o.test:21/a"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        auto h = request_of(c.request);
        ASSERT_TRUE(h);
        std::string storage;
        EXPECT_EQ(cache_key(*h, c.tls, storage), c.want);
    }
}

TEST(CacheRules, AnAuthorizationLineAHeaderRuleAddsKeepsTheRequestOutOfTheCache) {
    struct Case {
        const char *name;
        int pass;
        int want;
    };
    const Case cases[] = {{"Authorization", 1, 0}, {"authorization", 1, 0}, {"X-Authorization", 1, 1},
                          {"Authorization", 0, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto h = request_of("GET http://o.test/a HTTP/1.1\r\nX-Other: 1\r\n");
        ASSERT_TRUE(h);
        h->flags |= HEADER_FILTERED;
        h->filtered = h->headers;
        h->filtered.push_back(HTTP_HEADER{c.pass, c.name, "Basic c3RhZmY6cw=="});
        EXPECT_EQ(cacheable2(*h), c.want);
        // Filtered, the record's own lines no longer count: a line the filter took out goes nowhere.
        h->headers = h->filtered;
        h->filtered.clear();
        EXPECT_EQ(cacheable2(*h), 1);
    }
}

TEST(CacheRules, AParentLoginIsTheClientsOwnOrOneAHeaderRuleAdds) {
    auto own = request_of("GET http://o.test/a HTTP/1.1\r\nProxy-Authorization: Basic YWxpY2U6cHc=\r\n");
    auto none = request_of("GET http://o.test/a HTTP/1.1\r\nX-Other: 1\r\n");
    auto added = request_of("GET http://o.test/a HTTP/1.1\r\nX-Other: 1\r\n");
    ASSERT_TRUE(own && none && added);
    added->flags |= HEADER_FILTERED;
    added->filtered.push_back(HTTP_HEADER{1, "proxy-authorization", "Basic YWxpY2U6cHc="});
    EXPECT_TRUE(cache_parent_login_sent(*own));
    EXPECT_FALSE(cache_parent_login_sent(*none));
    EXPECT_TRUE(cache_parent_login_sent(*added));
    // A login for a parent alone leaves the request one the cache may answer.
    EXPECT_EQ(cacheable2(*own), 1);
}

TEST(CacheRules, ResponsesForOneClientOrVaryingAreNotStored) {
    struct Case {
        const char *response;
        int want;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\n", 1},
        {"HTTP/1.1 404 Not Found\r\n", 0},
        {"HTTP/1.1 206 Partial Content\r\n", 0},
        {"HTTP/1.1 200 OK\r\nCache-Control: private\r\n", 0},
        {"HTTP/1.1 200 OK\r\nCache-Control: max-age=60, PRIVATE=\"Set-Cookie\"\r\n", 0},
        {"HTTP/1.1 200 OK\r\nCache-Control: No-Store\r\n", 0},
        // Every line of a repeated field counts.
        {"HTTP/1.1 200 OK\r\nCache-Control: private\r\nCache-Control: max-age=60\r\n", 0},
        {"HTTP/1.1 200 OK\r\nSet-Cookie: s=alice; Secure; HttpOnly\r\n", 0},
        {"HTTP/1.1 200 OK\r\nset-cookie2: s=alice\r\n", 0},
        {"HTTP/1.1 200 OK\r\nVary: *\r\n", 0},
        {"HTTP/1.1 200 OK\r\nVary: User-Agent\r\n", 0},
        {"HTTP/1.1 200 OK\r\nVary: Accept-Encoding, Cookie\r\n", 0},
        {"HTTP/1.1 200 OK\r\nVary: accept-encoding\r\n", 1},
        {"HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\n", 1},  // stored, served only as a violation
        // No status line was read: the 200 of an HTTP/0.9 answer is the proxy's guess.
        {"<html>Cache-Control: max-age=60\r\n", 0},
        {"HTT\r\n", 0},
        {"HTTP/1.0 200 OK\r\nCache-Control: max-age=60\r\n", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.response);
        auto h = response_of(c.response);
        ASSERT_TRUE(h);
        EXPECT_EQ(cacheable2(*h), c.want);
    }
}

TEST_F(ObjectCache, NothingIsCachedDuringTheFirstThreeMinutes) {
    EXPECT_EQ(cache_start_pause_get(), 60);
    EXPECT_EQ(cache_pause_get(), 120);
    cache_pause_restart();
    const time_t start = fake_now;
    auto req = request_of("GET http://o.test/a HTTP/1.1\r\n");
    auto resp = response_of("HTTP/1.1 200 OK\r\n");
    for (const auto &[at, want] : {std::pair{0, 0}, {179, 0}, {180, 1}, {600, 1}}) {
        SCOPED_TRACE(at);
        fake_now = start + at;
        EXPECT_EQ(cacheable(*req), want);
        EXPECT_EQ(cacheable(*resp), want);
    }
}

TEST(CacheRules, FlagStringNamesSetBitsInOrder) {
    struct Case {
        unsigned flags;
        const char *want;
    };
    const Case cases[] = {
        {0, ""},
        {CACHE_MEM | CACHE_DISK, "CACHE_DISK, CACHE_MEM"},
        {CACHE_HAS_COND, ""},
        {CACHE_WRITING | CACHE_HAS_COND | CACHE_FORCE, "CACHE_WRITING, CACHE_FORCE"},
        {CACHE_OFFLINE | CACHE_CLEAN | CACHE_BUFFERWAIT | CACHE_DISCARD,
         "CACHE_OFFLINE, CACHE_CLEAN, CACHE_BUFFERWAIT, CACHE_DISCARD"},
        {CACHE_INVALID | CACHE_EXPIRED | CACHE_VALIDATE | CACHE_PREFETCHED | CACHE_VIOLATION,
         "CACHE_INVALID, CACHE_EXPIRED, CACHE_VALIDATE, CACHE_PREFETCHED, CACHE_VIOLATION"},
    };
    for (const auto &c : cases) EXPECT_EQ(flag_string(c.flags), c.want) << c.flags;
}

TEST(CacheRules, StorageLengthAndCharge) {
    struct Case {
        uint64_t maplen, new_size, header;
        bool has_length;
        uint64_t length, want;
    };
    constexpr uint64_t G4 = uint64_t(1) << 32;
    const Case cases[] = {
        {0, 100, 100, true, 5000, 5100},          // the announced length at once
        {5100, 5100, 100, true, 5000, 5100},      // fits: unchanged
        {0, 100, 100, false, 0, 65536},           // unknown length: 64 KiB steps
        {65536, 65537, 100, false, 0, 131072},
        {110, 111, 100, true, 10, 65536},         // a body longer than announced grows by steps
        {0, 100, 100, true, G4, G4 + 100},        // above 2^32, not wrapped
        {G4, G4 + 1, 0, false, 0, G4 + 65536},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.new_size);
        EXPECT_EQ(cache_maplen_for(c.maplen, c.new_size, c.header, c.has_length, c.length), c.want);
    }
    const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    // A heap block counts whole; a mapping counts the pages its bytes reach.
    EXPECT_EQ(cache_object_charge(1000, 10, 20, 100), 1000 + CACHE_RECORD_CHARGE + 20 + 100);
    EXPECT_EQ(cache_object_charge(65537, 65537, 0, 0), (65537 + page - 1) / page * page + CACHE_RECORD_CHARGE);
    EXPECT_EQ(cache_object_charge(5 * G4 + 1, 5 * G4 + 1, 10, 10), 5 * G4 + page + CACHE_RECORD_CHARGE + 20);
    EXPECT_EQ(cache_object_charge(8 << 20, 110, 10, 100), page + CACHE_RECORD_CHARGE + 110);
    EXPECT_EQ(cache_object_charge(3 * G4, page + 1, 0, 0), 2 * page + CACHE_RECORD_CHARGE);
}

TEST_F(ObjectCache, StorageHoldsExactlyTheAnnouncedLengthAndIsTrimmedAtTheEnd) {
    const std::string head = head_with("Cache-Control: max-age=60\r\n", 5000);
    CACHEMAP *o = section->cache_open(nullptr, "http://o.test:80/a", head, 1);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->maplen, head.size() + 5000);
    EXPECT_TRUE(o->in_heap);
    const std::string body(5000, 'x');
    EXPECT_EQ(section->add(o, body.data(), body.size()), 5000);
    EXPECT_EQ(o->maplen, head.size() + 5000);
    section->cache_close(o, true);
    EXPECT_EQ(section->memory_used_get(), cache_object_charge(o->maplen, o->size, o->key.size(), o->header_length));

    // Without a length: 64 KiB steps in a mapping, trimmed to the size into a heap block.
    const std::string open_head = "HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\n\r\n";
    CACHEMAP *u = section->cache_open(nullptr, "http://o.test:80/u", open_head, 1);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->maplen, 65536u);
    const std::string more(70000, 'y');
    EXPECT_EQ(section->add(u, more.data(), more.size()), 70000);
    EXPECT_EQ(u->maplen, 131072u);
    EXPECT_FALSE(u->in_heap);
    section->cache_close(u, true);
    EXPECT_EQ(u->maplen, open_head.size() + 70000);
    EXPECT_EQ(u->stored.content_length, 70000u);
    EXPECT_EQ(u->header, nullptr);  // a complete object keeps only the summary
    EXPECT_EQ(section->memory_objects_get(), 2);

    section->force_clean();
    EXPECT_EQ(section->memory_used_get(), 0u);
    EXPECT_EQ(section->memory_objects_get(), 0);
}

// Slow answers that announce large bodies reserve their storage but count only what they sent:
// nine of 8 MB each, or one of 3 GB without a size limit, never put memory over its size.
TEST_F(ObjectCache, AnAnnouncedLengthCountsOnlyTheBytesThatArrived) {
    struct Case {
        const char *name;
        int objects;
        uint64_t announced;
        uint64_t max_object_size;
    };
    const Case cases[] = {{"nine of 8 MB", 9, uint64_t(8) << 20, uint64_t(8) << 20},
                          {"one of 3 GB without a limit", 1, uint64_t(3) << 30, 0}};
    section->memory_size->long_value = uint64_t(64) << 20;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        section->max_object_size->uint_value = unsigned(c.max_object_size);
        std::vector<CACHEMAP *> slow;
        for (int i = 0; i < c.objects; i++) {
            const std::string head = head_with("Cache-Control: max-age=60\r\n", c.announced);
            CACHEMAP *o = section->cache_open(nullptr, "http://o.test:80/slow" + std::to_string(i), head, 1);
            ASSERT_NE(o, nullptr);
            EXPECT_GE(o->maplen, c.announced);  // room for what was announced
            EXPECT_EQ(section->add(o, "0123456789", 10), 10);
            slow.push_back(o);
        }
        EXPECT_LT(section->memory_used_get(), uint64_t(c.objects) * 65536);
        EXPECT_EQ(section->clean_state_get(), CLEAN_OK);
        EXPECT_EQ(cache_next_get(), 0);
        // What arrives later counts as it arrives.
        const std::string more(100000, 'm');
        EXPECT_EQ(section->add(slow[0], more.data(), more.size()), int64_t(more.size()));
        EXPECT_GE(section->memory_used_get(), more.size());
        for (CACHEMAP *o : slow) section->invalidate(o);
        EXPECT_EQ(section->memory_used_get(), 0u);
    }
}

TEST_F(ObjectCache, AHitServesTheStoredHeaderAndBody) {
    ASSERT_TRUE(store_object("http://o.test:80/a", std::string(HEAD_300), "hello"));
    EXPECT_EQ(section->exists("http://o.test:80/a"), 1);
    EXPECT_EQ(section->exists("http://O.test:80/a"), 0);  // keys are exact
    CACHEMAP *o = section->cache_open(nullptr, "http://o.test:80/a", "", 0);
    ASSERT_NE(o, nullptr);
    const CacheInfo info = section->info_get(o);
    EXPECT_EQ(info.header_text, HEAD_300);
    EXPECT_TRUE(info.has_length);
    EXPECT_EQ(info.content_length, 5u);
    EXPECT_FALSE(info.flags & (CACHE_WRITING | CACHE_EXPIRED));
    auto body = section->read_filebuf(o);
    ASSERT_TRUE(body);
    EXPECT_EQ(std::string(body->data_get(), body->size_get()), "hello");
    section->cache_close(o, false);
}

TEST_F(ObjectCache, NeverAPartialObject) {
    // Shorter and longer than announced, and under the minimum size: dropped at the finishing close.
    section->min_object_size->uint_value = 0;
    (void)store_object("http://o.test:80/short", std::string(HEAD_300), "hell");
    EXPECT_EQ(section->exists("http://o.test:80/short"), 0);
    (void)store_object("http://o.test:80/long", std::string(HEAD_300), "hello!");
    EXPECT_EQ(section->exists("http://o.test:80/long"), 0);
    section->min_object_size->uint_value = 1000;
    LogCapture log;
    (void)store_object("http://o.test:80/small", std::string(HEAD_300), "hello");
    EXPECT_EQ(section->exists("http://o.test:80/small"), 0);
    // Forced objects are exempt.
    EXPECT_TRUE(store_object("http://o.test:80/forced", std::string(HEAD_300), "hello", 0x3001));
    EXPECT_EQ(section->exists("http://o.test:80/forced"), 1);
    EXPECT_EQ(section->memory_objects_get(), 1);
}

TEST_F(ObjectCache, SizeLimitsAndRules) {
    section->max_object_size->uint_value = 1000;
    // Announced too large: refused at creation; growing past it: invalidated by the append.
    EXPECT_EQ(section->cache_open(nullptr, "http://o.test:80/big", head_with("", 2000), 1), nullptr);
    CACHEMAP *o = section->cache_open(nullptr, "http://o.test:80/chunked", "HTTP/1.1 200 OK\r\n\r\n", 1);
    ASSERT_NE(o, nullptr);
    const std::string body(2000, 'z');
    EXPECT_EQ(section->add(o, body.data(), body.size()), -1);
    EXPECT_TRUE(section->flag_get(o) & CACHE_INVALID);
    section->cache_close(o, true);
    EXPECT_EQ(section->exists("http://o.test:80/chunked"), 0);
    EXPECT_EQ(section->memory_used_get(), 0u);
    // The cache off refuses everything.
    section->enabled->int_value = 0;
    EXPECT_EQ(section->cache_open(nullptr, "http://o.test:80/x", std::string(HEAD_300), 1), nullptr);
    section->enabled->int_value = 1;
    // A peer chosen by CARP serves the object: nothing is created for it.
    ConnPtr conn(connection_new());
    conn->flags |= CONN_PEER_SELECTED;
    EXPECT_EQ(section->cache_open(conn.get(), "http://o.test:80/x", std::string(HEAD_300), 1), nullptr);
}

TEST_F(ObjectCache, RefreshRulesChooseAgesAndMayForbidCaching) {
    ConnPtr conn(connection_new());
    conn->active_profiles = StringList("staff", ',');
    refresh_add(1, 1, 2, 3, 4, "guests");
    refresh_add(0, 5, 6, 7, 8, "staff");
    refresh_add(1, 9, 10, 11, 12);
    struct Case {
        CONNECTION_T *conn;
        unsigned force;
        bool invalid;
        int min_age;
    };
    const Case cases[] = {
        {conn.get(), 0, true, 5},            // the staff rule, cache_allowed 0
        {conn.get(), CACHE_FORCE, false, 5},  // forced objects are exempt
        {nullptr, 0, false, 9},               // without a connection: the first rule without profiles
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.min_age + int(c.force));
        auto o = cachemap_new(false);
        o->flags = c.force;
        section->select_refresh(c.conn, o.get());
        EXPECT_EQ(bool(o->flags & CACHE_INVALID), c.invalid);
        EXPECT_EQ(o->min_age, c.min_age);
        EXPECT_EQ(o->max_age, c.min_age + 1);
        EXPECT_EQ(o->default_age, c.min_age + 2);
        EXPECT_EQ(o->lm_factor, c.min_age + 3);
    }
    LogCapture log;
    EXPECT_EQ(section->cache_open(conn.get(), "http://o.test:80/a", std::string(HEAD_300), 1), nullptr);
    EXPECT_EQ(section->exists("http://o.test:80/a"), 0);
}

TEST_F(ObjectCache, SelectStoreByPolicy) {
    store_add("/s/a", 1000);
    store_add("/s/b", 4000);
    store_add("", 1000);            // no directory: never chosen
    store_add("/s/off", 1000, "", 0);  // disabled
    store_add("/s/staff", 1000, "staff");
    section->update();
    std::vector<Store *> s;
    for (Store &st : section->stores) s.push_back(&st);
    ConnPtr conn(connection_new());
    struct Case {
        int policy;
        uint64_t used_a, used_b;
        const char *profiles;
        const char *want;  // directory, "" for none
        bool a_full;
    };
    const Case cases[] = {
        {0, 500, 1000, "", "/s/a", false},     // least bytes
        {1, 500, 1000, "", "/s/b", false},     // least share: 25% before 50%
        {0, 700, 700, "", "/s/a", false},      // a tie keeps the earlier store
        {1, 250, 1000, "", "/s/a", false},     // 25% and 25%: the earlier
        {0, 1500, 4000, "", "/s/a", true},     // full and still the smallest value
        {7, 0, 0, "", "", false},              // any other policy: memory only
        {0, 900, 900, "staff", "/s/staff", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.want);
        section->store_policy->int_value = c.policy;
        s[0]->bytes_used = c.used_a;
        s[0]->full = false;
        s[1]->bytes_used = c.used_b;
        s[4]->bytes_used = 0;
        if (std::string_view(c.profiles) == "staff") {
            s[4]->bytes_used = 0;
            s[0]->bytes_used = s[1]->bytes_used = 900;
        }
        conn->active_profiles = StringList(c.profiles, ',');
        auto o = cachemap_new(false);
        section->select_store(conn.get(), o.get());
        EXPECT_EQ(o->store ? o->store->store_directory : std::string(), c.want);
        EXPECT_EQ(s[0]->full, c.a_full);
    }
}

TEST_F(ObjectCache, PrefetchWindowKeepsAnObjectFromBeingFetchedAgain) {
    section->prefetch_window->int_value = 60;
    ASSERT_TRUE(store_object("http://o.test:80/p", std::string(HEAD_300), "hello", 0x11));
    EXPECT_TRUE(section->exists("http://o.test:80/p"));
    LogCapture log;
    fake_now += 30;
    EXPECT_EQ(section->cache_open(nullptr, "http://o.test:80/p", std::string(HEAD_300), 1), nullptr);
    EXPECT_TRUE(log.has("cache: attempted to recreate cached file within prefetch window"));
    fake_now += 31;
    CACHEMAP *o = section->cache_open(nullptr, "http://o.test:80/p", std::string(HEAD_300), 1);
    ASSERT_NE(o, nullptr);
    EXPECT_TRUE(log.has("cache: recreating file"));
    section->invalidate(o);
}

TEST_F(ObjectCache, MemoryPressurePushesTheCachingPause) {
    const time_t start = fake_now;
    section->memory_size->long_value = 100000;
    section->memory_free_extra->long_value = 99800;  // threshold 200: one object passes it
    fake_now = start + 5;
    // Memory above the threshold before a clean is allowed: the pause takes the overload share too.
    ASSERT_TRUE(store_object("http://o.test:80/a", std::string(HEAD_300), "hello"));
    EXPECT_EQ(cache_next_get(), start + 30 + 120 + 60 * overload_factor);
    EXPECT_EQ(section->clean_state_get(), CLEAN_PRESSURE);
    // An object dropped under pressure.
    refresh_add(0, 0, 100, 100, 10);
    EXPECT_EQ(section->cache_open(nullptr, "http://o.test:80/b", std::string(HEAD_300), 1), nullptr);
    EXPECT_EQ(cache_next_get(), start + 30 + 120);
    // A clean that finds nothing without users to drop.
    section->memory_size->long_value = 0;
    section->memory_free_extra->long_value = 0;
    fake_now = start + 100;
    CACHEMAP *o = section->cache_open(nullptr, "http://o.test:80/a", "", 0);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(cache_next_get(), start + 100 + 30 + 120);
    section->cache_close(o, false);
    // A clean refused as too early in the normal state, asked for by an append.
    fake_now = start + 110;
    section->clean_state = CLEAN_OK;
    section->last_clean = start + 100;
    section->memory_size->long_value = 70000;  // room for the first 64 KiB step, not the second
    section->subsection_get("refresh")->items.clear();
    section->update();
    CACHEMAP *w = section->cache_open(nullptr, "http://o.test:80/c", "HTTP/1.1 200 OK\r\n\r\n", 1);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(section->clean_state_get(), CLEAN_OK);
    const std::string body(70000, 'c');
    EXPECT_EQ(section->add(w, body.data(), body.size()), 70000);
    EXPECT_EQ(cache_next_get(), start + 100 + 30 + 120);
    EXPECT_EQ(section->clean_state_get(), CLEAN_WARNED);
    section->invalidate(w);
}

// Freshness from the stored header, under the zone of the test run and two others: HTTP dates
// are GMT whatever the zone.
TEST_F(ObjectCache, FreshnessFromTheStoredHeader) {
    const time_t t = fake_now;
    struct Case {
        std::string lines;
        int min_age, max_age, default_age, lm;
        int after;  // seconds after the fetch
        bool expired;
        bool violation;
        time_t expires, heuristic;  // -2: not checked
    };
    const time_t thirty_years = time_t(30) * 365 * 86400;
    const std::vector<Case> cases = {
        {"", 0, 86400, 3600, 10, 0, true, false, 0, 0},                                        // no dates at all
        {"Expires: 0\r\n", 0, 86400, 3600, 10, 0, true, false, -1, 0},                        // unparsable date
        {"Expires: " + http_date(t + 100) + "\r\n", 0, 86400, 3600, 10, 50, false, false, t + 100, 0},
        {"Expires: " + http_date(t + 100) + "\r\n", 0, 86400, 3600, 10, 101, true, false, t + 100, 0},
        {"Expires: " + http_date(t - 10) + "\r\nCache-Control: max-age=300\r\n", 0, 86400, 3600, 10, 10, false, false,
         t + 300, 0},
        {"Cache-Control: max-age=60, must-revalidate\r\n", 0, 86400, 3600, 10, 0, true, false, t + 60, 0},
        {"Cache-Control: no-cache\r\n", 0, 86400, 3600, 10, 0, true, true, -2, -2},
        {"Cache-Control: max-age=300\r\n", 0, 0, 3600, 10, 1, true, false, t + 300, 0},  // max_age 0
        {"Last-Modified: " + http_date(t - 1000) + "\r\n", 0, 86400, 3600, 10, 99, false, false, 0, t + 100},
        {"Last-Modified: " + http_date(t - 1000) + "\r\n", 0, 86400, 3600, 10, 101, true, false, 0, t + 100},
        {"Last-Modified: " + http_date(t - thirty_years) + "\r\n", 0, 86400, 3600, 1000, 1000, false, false, 0,
         t + thirty_years * 10},
        {"Last-Modified: " + http_date(t - 10) + "\r\nExpires: " + http_date(t + 1000) + "\r\n", 100, 86400, 3600, 10,
         50, true, false, t + 1000, -2},  // younger than min_age since its change
        {"Last-Modified: " + http_date(t - 100000) + "\r\n", 0, 86400, 3600, 10, 3601, true, false, 0, t + 10000},
        // A max-age that is not all digits gives no freshness; one too large to hold is the longest.
        {"Cache-Control: max-age=86400x\r\n", 0, 86400, 3600, 10, 10, true, false, 0, 0},
        {"Cache-Control: max-age=60.5\r\n", 0, 86400, 3600, 10, 10, true, false, 0, 0},
        {"Cache-Control: max-age=1e3\r\n", 0, 86400, 3600, 10, 10, true, false, 0, 0},
        {"Cache-Control: max-age=-60\r\n", 0, 86400, 3600, 10, 10, true, false, 0, 0},
        {"Cache-Control: max-age=6 0\r\n", 0, 86400, 3600, 10, 10, true, false, 0, 0},
        {"Cache-Control: max-age=\r\n", 0, 86400, 3600, 10, 10, true, false, 0, 0},
        {"Cache-Control: max-age=99999999999999999999999\r\n", 0, 86400, 3600, 10, 10, false, false, -2, 0},
        // Directives on earlier lines hold as well as those of the last.
        {"Cache-Control: no-cache\r\nCache-Control: max-age=600\r\n", 0, 86400, 3600, 10, 0, true, true, t + 600, 0},
        {"Cache-Control: must-revalidate\r\nCache-Control: max-age=600\r\n", 0, 86400, 3600, 10, 0, true, false,
         t + 600, 0},
        {"Cache-Control: max-age=600\r\nCache-Control: no-store\r\n", 0, 86400, 3600, 10, 0, true, true, t + 600, 0},
    };
    const char *saved_tz = getenv("TZ");
    const std::string saved = saved_tz ? saved_tz : "";
    for (const char *zone : {"", "America/New_York", "Asia/Kolkata"}) {
        if (*zone)
            setenv("TZ", zone, 1);
        else if (saved_tz)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(zone) + " | " + c.lines + " +" + std::to_string(c.after));
            CACHEMAP o;
            auto header = response_of("HTTP/1.1 200 OK\r\n" + c.lines);
            ASSERT_TRUE(header);
            o.stored = cache_stored_from(*header);
            o.mtime = t;
            o.min_age = c.min_age;
            o.max_age = c.max_age;
            o.default_age = c.default_age;
            o.lm_factor = c.lm;
            cache_freshness_compute(o, t + c.after);
            EXPECT_EQ(bool(o.flags & CACHE_EXPIRED), c.expired);
            EXPECT_EQ(bool(o.flags & CACHE_VIOLATION), c.violation);
            if (c.expires != -2) {
                EXPECT_EQ(o.expires, c.expires);
            }
            if (c.heuristic != -2) {
                EXPECT_EQ(o.heuristic_expires, c.heuristic);
            }
        }
    }
    if (saved_tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// Times at the ends of the range (a file's time can be anything) make the freshness sums hold at
// the end instead of wrapping, on the stored side and the request's.
TEST(CacheRules, FreshnessArithmeticSaturatesAtTheEndsOfTheRange) {
    constexpr time_t MAX = std::numeric_limits<time_t>::max();
    constexpr time_t MIN = std::numeric_limits<time_t>::min();
    struct Case {
        const char *lines;
        time_t mtime, now;
        time_t expires;  // -2: not checked
        bool expired;
    };
    const Case cases[] = {
        {"Cache-Control: max-age=600\r\n", MAX - 10, 1'700'000'000, MAX, false},
        {"Cache-Control: max-age=99999999999999999999\r\n", MAX - MAX / 8, 1'700'000'000, MAX, false},
        // Changed at 1 s, and min_age after that not yet passed.
        {"Last-Modified: Thu, 01 Jan 1970 00:00:01 GMT\r\n", MAX - 10, 1'700'000'000, 0, true},
        {"Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n", MIN + 10, MAX, 0, true},
        {"Cache-Control: max-age=600\r\n", MIN + 10, MAX - 1, -2, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.lines) + " at " + std::to_string(c.mtime));
        CACHEMAP o;
        auto header = response_of(std::string("HTTP/1.1 200 OK\r\n") + c.lines);
        ASSERT_TRUE(header);
        o.stored = cache_stored_from(*header);
        o.mtime = c.mtime;
        o.min_age = INT32_MAX;
        o.max_age = INT32_MAX;
        o.default_age = INT32_MAX;
        o.lm_factor = INT32_MAX;
        cache_freshness_compute(o, c.now);
        EXPECT_EQ(bool(o.flags & CACHE_EXPIRED), c.expired);
        if (c.expires != -2) {
            EXPECT_EQ(o.expires, c.expires);
        }
        for (const char *req : {"Cache-Control: max-age=5\r\n", "Cache-Control: min-fresh=999999999999999\r\n",
                                "Cache-Control: max-stale=999999999999999\r\n"}) {
            auto request = request_of(std::string("GET http://o.test/ HTTP/1.1\r\nHost: o.test\r\n") + req);
            ASSERT_TRUE(request);
            for (const time_t now : {MIN, c.now, MAX}) (void)cache_request_wants_validation(o, *request, now);
        }
    }
}

// A store file's times are read within the journal's range, or not at all.
TEST(CacheRules, FileTimesOutsideTheJournalRangeAreRefused) {
    const int64_t off = gmtoffset;
    struct Case {
        int64_t file_secs;
        std::optional<time_t> want;
    };
    const Case cases[] = {
        {1'700'000'000 - off, 1'700'000'000},
        {-off, 0},
        {JOURNAL_TIME_MAX - off, JOURNAL_TIME_MAX},
        {JOURNAL_TIME_MAX + 1 - off, std::nullopt},
        {-1 - off, std::nullopt},
        {int64_t(1) << 62, std::nullopt},
        {std::numeric_limits<int64_t>::max(), std::nullopt},
        {std::numeric_limits<int64_t>::min(), std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file_secs);
        EXPECT_EQ(cache_file_time(c.file_secs), c.want);
    }
}

TEST_F(ObjectCache, RequestDirectivesAskForRevalidation) {
    const time_t t = fake_now;
    struct Case {
        std::string stored;
        unsigned extra_flags;
        int after;
        const char *request_cc;
        int want;
    };
    const std::string fresh = "Cache-Control: max-age=60\r\n";
    const std::string expired = "Expires: " + http_date(t - 300) + "\r\n";
    const std::vector<Case> cases = {
        {fresh, 0, 5, "", 0},
        {fresh, 0, 5, "no-cache", 1},
        {fresh, 0, 5, "no-store", 1},
        {fresh, 0, 5, "max-age=0", 1},
        {fresh, 0, 5, "max-age=10", 0},
        {fresh, 0, 0, "min-fresh=100", 1},
        {fresh, 0, 0, "min-fresh=30", 0},
        {expired, 0, 0, "", 1},
        {expired, 0, 0, "max-stale=600", 0},
        {expired, 0, 0, "max-stale=200", 1},
        {expired, 0, 0, "no-cache, max-stale=600", 0},  // the later element wins
        {expired, 0, 0, "max-stale=600, no-cache", 1},
        {fresh, CACHE_PREFETCHED, 5, "no-cache", 0},
        {"Cache-Control: max-age=60, must-revalidate\r\n", 0, 100, "max-stale=600", 1},
        {"Expires: " + http_date(t - 300) + "\r\nCache-Control: no-cache\r\n", 0, 0, "max-stale=600", 1},
        // Directives whose value is not all digits are ignored, never read as their leading digits.
        {expired, 0, 0, "max-stale=600x", 1},
        {expired, 0, 0, "max-stale=600.5", 1},
        {fresh, 0, 5, "max-age=0x", 0},
        {fresh, 0, 5, "max-age=1e9", 0},
        {fresh, 0, 0, "min-fresh=100s", 0},
        // A request's directives on two lines all count.
        {fresh, 0, 5, "no-cache\r\nCache-Control: max-age=600", 1},
        {expired, 0, 0, "max-stale=600\r\nCache-Control: no-cache", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored + c.request_cc);
        CACHEMAP o;
        auto header = response_of("HTTP/1.1 200 OK\r\n" + c.stored);
        ASSERT_TRUE(header);
        o.stored = cache_stored_from(*header);
        o.mtime = t;
        o.max_age = 86400;
        o.default_age = 3600;
        o.lm_factor = 10;
        cache_freshness_compute(o, t + c.after);
        o.flags |= c.extra_flags;
        auto req = request_of(std::string("GET http://o.test/a HTTP/1.1\r\n") +
                              (*c.request_cc ? std::string("Cache-Control: ") + c.request_cc + "\r\n" : ""));
        EXPECT_EQ(cache_request_wants_validation(o, *req, t + c.after), c.want);
    }
}

TEST_F(ObjectCache, CheckMarksTheHeldObjectAndViolationsNeedTheOfflineOpen) {
    ASSERT_TRUE(store_object("http://o.test:80/a", std::string(HEAD_300), "hello"));
    CACHEMAP *o = section->cache_open(nullptr, "http://o.test:80/a", "", 0);
    ASSERT_NE(o, nullptr);
    auto req = request_of("GET http://o.test/a HTTP/1.1\r\nCache-Control: no-cache\r\n");
    // Offline serves any copy: nothing is marked.
    const CacheInfo offline = section->check(o, *req, true);
    EXPECT_FALSE(offline.flags & CACHE_VALIDATE);
    EXPECT_TRUE(offline.complete);
    EXPECT_EQ(offline.header_text, HEAD_300);
    EXPECT_TRUE(section->check(o, *req).flags & CACHE_VALIDATE);
    EXPECT_TRUE(section->flag_get(o) & CACHE_VALIDATE);
    section->cache_close(o, false);

    const std::string head = head_with("Cache-Control: no-cache\r\n", 5);
    ASSERT_TRUE(store_object("http://o.test:80/v", head, "hello"));
    EXPECT_EQ(section->cache_open(nullptr, "http://o.test:80/v", "", 0), nullptr);
    CACHEMAP *v = section->cache_open(nullptr, "http://o.test:80/v", "", CACHE_OPEN_VIOLATIONS);
    ASSERT_NE(v, nullptr);
    section->cache_close(v, false);
    EXPECT_EQ(section->exists("http://o.test:80/v"), 1);
}

// A follower gets every byte of a writer that finishes, and a failure when the writer aborts.
TEST_F(ObjectCache, FollowersStreamWhatTheWriterAppends) {
    for (const bool abort : {false, true}) {
        for (const bool chunked : {false, true}) {
            SCOPED_TRACE(std::to_string(abort) + std::to_string(chunked));
            const std::string key = "http://o.test:80/f" + std::to_string(abort) + std::to_string(chunked);
            const std::string head = chunked ? "HTTP/1.1 200 OK\r\nCache-Control: max-age=60\r\n\r\n"
                                             : head_with("Cache-Control: max-age=60\r\n", 200000);
            CACHEMAP *w = section->cache_open(nullptr, key, head, 1);
            ASSERT_NE(w, nullptr);
            const std::string part(100000, 'a');
            ASSERT_EQ(section->add(w, part.data(), part.size()), 100000);
            CACHEMAP *r = section->cache_open(nullptr, key, "", 0);
            ASSERT_NE(r, nullptr);
            int sv[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
            ConnPtr conn(connection_new());
            conn->client = std::make_unique<Socket>(sv[0]);
            std::string got;
            std::thread reader([&] {
                char buf[65536];
                for (;;) {
                    const ssize_t n = read(sv[1], buf, sizeof buf);
                    if (n <= 0) break;
                    got.append(buf, size_t(n));
                }
            });
            std::thread writer([&] {
                const std::string rest(100000, 'b');
                if (abort) {
                    section->invalidate(w);
                } else {
                    (void)section->add(w, rest.data(), rest.size());
                    section->cache_close(w, true);
                }
            });
            const int64_t sent = section->send(r, conn.get(), 0, chunked);
            writer.join();
            section->cache_close(r, false);
            conn->client.reset();
            reader.join();
            close(sv[1]);
            if (abort) {
                EXPECT_EQ(sent, -1);
                EXPECT_EQ(section->exists(key), 0);
                EXPECT_EQ(got.find("0\r\n\r\n"), std::string::npos);
            } else {
                EXPECT_EQ(sent, 200000);
                const std::string want = std::string(100000, 'a') + std::string(100000, 'b');
                if (!chunked) {
                    EXPECT_TRUE(got == want);
                } else {
                    EXPECT_EQ(got.size() > want.size(), true);
                    EXPECT_EQ(got.substr(got.size() - 5), "0\r\n\r\n");
                }
            }
        }
    }
}

// Threads open, append, follow and invalidate the same few keys; the accounting ends at zero.
TEST_F(ObjectCache, ConcurrentUseOfTheSameKeys) {
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 200;
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < ROUNDS; i++) {
                const std::string key = "http://o.test:80/" + std::to_string(i % 3);
                const std::string body(1000 + 100 * (i % 5), char('a' + i % 3));
                CACHEMAP *w = section->cache_open(nullptr, key, head_with("Cache-Control: max-age=60\r\n", body.size()), 1);
                if (w) {
                    (void)section->add(w, body.data(), 500);
                    (void)section->add(w, body.data() + 500, body.size() - 500);
                    if ((i + t) % 7 == 0)
                        section->invalidate(w);
                    else
                        section->cache_close(w, true);
                }
                if (CACHEMAP *r = section->cache_open(nullptr, key, "", 0)) {
                    if (auto fb = section->read_filebuf(r)) {
                        const std::string got(fb->data_get(), fb->size_get());
                        if (got.find_first_not_of(char('a' + i % 3)) != std::string::npos) bad++;
                    }
                    if (t % 3 == 0)
                        section->invalidate(r);
                    else
                        section->cache_close(r, false);
                }
                (void)section->exists(key);
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
    section->force_clean();
    EXPECT_EQ(section->memory_used_get(), 0u);
    EXPECT_EQ(section->memory_objects_get(), 0);
}

TEST_F(ObjectCache, AMarginNotBelowTheSizeWarnsOnceTheLoadIsDone) {
    struct Case {
        uint64_t size, extra;
        bool warns;
    };
    const Case cases[] = {{64u << 20, 8u << 20, false}, {64u << 20, 64u << 20, true}, {1u << 20, 2u << 20, true},
                          {uint64_t(5) << 32, uint64_t(6) << 32, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.extra);
        section->memory_size->long_value = c.size;
        section->memory_free_extra->long_value = c.extra;
        section->update();
        LogCapture log;
        section->update_io();
        EXPECT_EQ(log.has("cache: memory margin of"), c.warns);
    }
}

// A rebuild of the rules frees nothing: a writer and a reader keep their objects.
TEST_F(ObjectCache, AConfigurationChangeKeepsObjectsInUse) {
    CACHEMAP *w = section->cache_open(nullptr, "http://o.test:80/w", std::string(HEAD_300), 1);
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(store_object("http://o.test:80/r", std::string(HEAD_300), "hello"));
    CACHEMAP *r = section->cache_open(nullptr, "http://o.test:80/r", "", 0);
    ASSERT_NE(r, nullptr);
    refresh_add(1, 0, 100, 100, 10);
    EXPECT_EQ(section->add(w, "hello", 5), 5);
    section->cache_close(w, true);
    auto body = section->read_filebuf(r);
    ASSERT_TRUE(body);
    EXPECT_EQ(std::string(body->data_get(), body->size_get()), "hello");
    section->cache_close(r, false);
    EXPECT_EQ(section->exists("http://o.test:80/w"), 1);
    EXPECT_EQ(section->exists("http://o.test:80/r"), 1);
}

// A buffered download that outlived its wait is shared at once; a plain one only once mapped.
TEST_F(ObjectCache, ReadersOfAnObjectBeingWritten) {
    CACHEMAP *w = section->cache_open(nullptr, "http://o.test:80/b", std::string(HEAD_300), 0x3001);
    ASSERT_NE(w, nullptr);
    (void)section->flag_set(w, CACHE_BUFFERWAIT | CACHE_PREFETCHED);
    CACHEMAP *r = section->cache_open(nullptr, "http://o.test:80/b", "", 0);
    ASSERT_EQ(r, w);
    EXPECT_EQ(section->refcount(w), 2);
    EXPECT_FALSE(section->flag_get(w) & CACHE_INVALID);
    // The one user left marks the object for removal: a transfer for nobody stops.
    section->cache_close(r, false);
    EXPECT_EQ(section->refcount(w), 1);
    EXPECT_TRUE(section->flag_get(w) & CACHE_INVALID);
    section->cache_close(w, true);  // even with the flag still set
    EXPECT_EQ(section->exists("http://o.test:80/b"), 0);
}

// ---- Disk stores ----

namespace {

std::string file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool queued(CacheSection &s, const std::string &path) {
    const std::lock_guard guard(s.unlink_lock);
    return s.unlink_queued.count(path) > 0;
}

// An object cache with one store in a fresh directory, chosen for every connection.
class DiskStore : public ObjectCache {
protected:
    void SetUp() override {
        ObjectCache::SetUp();
        char tmpl[] = "/tmp/cache_store.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        store_add(dir, uint64_t(1) << 30);
        section->update();
        conn.reset(connection_new());
    }
    void TearDown() override {
        conn.reset();
        ObjectCache::TearDown();
        std::filesystem::remove_all(dir);
    }

    Store &store() { return section->stores.front(); }
    void verify_set(int v) {
        section->subsection_get("store")->items.front().fields[6].int_value = v;
        section->update();
    }
    bool put(const std::string &key, const std::string &head, const std::string &body) {
        CACHEMAP *o = section->cache_open(conn.get(), key, head, 1);
        if (!o) return false;
        const bool ok = section->add(o, body.data(), body.size()) == int64_t(body.size());
        section->cache_close(o, true);
        return ok;
    }
    // The body an open serves, or nullopt for a miss.
    std::optional<std::string> get(const std::string &key) {
        CACHEMAP *o = section->cache_open(nullptr, key, "", 0);
        if (!o) return std::nullopt;
        std::string body(CacheSection::body_view_get(o));
        section->cache_close(o, false);
        return body;
    }

    std::string dir;
    ConnPtr conn;
};

const std::string KEY = "http://o.test:80/disk";

}  // namespace

TEST_F(DiskStore, TheFirstAppendMakesTheBucketAndTheFileWithTheObjectBytes) {
    const std::string head = head_with("Cache-Control: max-age=300\r\n", 70000);
    const std::string body(70000, 'q');
    ASSERT_TRUE(put(KEY, head, body));
    char bucket[4];
    snprintf(bucket, sizeof bucket, "%02x", unsigned(hash_key(256, KEY)));
    const std::string path = dir + "/" + bucket + "/" + md5_string(KEY);
    EXPECT_EQ(cache_filename(dir, KEY), path);
    EXPECT_EQ(file_bytes(path), head + body);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(st.st_mtim.tv_sec, fake_now - gmtoffset);
    ASSERT_EQ(stat((dir + "/" + bucket).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(store().objects, 1);
    EXPECT_EQ(store().bytes_used, head.size() + body.size());
    CACHEMAP *o = section->cache_open(nullptr, KEY, "", 0);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(section->flag_get(o) & (CACHE_DISK | CACHE_MEM), CACHE_DISK | CACHE_MEM);
    section->cache_close(o, false);
    // Invalidated for good: counts drop and the file is queued for the unlinker.
    EXPECT_EQ(section->invalidate_key(KEY), 1);
    EXPECT_EQ(store().objects, 0);
    EXPECT_EQ(store().bytes_used, 0u);
    EXPECT_TRUE(queued(*section, path));
}

TEST_F(DiskStore, AnUnmappedObjectIsReadBackFromItsFile) {
    for (const bool verify : {false, true}) {
        SCOPED_TRACE(verify);
        verify_set(verify ? 1 : 0);
        const std::string key = KEY + std::to_string(verify);
        const std::string head = head_with("Cache-Control: max-age=300\r\nLast-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n", 100000);
        std::string body(100000, '\0');
        for (size_t i = 0; i < body.size(); i++) body[i] = char(i * 7 + 3);
        ASSERT_TRUE(put(key, head, body));
        section->force_clean();
        EXPECT_EQ(section->memory_objects_get(), 0);
        EXPECT_EQ(section->exists(key), 1);
        fake_now += 5;
        const auto got = get(key);
        ASSERT_TRUE(got);
        EXPECT_TRUE(*got == body);
        EXPECT_EQ(section->memory_objects_get(), 1);
        section->force_clean();
    }
}

TEST_F(DiskStore, ADamagedFileIsNeverServed) {
    struct Case {
        const char *name;
        std::function<void(std::string &)> damage;
        bool verify;
        const char *line;
    };
    const Case cases[] = {
        {"zero length", [](std::string &b) { b.clear(); }, false, "didn't match journaled data"},
        {"one byte short", [](std::string &b) { b.pop_back(); }, false, "didn't match journaled data"},
        {"one byte long", [](std::string &b) { b += 'x'; }, false, "didn't match journaled data"},
        {"garbage header", [](std::string &b) { b.replace(0, 12, "garbage\x01line"); }, false, "corrupt object"},
        {"body shorter than its length", [](std::string &b) { b.replace(b.find("Length: 5"), 9, "Length: 6"); },
         false, "corrupt object"},
        {"flipped body byte", [](std::string &b) { b.back() ^= 1; }, true, "md5 mismatch"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        verify_set(c.verify ? 1 : 0);
        const std::string key = KEY + "/" + c.name;
        ASSERT_TRUE(put(key, std::string(HEAD_300), "hello"));
        section->force_clean();
        const std::string path = cache_filename(dir, key);
        std::string bytes = file_bytes(path);
        ASSERT_EQ(bytes.size(), HEAD_300.size() + 5);
        c.damage(bytes);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        LogCapture log;
        EXPECT_FALSE(get(key));
        EXPECT_TRUE(log.has(c.line));
        EXPECT_EQ(section->exists(key), 0);
        EXPECT_TRUE(queued(*section, path));
        // Fetched anew, it is stored and served again.
        ASSERT_TRUE(put(key, std::string(HEAD_300), "fresh"));
        EXPECT_FALSE(queued(*section, path));
        EXPECT_EQ(get(key).value_or(""), "fresh");
    }
}

TEST_F(DiskStore, AFileThatCannotBeMadeLeavesTheObjectInMemory) {
    char bucket[4];
    snprintf(bucket, sizeof bucket, "%02x", unsigned(hash_key(256, KEY)));
    std::ofstream(dir + "/" + bucket) << "in the way";
    LogCapture log;
    ASSERT_TRUE(put(KEY, std::string(HEAD_300), "hello"));
    EXPECT_TRUE(log.has("failed to create cache directory structure in store"));
    EXPECT_EQ(get(KEY).value_or(""), "hello");
    EXPECT_EQ(store().objects, 0);
    EXPECT_EQ(store().bytes_used, 0u);
    CACHEMAP *o = section->cache_open(nullptr, KEY, "", 0);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(section->flag_get(o) & CACHE_DISK, 0u);
    section->cache_close(o, false);
}

TEST_F(DiskStore, APolicyOutsideTheTwoMakesNoFile) {
    section->store_policy->int_value = 7;
    ASSERT_TRUE(put(KEY, std::string(HEAD_300), "hello"));
    EXPECT_EQ(get(KEY).value_or(""), "hello");
    EXPECT_TRUE(std::filesystem::is_empty(dir));
}

// A store above its size still takes the new object's file: the clean it asks for makes room.
TEST_F(DiskStore, AStoreAboveItsSizeAsksForACleanAndKeepsStoring) {
    store().bytes_used = store().store_max_size + 1;
    fake_now += 100;
    LogCapture log;
    ASSERT_TRUE(put(KEY, std::string(HEAD_300), "hello"));
    EXPECT_TRUE(log.has("cleaning triggered"));
    EXPECT_EQ(get(KEY).value_or(""), "hello");
    EXPECT_TRUE(std::filesystem::exists(cache_filename(dir, KEY)));
}

TEST_F(DiskStore, AFollowedObjectRereadFromItsFilePassesTheDigest) {
    verify_set(1);
    const std::string head = head_with("Cache-Control: max-age=300\r\n", 200000);
    CACHEMAP *w = section->cache_open(conn.get(), KEY, head, 1);
    ASSERT_NE(w, nullptr);
    const std::string a(100000, 'a'), b(100000, 'b');
    ASSERT_EQ(section->add(w, a.data(), a.size()), 100000);
    CACHEMAP *r = section->cache_open(nullptr, KEY, "", 0);
    ASSERT_NE(r, nullptr);
    std::thread writer([&] {
        (void)section->add(w, b.data(), b.size());
        section->cache_close(w, true);
    });
    auto fb = section->read_filebuf(r);
    writer.join();
    section->cache_close(r, false);
    ASSERT_TRUE(fb);
    section->force_clean();
    LogCapture log;
    EXPECT_EQ(get(KEY).value_or(""), a + b);
    EXPECT_FALSE(log.has("md5 mismatch"));
}

// Another process cuts the file down before or while it is read back: the reader gets the whole
// body or a miss, never part of it; a miss takes the object and its file, and nothing else.
TEST_F(DiskStore, AFileCutByAnotherProcessFailsOnlyItsObject) {
    constexpr int ROUNDS = 20;
    const std::string head = head_with("Cache-Control: max-age=300\r\n", 4000000);
    std::string body(4000000, '\0');
    for (size_t i = 0; i < body.size(); i++) body[i] = char(i * 13 + 1);
    ASSERT_TRUE(put(KEY + "/other", std::string(HEAD_300), "hello"));
    for (int round = 0; round < ROUNDS; round++) {
        // Even rounds let the cut finish before the read; odd ones race it.
        const bool cut_first = round % 2 == 0;
        SCOPED_TRACE(round);
        const std::string key = KEY + "/cut" + std::to_string(round);
        ASSERT_TRUE(put(key, head, body));
        section->force_clean();
        const std::string path = cache_filename(dir, key);
        const char *argv[] = {"truncate", "-s", "1000", path.c_str(), nullptr};
        pid_t child = 0;
        ASSERT_EQ(posix_spawnp(&child, "truncate", nullptr, nullptr, const_cast<char *const *>(argv), environ), 0);
        int status = 0;
        pid_t waited = cut_first ? waitpid(child, &status, 0) : 0;
        const auto got = get(key);
        if (!cut_first) waited = waitpid(child, &status, 0);
        ASSERT_EQ(waited, child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        if (got) {
            EXPECT_FALSE(cut_first);
            EXPECT_TRUE(*got == body);
            (void)section->invalidate_key(key);
        } else {
            EXPECT_EQ(section->exists(key), 0);
            EXPECT_TRUE(queued(*section, path));
        }
    }
    EXPECT_EQ(get(KEY + "/other").value_or(""), "hello");
}

// ---- The unlink queue ----

namespace {

bool until(const std::function<bool()> &cond, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polling a condition with a deadline
    }
    return true;
}

}  // namespace

TEST_F(DiskStore, AQueuedPathIsHeldOnceAndAZapCancelsIt) {
    const std::string path = dir + "/f";
    std::ofstream(path) << "x";
    section->unlink_list_add(path);
    section->unlink_list_add(path);
    {
        const std::lock_guard guard(section->unlink_lock);
        EXPECT_EQ(section->unlink_list.size(), 1u);
        EXPECT_EQ(section->unlink_count, 1);
    }
    section->unlink_list_zap(dir + "/absent");
    section->unlink_list_zap(path);  // re-created: must survive the thread
    std::jthread t([&](std::stop_token st) { section->unlink_run(st); });
    const std::string marker = dir + "/marker";
    std::ofstream(marker) << "x";
    section->unlink_list_add(marker);
    ASSERT_TRUE(until([&] { return !std::filesystem::exists(marker); }));
    EXPECT_TRUE(std::filesystem::exists(path));
    const std::lock_guard guard(section->unlink_lock);
    EXPECT_EQ(section->unlink_count, 0);
}

TEST_F(DiskStore, TheUnlinkerEmptiesALargeBacklog) {
    constexpr int FILES = 5000;
    for (int i = 0; i < FILES; i++) {
        const std::string p = dir + "/b" + std::to_string(i);
        std::ofstream(p) << "x";
        section->unlink_list_add(p);
    }
    std::jthread t([&](std::stop_token st) { section->unlink_run(st); });
    ASSERT_TRUE(until([&] { return std::filesystem::is_empty(dir); }));
}

TEST_F(DiskStore, AZapOfTheFileBeingDeletedReturnsAfterTheDeletion) {
    std::jthread t([&](std::stop_token st) { section->unlink_run(st); });
    for (int i = 0; i < 200; i++) {
        const std::string p = dir + "/z" + std::to_string(i);
        std::ofstream(p) << "x";
        section->unlink_list_add(p);
        // Whenever the zap returns, the file is either deleted or still queued-off and kept:
        // creating it again afterwards must leave it in place.
        section->unlink_list_zap(p);
        std::ofstream(p) << "y";
    }
    const std::string marker = dir + "/marker";
    std::ofstream(marker) << "x";
    section->unlink_list_add(marker);
    ASSERT_TRUE(until([&] { return !std::filesystem::exists(marker); }));
    for (int i = 0; i < 200; i++) EXPECT_TRUE(std::filesystem::exists(dir + "/z" + std::to_string(i))) << i;
}

TEST_F(DiskStore, WorkersAddAndZapWhileTheUnlinkerDeletes) {
    std::jthread t([&](std::stop_token st) { section->unlink_run(st); });
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; w++)
        workers.emplace_back([&, w] {
            for (int i = 0; i < 300; i++) {
                const std::string p = dir + "/w" + std::to_string(w) + "_" + std::to_string(i % 20);
                section->unlink_list_add(p);
                if (i % 3 == 0) section->unlink_list_zap(p);
            }
        });
    for (auto &w : workers) w.join();
    ASSERT_TRUE(until([&] {
        const std::lock_guard guard(section->unlink_lock);
        return section->unlink_list.empty() && section->unlink_current.empty();
    }));
    const std::lock_guard guard(section->unlink_lock);
    EXPECT_EQ(section->unlink_count, 0);
    EXPECT_TRUE(section->unlink_queued.empty());
}

// A reload keeps the files of a store it keeps, and lets go of objects only a dropped store held.
// The sweep after a reading takes a file for an orphan when no object of the table owns it; a
// writer that gives the key a file after the table was looked at, before the orphans are queued,
// keeps it.
TEST_F(DiskStore, TheSweepKeepsAFileAKeyIsGivenWhileItDecides) {
    const std::string other = "http://o.test:80/other";
    ASSERT_TRUE(put(other, std::string(HEAD_300), "other"));
    ASSERT_TRUE(put(KEY, std::string(HEAD_300), "first"));
    const std::string path = cache_filename(dir, KEY);
    // Dropped: its file stays until the unlinker (not running here) deletes it.
    EXPECT_EQ(section->invalidate_key(KEY), 1);
    ASSERT_TRUE(queued(*section, path));
    bool made = false;
    during_next_digest = [&] { made = put(KEY, std::string(HEAD_300), "again"); };
    {
        const auto guard = section->mutex_lock();
        store().journal->sweep_due = true;
    }
    section->journal_service();
    EXPECT_EQ(during_next_digest, nullptr);
    ASSERT_TRUE(made);
    EXPECT_FALSE(queued(*section, path));
    EXPECT_TRUE(file_bytes(path).ends_with("again"));
    EXPECT_EQ(get(KEY).value_or(""), "again");
}

TEST_F(DiskStore, AReloadKeepsTheFilesOfTheStoresItKeeps) {
    ASSERT_TRUE(put(KEY, std::string(HEAD_300), "hello"));
    section->force_clean();
    section->update();
    EXPECT_EQ(store().objects, 1);
    EXPECT_EQ(store().bytes_used, HEAD_300.size() + 5);
    EXPECT_EQ(get(KEY).value_or(""), "hello");
    section->force_clean();
    section->subsection_get("store")->items.clear();
    section->update();
    EXPECT_EQ(section->exists(KEY), 0);
    EXPECT_FALSE(get(KEY));
    ASSERT_TRUE(put(KEY, std::string(HEAD_300), "again"));
    EXPECT_EQ(get(KEY).value_or(""), "again");
}

// Only a 304 or two equal dates that both parsed confirm a copy: a missing or unreadable date
// must never let a changed answer be thrown away for the stale copy.
TEST(CacheRules, ConfirmationOfARevalidation) {
    const time_t t = 1'700'000'000;
    struct Case {
        int status;
        time_t stored, answer;
        bool want;
    };
    constexpr Case CASES[] = {
        {304, 0, 0, true},     {304, t, t + 5, true},  {200, t, t, true},      {200, t, t + 1, false},
        {200, t, 0, false},    {200, 0, t, false},     {200, 0, 0, false},     {200, -1, -1, false},
        {200, t, -1, false},   {200, -1, t, false},
    };
    for (const auto &c : CASES) {
        SCOPED_TRACE(std::to_string(c.status) + " " + std::to_string(c.stored) + " " + std::to_string(c.answer));
        EXPECT_EQ(cache_validation_confirms(c.status, c.stored, c.answer), c.want);
    }
}

// The date reader behind stored and answered Last-Modified: GMT whatever the zone and locale,
// 64-bit past 2038, -1 for what does not parse.
TEST(CacheRules, HttpDatesReadAsGmtInAnyZoneAndLocale) {
    struct Case {
        const char *text;
        time_t want;
    };
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Thu, 01 Jan 2099 00:00:00 GMT", time_t(4070908800LL)},
        {"0", -1},
        {"garbage", -1},
        {"", -1},
    };
    const char *saved_tz = getenv("TZ");
    const std::string saved = saved_tz ? saved_tz : "";
    for (const char *zone : {"America/New_York", "Asia/Kolkata"}) {
        setenv("TZ", zone, 1);
        tzset();
        // A locale with other day and month names must not change what is read.
        const char *locale = setlocale(LC_TIME, "de_DE.UTF-8");
        if (!locale) locale = setlocale(LC_TIME, "C.UTF-8");
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(zone) + " | " + c.text + (locale ? " (de_DE)" : ""));
            EXPECT_EQ(http_date_parse(c.text), c.want);
        }
        setlocale(LC_TIME, "C");
    }
    if (saved_tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST_F(ObjectCache, ValidatedClearsTheMarkAndCountsAsAFreshFetch) {
    const time_t t = fake_now;
    struct Case {
        std::string lines;
        bool expired_after;  // at the next open, 200 s after the confirmation
        time_t last_modified;
    };
    const std::vector<Case> cases = {
        // A relative lifetime starts again at the confirmation.
        {"Cache-Control: max-age=300\r\nLast-Modified: " + http_date(t - 50) + "\r\n", false, t - 50},
        // An absolute Expires is not moved by it.
        {"Expires: " + http_date(t + 100) + "\r\n", true, 0},
        {"Cache-Control: max-age=300\r\nLast-Modified: garbage\r\n", false, -1},
    };
    refresh_add(1, 0, 86400, 3600, 10);
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lines);
        fake_now = t;
        const std::string key = "http://o.test:80/v" + std::to_string(n++);
        ASSERT_TRUE(store_object(key, head_with(c.lines, 5), "hello"));
        CACHEMAP *o = section->cache_open(nullptr, key, "", 0);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(section->mtime_get(o), t);
        EXPECT_EQ(section->last_modified_get(o), c.last_modified);
        fake_now = t + 1000;
        auto req = request_of("GET http://o.test/v HTTP/1.1\r\nCache-Control: no-cache\r\n");
        ASSERT_TRUE(section->check(o, *req).flags & CACHE_VALIDATE);
        section->validated(o);
        EXPECT_FALSE(section->flag_get(o) & CACHE_VALIDATE);
        EXPECT_EQ(section->mtime_get(o), t + 1000);
        section->cache_close(o, false);
        fake_now = t + 1200;
        CACHEMAP *again = section->cache_open(nullptr, key, "", 0);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(bool(section->flag_get(again) & CACHE_EXPIRED), c.expired_after);
        section->cache_close(again, false);
    }
    fake_now = t;
}

TEST_F(ObjectCache, SearchListsOrRemovesTheMatchesWithoutUsers) {
    ASSERT_TRUE(store_object("http://o.test:80/a", std::string(HEAD_300), "hello"));
    ASSERT_TRUE(store_object("nokey", std::string(HEAD_300), "hello"));
    const time_t first = fake_now;
    fake_now += 100;
    ASSERT_TRUE(store_object("http://o.test:80/later", head_with("Cache-Control: max-age=300\r\n", 3000),
                             std::string(3000, 'x')));
    ASSERT_TRUE(store_object("http://o.test:80/held", std::string(HEAD_300), "hello"));
    CACHEMAP *held = section->cache_open(nullptr, "http://o.test:80/held", "", 0);
    ASSERT_NE(held, nullptr);

    const auto keys = [](const CacheSearchResult &r) {
        std::set<std::string> out;
        for (const CacheFound &f : r.found) out.insert(f.key);
        return out;
    };
    CacheQuery all;
    all.modified_before = all.accessed_before = fake_now;
    const CacheSearchResult info = section->search(all, false);
    EXPECT_TRUE(info.found.empty());
    EXPECT_EQ(info.memory_objects, 4);
    EXPECT_GT(info.memory_used, 3000u);
    EXPECT_EQ(info.memory_size, uint64_t(64) << 20);

    const RegexPtr ends_a = reg_compile("/A$", REG_POSIX_ICASE);
    struct Case {
        const char *what;
        CacheQuery query;
        std::set<std::string> listed;
    };
    CacheQuery early = all, late = all, small = all, large = all, pattern = all;
    early.modified_before = first;
    late.accessed_after = first + 1;
    small.max_size = 200;
    large.min_size = 3000;
    pattern.pattern = ends_a.get();
    const std::vector<Case> cases = {
        {"every object without users", all, {"http://o.test:80/a", "nokey", "http://o.test:80/later"}},
        {"modified up to the first", early, {"http://o.test:80/a", "nokey"}},
        {"accessed after the first", late, {"http://o.test:80/later"}},
        {"small", small, {"http://o.test:80/a", "nokey"}},
        {"large", large, {"http://o.test:80/later"}},
        {"pattern without case", pattern, {"http://o.test:80/a"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const CacheSearchResult r = section->search(c.query, true);
        EXPECT_EQ(keys(r), c.listed);
        for (const CacheFound &f : r.found) EXPECT_TRUE(f.mem && !f.disk);
    }

    CacheQuery remove = early;
    remove.remove = true;
    const CacheSearchResult removed = section->search(remove, true);
    EXPECT_EQ(removed.removed, 2);  // the key without a scheme too
    EXPECT_TRUE(removed.found.empty());
    EXPECT_EQ(section->exists("http://o.test:80/a"), 0);
    EXPECT_EQ(section->exists("nokey"), 0);
    remove = all;
    remove.remove = true;
    EXPECT_EQ(section->search(remove, true).removed, 1);
    EXPECT_EQ(section->exists("http://o.test:80/held"), 1);  // in use: never removed
    section->cache_close(held, false);
    EXPECT_EQ(section->search(all, false).memory_objects, 1);
}

// ---- Eviction ----

namespace {

// A store of 12,000,000 bytes and objects of a little over 1,000,000 bytes, all stored at once
// and then used at chosen times: the clean's targets and bands decide which files go. The
// interval keeps every clean away until clean_at.
class Eviction : public DiskStore {
protected:
    static constexpr uint64_t BODY = 1000000;
    static constexpr time_t INTERVAL = 5000;

    void SetUp() override {
        DiskStore::SetUp();
        start = fake_now;
        section->clean_interval->uint_value = unsigned(INTERVAL);
        store_set(12000000, 1000);
    }
    void store_set(uint64_t max_size, uint32_t free_extra) {
        auto &fields = section->subsection_get("store")->items.front().fields;
        fields[4].long_value = max_size;
        fields[5].uint_value = free_extra;
        section->update();
    }
    // Stores one object per key and uses each at start + its offset.
    void fill(const std::vector<std::string> &keys, const std::vector<time_t> &used_at) {
        const std::string head = head_with("Cache-Control: max-age=30000\r\n", BODY);
        const std::string body(BODY, 'e');
        fake_now = start + 1;
        for (const auto &k : keys) ASSERT_TRUE(put(k, head, body)) << k;
        object_size = head.size() + BODY;
        for (size_t i = 0; i < keys.size(); i++) {
            fake_now = start + used_at[i];
            ASSERT_TRUE(get(keys[i])) << keys[i];
        }
    }
    // Runs a clean as an open under memory pressure does: the memory size just below the use, so
    // the record bound it gives stays far above these few objects.
    void clean_at(time_t when) {
        fake_now = when;
        const uint64_t size = section->memory_size->long_value;
        ASSERT_GT(section->memory_used_get(), 1u);
        section->memory_size->long_value = section->memory_used_get() - 1;
        EXPECT_EQ(section->cache_open(nullptr, "http://o.test:80/absent", "", 0), nullptr);
        section->memory_size->long_value = size;
    }
    // The indexes of the keys still in the table; the others' files are queued for deletion.
    std::vector<int> kept(const std::vector<std::string> &keys) {
        std::vector<int> out;
        for (size_t i = 0; i < keys.size(); i++) {
            if (section->exists(keys[i]))
                out.push_back(int(i));
            else
                EXPECT_TRUE(queued(*section, cache_filename(dir, keys[i]))) << keys[i];
        }
        return out;
    }
    void drop(const std::vector<std::string> &keys) {
        for (const auto &k : keys) (void)section->invalidate_key(k);
        ASSERT_EQ(store().bytes_used, 0u);
        section->last_clean = start;
        section->clean_state = CLEAN_OK;
    }

    time_t start = 0;
    uint64_t object_size = 0;
};

std::vector<int> range_of(int from, int to) {
    std::vector<int> v;
    for (int i = from; i < to; i++) v.push_back(i);
    return v;
}

std::vector<std::string> keys_of(int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; i++) v.push_back("http://o.test:80/e" + std::to_string(i));
    return v;
}

}  // namespace

// A store over its size (or full) is cleaned to its use less the larger of its free extra and
// 10,000,000 bytes, least recently used first; one within its size loses no file.
TEST_F(Eviction, AStoreIsCleanedOldestFirstDownToItsTarget) {
    struct Case {
        const char *name;
        uint64_t max_size;
        uint32_t free_extra;
        bool full;
        int touched;  // an early object used again last, -1 for none
        std::vector<int> kept;
    };
    const Case cases[] = {
        {"within its size", 100000000, 0, false, -1, range_of(0, 15)},
        {"over it: 10,000,000 at least", 12000000, 1000, false, -1, range_of(10, 15)},
        {"a larger free extra", 12000000, 12000000, false, -1, range_of(12, 15)},
        {"the early object used again", 12000000, 1000, false, 1, {1, 11, 12, 13, 14}},
        {"full within its size", 100000000, 0, true, -1, range_of(10, 15)},
        {"a negative target", 100000000, 20000000, true, -1, {}},
    };
    const auto keys = keys_of(15);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        store_set(c.max_size, c.free_extra);
        std::vector<time_t> used_at;
        for (int i = 0; i < 15; i++) used_at.push_back(10 + i);
        if (c.touched >= 0) used_at[size_t(c.touched)] = 100;
        fill(keys, used_at);
        store().full = c.full;
        clean_at(start + 2 * INTERVAL);
        EXPECT_EQ(kept(keys), c.kept);
        EXPECT_EQ(store().bytes_used, c.kept.size() * object_size);
        EXPECT_EQ(store().objects, int(c.kept.size()));
        // Every object without users left memory; the ones kept are read back from their files.
        EXPECT_EQ(section->memory_objects_get(), 0);
        for (int i : c.kept) EXPECT_EQ(get(keys[size_t(i)]).value_or("").size(), BODY) << i;
        drop(keys);
    }
}

// Disk-only objects cost nothing of memory_size; their records are bounded by memory_size / 512
// on their own, and a clean past that bound takes the oldest disk objects while caching goes on.
TEST_F(DiskStore, RecordsAreBoundedApartFromTheMemoryTheyDoNotHold) {
    constexpr int OVER = 2100;
    section->memory_size->long_value = uint64_t(1) << 20;  // a bound of 2048 records
    section->memory_free_extra->long_value = 0;
    const uint64_t bound = section->record_max_get();
    ASSERT_EQ(bound, 2048u);
    const time_t start = fake_now;
    const std::string head = head_with("Cache-Control: max-age=30000\r\n", 5);
    std::vector<std::string> keys;
    for (int i = 0; i < OVER; i++) {
        keys.push_back("http://o.test:80/r" + std::to_string(i));
        fake_now = start + 1 + i / 100;  // well within the clean interval
        ASSERT_TRUE(put(keys.back(), head, "hello")) << i;
        // Unmapped now and then, as cleans would: only records remain of the older ones.
        if (i % 100 == 99) section->force_clean();
    }
    section->force_clean();
    EXPECT_EQ(section->memory_used_get(), 0u);
    EXPECT_EQ(section->records_get(), uint64_t(OVER));
    // Over the bound before a clean may run: no pause and no warning state.
    EXPECT_EQ(section->clean_state_get(), CLEAN_OK);
    EXPECT_EQ(cache_next_get(), 0);
    EXPECT_EQ(get(keys.back()).value_or(""), "hello");
    EXPECT_EQ(cache_next_get(), 0);

    fake_now = start + 1000;
    EXPECT_EQ(get("http://o.test:80/absent"), std::nullopt);
    const uint64_t target = bound - bound / CACHE_RECORD_CLEAN_SHARE;
    EXPECT_EQ(section->records_get(), target);
    EXPECT_EQ(section->clean_state_get(), CLEAN_OK);
    EXPECT_EQ(cache_next_get(), 0);
    // The oldest went, with their files queued (the first three seconds whole, 300 objects, then
    // some of the fourth in table order); the newer ones are still read back.
    EXPECT_EQ(section->exists(keys.front()), 0);
    EXPECT_TRUE(queued(*section, cache_filename(dir, keys.front())));
    EXPECT_EQ(section->exists(keys[299]), 0);
    EXPECT_EQ(get(keys[400]).value_or(""), "hello");
    EXPECT_EQ(store().objects, int(target));
    const CacheSearchResult r = section->search(CacheQuery{}, false);
    EXPECT_EQ(r.records, target);
    EXPECT_EQ(r.record_max, bound);
}

// Bands are (newest - oldest) / 128 + 1 seconds wide and each releases its objects in table
// order: within a band a later use does not save an object that comes first in the table.
TEST_F(Eviction, ObjectsOfOneBandGoInTableOrder) {
    // Two keys whose buckets put the second before the first.
    std::string early = "http://o.test:80/early", late;
    for (int i = 0; late.empty(); i++) {
        const std::string k = "http://o.test:80/late" + std::to_string(i);
        if (hash_key(CACHE_HASH_SIZE, k) < hash_key(CACHE_HASH_SIZE, early)) late = k;
    }
    struct Case {
        const char *name;
        time_t newest;  // offset of the newest use: 1281 makes bands 11 s wide, 24 makes them 1 s
        bool early_kept, late_kept;
    };
    const Case cases[] = {
        {"one band holds both", 1281, true, false},
        {"one second per band", 24, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Nine in the first band, the two in the second (early used before late), two newer.
        std::vector<std::string> keys = keys_of(9);
        std::vector<time_t> used_at = {1, 2, 3, 4, 5, 6, 7, 8, 9};
        keys.push_back(early);
        used_at.push_back(14);
        keys.push_back(late);
        used_at.push_back(20);
        keys.push_back("http://o.test:80/newer");
        used_at.push_back(c.newest - 1);
        keys.push_back("http://o.test:80/newest");
        used_at.push_back(c.newest);
        fill(keys, used_at);
        // 13 objects, 10,000,000 bytes to free: ten go.
        clean_at(start + 2 * INTERVAL);
        EXPECT_EQ(section->exists(early), c.early_kept ? 1 : 0);
        EXPECT_EQ(section->exists(late), c.late_kept ? 1 : 0);
        EXPECT_EQ(kept(keys).size(), 3u);
        drop(keys);
    }
}

// A discard-only object survives a clean while it is younger than a minute, even as the oldest,
// and goes at the first clean after that.
TEST_F(ObjectCache, ADiscardOnlyObjectGoesOnceAMinuteOld) {
    constexpr int DISCARD_OPEN = int(CACHE_DISCARD | CACHE_FORCE | CACHE_OPEN_CREATE);
    struct Case {
        int age;
        bool survives;
    };
    const Case cases[] = {{1, true}, {59, true}, {60, true}, {61, false}, {3600, false}};
    const time_t t = fake_now;
    section->clean_interval->uint_value = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.age);
        fake_now = t - c.age;
        ASSERT_TRUE(store_object("http://o.test:80/d", std::string(HEAD_300), "hello", DISCARD_OPEN));
        fake_now = t - c.age + 1;
        ASSERT_TRUE(store_object("http://o.test:80/n", std::string(HEAD_300), "hello"));
        fake_now = t;
        section->last_clean = 0;
        section->memory_size->long_value = 1;
        EXPECT_EQ(section->cache_open(nullptr, "http://o.test:80/none", "", 0), nullptr);
        section->memory_size->long_value = uint64_t(64) << 20;
        EXPECT_EQ(section->exists("http://o.test:80/d"), c.survives ? 1 : 0);
        EXPECT_EQ(section->exists("http://o.test:80/n"), 0);
        (void)section->invalidate_key("http://o.test:80/d");
    }
}

// The clean states and the caching pause: every move of a clean, with the lines it logs.
TEST_F(ObjectCache, CleanStatesAndThePauseTheyPush) {
    const int pause = cache_pause_get();
    constexpr time_t I = 10;
    struct Case {
        const char *name;
        int state_before;
        time_t since_last;     // seconds since the last clean
        bool object_in_use;    // the memory above the threshold is held by a user
        time_t next_before;    // next_cache before, relative to now
        int state_after;
        time_t next_after;     // relative to now
        time_t last_after;     // last_clean afterwards, relative to now
        std::vector<std::string> lines;
        std::vector<std::string> absent;
        bool spare = false;    // one more object without users, for the clean to free
        bool no_margin = false;  // memory_free_extra equal to memory_size: the threshold is 0
    };
    const Case cases[] = {
        {"too early in the normal state warns", CLEAN_OK, 4, false, 0, CLEAN_WARNED, -4 + I + pause, -4,
         {"can not clean for next 6 seconds", "maybe too less"}, {"cleaning triggered"}},
        {"too early once warned stays silent", CLEAN_WARNED, 4, false, 0, CLEAN_WARNED, 0, -4, {},
         {"can not clean", "maybe too less", "cleaning triggered"}},
        {"too early under pressure stays silent", CLEAN_PRESSURE, 4, false, 0, CLEAN_WARNED, 0, -4, {},
         {"can not clean"}},
        {"a clean that frees memory", CLEAN_WARNED, I, false, 0, CLEAN_OK, 0, 0,
         {"cleaning triggered", "before cleaning: memory:", "after cleaning: memory:"}, {"underdimensioned"}},
        {"nothing to clean pushes the pause", CLEAN_UNDERSIZED, I + 5, true, 0, CLEAN_UNDERSIZED, I + pause, 0,
         {"cleaning triggered", "cache: no new objects to clean"}, {"before cleaning"}},
        {"nothing to clean leaves a later pause", CLEAN_OK, I + 5, true, I + 61, CLEAN_OK, I + 61, 0,
         {"cache: no new objects to clean"}, {}},
        {"memory in use above the threshold", CLEAN_OK, I, true, 0, CLEAN_UNDERSIZED, I + pause, 0,
         {"cache: memory cache: underdimensioned, please consider increasing memory cache size, new responses after " +
          std::to_string(I + pause) + " seconds will be cached"},
         {}, true, true},
    };
    const time_t t = fake_now;
    section->clean_interval->uint_value = unsigned(I);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake_now = t;
        ASSERT_TRUE(store_object("http://o.test:80/s", std::string(HEAD_300), "hello"));
        CACHEMAP *held = c.object_in_use ? section->cache_open(nullptr, "http://o.test:80/s", "", 0) : nullptr;
        if (c.spare) {
            ASSERT_TRUE(store_object("http://o.test:80/x", std::string(HEAD_300), "hello"));
        }
        // A writer's append asks for the clean; the memory without it is just above the size.
        CACHEMAP *w = section->cache_open(nullptr, "http://o.test:80/w", std::string(HEAD_300), 1);
        ASSERT_NE(w, nullptr);
        section->clean_state = c.state_before;
        section->last_clean = t - c.since_last;
        {
            std::unique_lock guard(no_cache);
            next_cache = t + c.next_before;
        }
        section->memory_size->long_value = section->memory_used_get() - 1;
        section->memory_free_extra->long_value = c.no_margin ? section->memory_size->long_value : 0;
        {
            LogCapture log;
            EXPECT_EQ(section->add(w, "hello", 5), 5);
            for (const auto &l : c.lines) EXPECT_TRUE(log.has(l)) << l;
            for (const auto &l : c.absent) EXPECT_FALSE(log.has(l)) << l;
        }
        if (c.spare) {
            EXPECT_EQ(section->exists("http://o.test:80/x"), 0);
        }
        EXPECT_EQ(section->clean_state_get(), c.state_after);
        EXPECT_EQ(cache_next_get(), t + c.next_after);
        EXPECT_EQ(section->last_clean_get(), t + c.last_after);
        section->memory_size->long_value = uint64_t(64) << 20;
        section->memory_free_extra->long_value = uint64_t(8) << 20;
        section->cache_close(w, true);
        if (held) section->cache_close(held, false);
        (void)section->invalidate_key("http://o.test:80/s");
        (void)section->invalidate_key("http://o.test:80/w");
    }
}

// With one object, or every object used in the same second, one band takes them all, in table
// order.
TEST_F(Eviction, OneBandTakesEveryObjectInTableOrder) {
    struct Case {
        const char *name;
        int objects;
        bool full;
        size_t kept;
    };
    const Case cases[] = {
        {"one object in a full store", 1, true, 0},
        {"oldest equals newest", 13, false, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto keys = keys_of(c.objects);
        fill(keys, std::vector<time_t>(keys.size(), 7));
        store().full = c.full;
        clean_at(start + 2 * INTERVAL);
        std::vector<std::string> by_table = keys;
        std::sort(by_table.begin(), by_table.end(), [](const std::string &a, const std::string &b) {
            return hash_key(CACHE_HASH_SIZE, a) < hash_key(CACHE_HASH_SIZE, b);
        });
        std::vector<std::string> want(by_table.end() - ptrdiff_t(c.kept), by_table.end()), got;
        for (const int i : kept(keys)) got.push_back(keys[size_t(i)]);
        std::sort(want.begin(), want.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want);
        drop(keys);
    }
}

// A store over its size in a refused clean is named with its advice, once.
TEST_F(Eviction, ARefusedCleanNamesAnOversizedStoreOnce) {
    store().bytes_used = 13000000;
    section->clean_state = CLEAN_OK;
    section->last_clean = start;
    LogCapture log;
    ASSERT_TRUE(put(KEY, std::string(HEAD_300), "hello"));
    ASSERT_TRUE(put(KEY + "2", std::string(HEAD_300), "hello"));
    EXPECT_EQ(log.count("cache: disk store: " + dir + ", entries: "), 1);
    EXPECT_EQ(log.count("cache: disk store " + dir + " is underdimensioned, please consider increasing it"), 1);
    EXPECT_FALSE(log.has("cleaning triggered"));
    EXPECT_EQ(section->clean_state_get(), CLEAN_WARNED);
    store().bytes_used -= 13000000;
}

// The orderly finish empties the queue whatever else holds the locks, and rewrites the journals
// only when the cache mutex can be had: never by the thread that holds it, and within its wait.
TEST_F(DiskStore, TheOrderlyFinishDrainsTheQueueAndRewritesWhenTheMutexIsFree) {
    ASSERT_NE(store().journal, nullptr);
    auto queue_files = [&](const char *tag) {
        std::vector<std::string> paths;
        for (int i = 0; i < 3; i++) {
            paths.push_back(dir + "/" + tag + std::to_string(i));
            std::ofstream(paths.back()) << "x";
            section->unlink_list_add(paths.back());
        }
        return paths;
    };
    auto gone = [](const std::vector<std::string> &paths) {
        for (const auto &p : paths)
            if (std::filesystem::exists(p)) return false;
        return true;
    };
    {
        const auto paths = queue_files("a");
        LogCapture log;
        EXPECT_EQ(section->graceful_exit(), 1);
        EXPECT_TRUE(gone(paths));
        EXPECT_TRUE(std::filesystem::exists(dir + "/journal"));
        EXPECT_FALSE(std::filesystem::exists(dir + "/journal.new"));
        EXPECT_TRUE(log.has("cache: starting graceful exit"));
        EXPECT_TRUE(log.has("cache: starting graceful done"));
        const std::lock_guard guard(section->unlink_lock);
        EXPECT_EQ(section->unlink_count, 0);
        EXPECT_TRUE(section->unlink_list.empty());
    }
    {
        // The failing thread itself holds the mutex: no wait, no rewrite, the queue still goes.
        const auto paths = queue_files("b");
        const auto held = section->mutex_lock();
        EXPECT_TRUE(cache_mutex_held_here());
        EXPECT_EQ(section->graceful_exit(), -1);
        EXPECT_TRUE(gone(paths));
    }
    EXPECT_FALSE(cache_mutex_held_here());
    {
        // Another thread lets it go within the wait.
        std::atomic<bool> locked{false}, release{false};
        std::thread holder([&] {
            const auto held = section->mutex_lock();
            locked = true;
            while (!release) std::this_thread::yield();
        });
        ASSERT_TRUE(until([&] { return locked.load(); }));
        std::thread finisher([&] { EXPECT_EQ(section->graceful_exit(), 1); });
        release = true;
        finisher.join();
        holder.join();
    }
    {
        // Another thread that never lets it go: the finish gives up the rewrite.
        std::atomic<bool> locked{false}, release{false};
        std::thread holder([&] {
            const auto held = section->mutex_lock();
            locked = true;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
        ASSERT_TRUE(until([&] { return locked.load(); }));
        const auto paths = queue_files("c");
        EXPECT_EQ(section->graceful_exit(), -1);
        EXPECT_TRUE(gone(paths));
        release = true;
        holder.join();
    }
}

// Cleans, the unlinker, the orderly finish and workers at once (run under the thread sanitizer).
TEST_F(DiskStore, CleansTheUnlinkerTheFinishAndWorkersTogether) {
    static std::atomic<time_t> clock_now{0};
    clock_now = fake_now;
    cache_clock_set([] { return clock_now.load(); });
    section->clean_interval->uint_value = 1;
    section->memory_size->long_value = 300000;
    section->memory_free_extra->long_value = 100000;
    auto &fields = section->subsection_get("store")->items.front().fields;
    fields[4].long_value = 400000;
    section->update();
    std::jthread unlinker([&](std::stop_token st) { section->unlink_run(st); });
    std::atomic<bool> done{false};
    std::thread ticker([&] {
        while (!done) {
            clock_now++;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; w++)
        workers.emplace_back([&, w] {
            ConnPtr c(connection_new());
            const std::string body(20000 + w * 1000, char('a' + w));
            const std::string head = head_with("Cache-Control: max-age=300\r\n", body.size());
            for (int i = 0; i < 150; i++) {
                const std::string key = "http://o.test:80/t" + std::to_string((i * 7 + w) % 40);
                if (CACHEMAP *o = section->cache_open(nullptr, key, "", 0)) {
                    // Whichever worker wrote it, the body is one of theirs, whole.
                    const CacheInfo info = section->info_get(o);
                    if (info.complete) {
                        const std::string_view got = CacheSection::body_view_get(o);
                        EXPECT_TRUE(got.size() >= 20000 && got.size() <= 23000 &&
                                    got.find_first_not_of(got[0]) == std::string_view::npos);
                    }
                    section->cache_close(o, false);
                } else if (CACHEMAP *n = section->cache_open(c.get(), key, head, 1)) {
                    (void)section->add(n, body.data(), body.size());
                    section->cache_close(n, true);
                }
            }
        });
    std::thread finisher([&] {
        for (int i = 0; i < 3; i++) (void)section->graceful_exit();
    });
    for (auto &w : workers) w.join();
    finisher.join();
    done = true;
    ticker.join();
    cache_clock_set(fake_clock);
    EXPECT_LE(store().bytes_used, uint64_t(400000) + 4 * 22000 + 10000000);
}

// ---- Store journal ----

namespace {

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

int fields_of(const std::string &line) { return int(std::count(line.begin(), line.end(), '\t')) + 1; }

const std::string MD5_32 = "0123456789abcdef0123456789abcdef";

}  // namespace

TEST(JournalLine, EscapeRoundTripsEveryByteAndNeverSplitsALine) {
    for (int c = 0; c < 256; c++) {
        SCOPED_TRACE(c);
        const std::string key = "http://o.test:80/" + std::string(1, char(c)) + "%0a%" + std::string(1, char(c));
        const std::string escaped = journal_key_escape(key);
        for (const char e : escaped) {
            const auto u = static_cast<unsigned char>(e);
            EXPECT_FALSE(u < 0x20 || u == 0x7f);
        }
        EXPECT_EQ(journal_key_unescape(escaped), key);
        JournalRecord r;
        r.flags = int(CACHE_DISK);
        r.key = key;
        r.size = uint64_t(1) << 40;
        r.mtime = r.atime = 1'700'000'000;
        std::string line;
        journal_line_format(line, r);
        ASSERT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
        ASSERT_EQ(line.back(), '\n');
        line.pop_back();
        EXPECT_EQ(fields_of(line), 10);
        EXPECT_EQ(journal_line_parse(line), r);
    }
    EXPECT_EQ(journal_key_escape("a%0ab\tc\r\n\x7f"), "a%250ab%09c%0D%0A%7F");
}

TEST(JournalLine, ParsesStrictlyWithinTheLineShape) {
    struct Case {
        const char *line;
        bool ok;
        int fields;
    };
    const std::string md5 = MD5_32;
    const Case cases[] = {
        {"128\thttp://a/\t10\t5\t6\t1\t2\t3\t4\t0", true, 10},
        {"128\thttp://a/\t10\t5\t6\t1\t2\t3\t4\t0123456789abcdef0123456789abcdef", true, 10},
        {"128\thttp://a/\t10\t5\t6\t1\t2\t3\t4", true, 9},
        {"128\thttp://a/\t10\t5\t6", true, 5},
        {"128\thttp://a/\t10\t5\t6\t1\t2", true, 7},
        {"-1\thttp://a/\t10\t5\t6", true, 5},
        {"128\thttp://a/\t18446744073709551615\t5\t6", true, 5},
        {"128\thttp://a/\t10", false, 0},                                         // three fields
        {"128\thttp://a/\tten\t5\t6\t1\t2\t3\t4\t0", false, 0},                  // size not a number
        {"128\thttp://a/\t10\t5\t6\t1\t2\t3\t4\t0123456789abcdef0123456789abcde", false, 0},  // 31 digits
        {"128\thttp://a/\t10\t5\t6\t1\t2\t3\t4\t0123456789ABCDEF0123456789ABCDEF", false, 0},  // upper case
        {"128\thttp://a/\t18446744073709551616\t5\t6", false, 0},                 // 2^64
        {"128\thttp://a/\t10\t253402300799\t253402300799", true, 5},             // 9999-12-31 23:59:59
        {"128\thttp://a/\t10\t253402300800\t6", false, 0},                     // a time past the year 9999
        {"128\thttp://a/\t10\t5\t9223372036854775807", false, 0},
        {"128\thttp://a/\t+10\t5\t6", false, 0},
        {"128\thttp://a/\t10 \t5\t6", false, 0},
        {"128\thttp://a/\t10\t5\t6\t2147483648\t2\t3\t4\t0", false, 0},           // age past int
        {"2147483648\thttp://a/\t10\t5\t6", false, 0},
        {"128\thttp://a/\t10\t\t5\t6", false, 0},                                 // empty field
        {"128\thttp://a/\tb\t10\t5\t6\t1\t2\t3\t4\t0", false, 0},                 // raw TAB in a key
        {"128\thttp://a/%zz\t10\t5\t6", false, 0},                                 // malformed escape
        {"128\thttp://a/%2\t10\t5\t6", false, 0},
        {"128\t\t10\t5\t6", false, 0},
        {"128\t%00\t10\t5\t6", true, 5},
        {"garbage", false, 0},
        {"", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        const auto r = journal_line_parse(c.line);
        ASSERT_EQ(bool(r), c.ok);
        if (!r) continue;
        EXPECT_EQ(r->fields, c.fields);
        // What the formatter writes again reads the same (the ten-field form of it).
        std::string again;
        journal_line_format(again, *r);
        again.pop_back();
        auto back = journal_line_parse(again);
        ASSERT_TRUE(back);
        back->fields = r->fields;
        EXPECT_EQ(*back, *r);
    }
    // A control byte anywhere in a valid line either breaks it or never reaches the key.
    const std::string valid = "128\thttp://a/b\t10\t5\t6\t1\t2\t3\t4\t" + md5;
    for (const char bad : {'\r', '\n', '\0', '\x7f'})
        for (size_t i = 0; i <= valid.size(); i++) {
            std::string m = valid;
            m.insert(i, 1, bad);
            const auto r = journal_line_parse(m);
            if (r) {
                EXPECT_EQ(r->key.find(bad), std::string::npos) << i;
            }
        }
}

namespace {

// A disk store whose process can be restarted: the section is built again over the same directory.
class Journal : public DiskStore {
protected:
    void restart() {
        section.reset();
        section = std::make_unique<CacheSection>();
        section->last_clean = fake_now;
        section->enabled->int_value = 1;
        section->memory_size->long_value = uint64_t(64) << 20;
        section->memory_free_extra->long_value = uint64_t(8) << 20;
        refresh_add(1, 0, 86400, 3600, 10);
        store_add(dir, uint64_t(1) << 30);
        reload();
    }
    void reload() {
        section->update();
        section->update_io();
    }
    std::string journal() { return file_bytes(dir + "/journal"); }
    // Writes an object file for `key` with `body` and returns its size.
    uint64_t object_file(const std::string &key, const std::string &body) {
        const std::string path = cache_filename(dir, key);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << std::string(HEAD_300.substr(0, HEAD_300.size() - 21)) +
                                                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return std::filesystem::file_size(path);
    }
};

}  // namespace

TEST_F(Journal, ForgedKeysWriteOneLineEachAndComeBackAfterARestart) {
    refresh_add(1, 0, 86400, 3600, 10);
    const std::vector<std::string> keys = {
        "http://o.test:80/tab\there",
        "http://o.test:80/cr\rlf\n",
        "http://o.test:80/fake\n128\thttp://evil/\t5\t1\t1\t0\t0\t0\t0\t0\n",
        "http://o.test:80/literal%0a",
        "http://o.test:80/" + std::string(10000, 'k'),
        "http://o.test:80/" + std::string(65536, 'm'),
    };
    for (size_t i = 0; i < keys.size(); i++) ASSERT_TRUE(put(keys[i], std::string(HEAD_300), "body" + std::to_string(i)));
    // Each object wrote its creation line and its finishing line, all of ten fields.
    const auto lines = lines_of(journal());
    ASSERT_EQ(lines.size(), keys.size() * 2) << journal().substr(0, 2000);
    for (const auto &l : lines) EXPECT_EQ(fields_of(l), 10);
    restart();
    for (size_t i = 0; i < keys.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(get(keys[i]).value_or("(miss)"), "body" + std::to_string(i));
    }
    EXPECT_EQ(section->exists("http://evil/"), 0);
    EXPECT_EQ(store().objects, int(keys.size()));
    // The reading rewrote it: one line per object.
    EXPECT_EQ(lines_of(journal()).size(), keys.size());
}

TEST_F(Journal, TheFinishingCloseReturnsWithItsLineInTheFile) {
    CACHEMAP *o = section->cache_open(conn.get(), KEY, std::string(HEAD_300), 1);
    ASSERT_NE(o, nullptr);
    // Written ahead of the file: the creation line says the object is being written.
    auto lines = lines_of(journal());
    ASSERT_EQ(lines.size(), 1u);
    auto r = journal_line_parse(lines[0]);
    ASSERT_TRUE(r);
    EXPECT_EQ(unsigned(r->flags) & (CACHE_WRITING | CACHE_DISK), CACHE_WRITING | CACHE_DISK);
    ASSERT_EQ(section->add(o, "hello", 5), 5);
    section->cache_close(o, true);
    lines = lines_of(journal());
    ASSERT_EQ(lines.size(), 2u);
    r = journal_line_parse(lines[1]);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->key, KEY);
    EXPECT_EQ(unsigned(r->flags) & (CACHE_WRITING | CACHE_DISK | CACHE_INVALID), CACHE_DISK);
    EXPECT_EQ(r->size, HEAD_300.size() + 5);
    // An invalidation is journaled before its file goes.
    EXPECT_EQ(section->invalidate_key(KEY), 1);
    r = journal_line_parse(lines_of(journal()).back());
    ASSERT_TRUE(r);
    EXPECT_FALSE(unsigned(r->flags) & CACHE_DISK);
}

TEST_F(Journal, FixtureJournalsKeepTheValidObjectsAndDropTheRest) {
    const std::string good = "http://o.test:80/good", thrice = "http://o.test:80/thrice",
                      writing = "http://o.test:80/writing", lit = "http://o.test:80/lit%0a";
    const uint64_t good_size = object_file(good, "good!"), thrice_size = object_file(thrice, "three"),
                   writing_size = object_file(writing, "half"), lit_size = object_file(lit, "literal");
    const std::string t = std::to_string(fake_now - 10);
    auto line = [&](int flags, const std::string &key, uint64_t size, std::string_view rest = "\t1\t2\t3\t4\t0") {
        return std::to_string(flags) + "\t" + journal_key_escape(key) + "\t" + std::to_string(size) + "\t" + t + "\t" +
               t + std::string(rest);
    };
    struct Case {
        const char *name;
        std::string text;
        std::vector<std::string> found;
    };
    const Case cases[] = {
        {"three fields", line(128, good, good_size, "").substr(0, 30) + "\n" + line(128, lit, lit_size) + "\n", {lit}},
        {"size not a number", "128\t" + good + "\tabc\t" + t + "\t" + t + "\t1\t2\t3\t4\t0\n", {}},
        {"digest of 31", line(128, good, good_size, "\t1\t2\t3\t4\t" + MD5_32.substr(1)) + "\n", {}},
        {"no line end, ten fields", line(128, good, good_size), {good}},
        {"no line end, six fields", line(128, good, good_size, "\t1"), {}},
        {"a key three times", line(128, thrice, 1) + "\n" + line(128, thrice, 2) + "\n" + line(128, thrice, thrice_size) + "\n",
         {thrice}},
        {"still being written", line(129, writing, writing_size) + "\n" + line(128, good, good_size) + "\n", {good}},
        {"garbage", "\x01\x02 garbage\n" + line(128, good, good_size) + "\n", {good}},
        {"raw TAB in a key", "128\thttp://o.test:80/a\tb\t5\t" + t + "\t" + t + "\t1\t2\t3\t4\t0\n", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(dir + "/journal", std::ios::binary | std::ios::trunc) << c.text;
        LogCapture log;
        restart();
        for (const std::string &key : {good, thrice, writing, lit}) {
            const bool want = std::find(c.found.begin(), c.found.end(), key) != c.found.end();
            EXPECT_EQ(section->exists(key), want ? 1 : 0) << key;
        }
        EXPECT_EQ(store().objects, int(c.found.size()));
        for (const std::string &key : c.found) EXPECT_TRUE(get(key)) << key;
    }
    // The object whose last line said it was still being written lost its file.
    std::ofstream(dir + "/journal", std::ios::binary | std::ios::trunc) << line(129, writing, writing_size) << "\n";
    restart();
    EXPECT_TRUE(queued(*section, cache_filename(dir, writing)));
}

TEST_F(Journal, MalformedLinesAreCountedOncePerStore) {
    const std::string t = std::to_string(fake_now);
    std::ofstream(dir + "/journal") << "128\thttp://a/\t1\t" << t << "\t" << t << "\n"
                                    << "bad\nworse\n";
    LogCapture log;
    restart();
    EXPECT_EQ(log.count("2 malformed lines skipped, the first at line 2"), 1);
}

TEST_F(Journal, RecoveryFromTheRewriteFileAndALostJournal) {
    ASSERT_TRUE(put(KEY, std::string(HEAD_300), "hello"));
    std::filesystem::rename(dir + "/journal", dir + "/journal.new");
    restart();
    EXPECT_EQ(get(KEY).value_or("(miss)"), "hello");
    std::filesystem::remove(dir + "/journal");
    std::filesystem::remove(dir + "/journal.new");
    LogCapture log;
    restart();
    EXPECT_TRUE(log.has("all cached objects have been lost"));
    EXPECT_EQ(section->exists(KEY), 0);
    // Its file is reclaimed, and nothing else in the store is touched.
    std::ofstream(dir + "/README") << "mine";
    const std::string stray = dir + "/00/" + std::string(32, 'a');
    std::filesystem::create_directories(dir + "/00");
    std::ofstream(stray) << "x";
    section->journal_service();
    EXPECT_TRUE(queued(*section, cache_filename(dir, KEY)));
    EXPECT_TRUE(queued(*section, stray));
    EXPECT_FALSE(queued(*section, dir + "/README"));
    EXPECT_FALSE(queued(*section, dir + "/journal"));
}

// A journal that is there but cannot be read is not a lost one: the store's files stay, and so
// does the journal, for a later start to read.
TEST_F(Journal, AJournalThatCannotBeReadLeavesTheStoreAlone) {
    struct Case {
        const char *name;
        std::function<void(const std::string &)> spoil;
    };
    const Case CASES[] = {
        {"a directory (read fails)", [](const std::string &path) { std::filesystem::create_directory(path); }},
        {"a link (open fails)",
         [](const std::string &path) { std::filesystem::create_symlink(path + ".saved", path); }},
    };
    for (const Case &k : CASES) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(put(KEY, std::string(HEAD_300), "hello"));
        section->force_clean();  // on disk only
        const std::string journal_path = dir + "/journal", file = cache_filename(dir, KEY);
        std::filesystem::rename(journal_path, journal_path + ".saved");
        k.spoil(journal_path);
        LogCapture log;
        restart();
        EXPECT_TRUE(log.has("cache: unable to read the journal of store " + dir));
        EXPECT_FALSE(log.has("all cached objects have been lost"));
        section->journal_service();
        EXPECT_FALSE(queued(*section, file));
        EXPECT_TRUE(std::filesystem::exists(file));
        EXPECT_FALSE(std::filesystem::exists(dir + "/journal.new"));
        // Readable again, the journal brings the object back.
        std::filesystem::remove(journal_path);
        std::filesystem::rename(journal_path + ".saved", journal_path);
        restart();
        EXPECT_EQ(get(KEY).value_or("(miss)"), "hello");
    }
}

TEST_F(Journal, AMemoryObjectTakesAFileOnlyWhenTheLineDescribesItsBytes) {
    refresh_add(1, 0, 86400, 3600, 10);
    section->subsection_get("store")->items.clear();
    section->update();
    const std::string other = "http://o.test:80/other";
    ASSERT_TRUE(store_object(KEY, std::string(HEAD_300), "hello"));
    ASSERT_TRUE(store_object(other, std::string(HEAD_300), "fives"));
    const std::string t = std::to_string(fake_now);
    const uint64_t size = HEAD_300.size() + 5;
    std::ofstream(dir + "/journal") << "128\t" << KEY << "\t" << size + 1 << "\t" << t << "\t" << t << "\t1\t2\t3\t4\t0\n"
                                    << "128\t" << other << "\t" << size << "\t" << t << "\t" << t << "\t1\t2\t3\t4\t0\n";
    store_add(dir, uint64_t(1) << 30);
    reload();
    // The line with another size leaves the object whole, in memory only, and its file goes.
    EXPECT_EQ(get(KEY).value_or("(miss)"), "hello");
    EXPECT_TRUE(queued(*section, cache_filename(dir, KEY)));
    EXPECT_FALSE(queued(*section, cache_filename(dir, other)));
    EXPECT_EQ(store().objects, 1);
    EXPECT_EQ(store().bytes_used, size);
}

TEST_F(Journal, CleansWhileAReadingAppliesItsLinesMeetOnlyObjectsWithBytes) {
    refresh_add(1, 0, 86400, 3600, 10);
    // Many batches of lines whose objects did not survive: dropped, or never given a file.
    const std::string t = std::to_string(fake_now - 10);
    std::string text;
    constexpr int LINES = 40000;
    for (int i = 0; i < LINES; i++)
        text += std::to_string(i % 2 ? CACHE_INVALID : CACHE_WRITING | CACHE_DISCARD) + "\thttp://o.test:80/gone" +
                std::to_string(i) + "\t100\t" + t + "\t" + t + "\t1\t2\t3\t4\t0\n";
    std::ofstream(dir + "/journal", std::ios::binary | std::ios::trunc) << text;
    // Every open asks for a clean, and none is refused as too soon.
    section->memory_size->long_value = 0;
    section->memory_free_extra->long_value = 0;
    section->update();
    std::atomic<bool> done{false};
    std::thread reading([&] {
        section->update_io();
        done = true;
    });
    do {
        section->last_clean = 0;  // only this thread cleans
        EXPECT_EQ(section->cache_open(nullptr, "http://o.test:80/missing", "", 0), nullptr);
    } while (!done);
    reading.join();
    EXPECT_EQ(section->exists("http://o.test:80/gone1"), 0);
    EXPECT_EQ(store().objects, 0);
}

TEST_F(Journal, AnObjectInvalidatedWhileItsFileIsReadIsNotKept) {
    refresh_add(1, 0, 86400, 3600, 10);
    ASSERT_TRUE(put(KEY, std::string(HEAD_300), "hello"));
    section->force_clean();  // on disk only: the next open reads the file
    during_next_pread = [&] { EXPECT_EQ(section->invalidate_key(KEY), 1); };
    EXPECT_EQ(get(KEY), std::nullopt);
    EXPECT_FALSE(during_next_pread);
    EXPECT_EQ(section->exists(KEY), 0);
    EXPECT_EQ(section->memory_used, 0u);
    // The key can be cached again at once.
    ASSERT_TRUE(put(KEY, std::string(HEAD_300), "again"));
    EXPECT_EQ(get(KEY).value_or("(miss)"), "again");
}

TEST_F(Journal, AReloadKeepsDiskObjectsReachable) {
    refresh_add(1, 0, 86400, 3600, 10);
    ASSERT_TRUE(put(KEY, std::string(HEAD_300), "hello"));
    section->force_clean();  // on disk only
    section->max_object_size->uint_value = 12345;  // an unrelated change
    reload();
    EXPECT_EQ(store().objects, 1);
    EXPECT_EQ(get(KEY).value_or("(miss)"), "hello");
    EXPECT_EQ(lines_of(journal()).size(), 1u);
}

TEST_F(Journal, AppendedLinesAskForARewriteAtMostEvery30Seconds) {
    section->journal_lines->uint_value = 10;
    refresh_add(1, 0, 86400, 3600, 10);
    ASSERT_TRUE(put(KEY, std::string(HEAD_300), "hello"));
    ASSERT_TRUE(put(KEY + "2", std::string(HEAD_300), "hello"));
    {
        LogCapture log;
        for (int i = 0; i < 30; i++) ASSERT_TRUE(get(KEY));
        section->journal_service();
        EXPECT_TRUE(log.has("writing journal for"));
    }
    EXPECT_EQ(lines_of(journal()).size(), 2u);
    LogCapture log;
    fake_now += 10;
    for (int i = 0; i < 30; i++) ASSERT_TRUE(get(KEY));
    section->journal_service();
    EXPECT_FALSE(log.has("writing journal for"));
    EXPECT_EQ(lines_of(journal()).size(), 32u);
    fake_now += 30;
    ASSERT_TRUE(get(KEY));
    section->journal_service();
    EXPECT_TRUE(log.has("writing journal for"));
    EXPECT_EQ(lines_of(journal()).size(), 2u);
}

// Workers journal their objects while a rewrite makes the new journal durable: the long sync of
// the whole table must not hold them.
TEST_F(Journal, ObjectsAreJournaledWhileARewriteSyncsItsFile) {
    refresh_add(1, 0, 86400, 3600, 10);
    for (int i = 0; i < 20; i++) ASSERT_TRUE(put(KEY + std::to_string(i), std::string(HEAD_300), "hello"));
    bool put_during_sync = false;
    std::future<bool> writer;
    during_next_fdatasync = [&] {
        writer = std::async(std::launch::async, [&] { return put(KEY + "-new", std::string(HEAD_300), "hello"); });
        put_during_sync = writer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    };
    EXPECT_TRUE(section->journal_write(store(), true));
    EXPECT_FALSE(during_next_fdatasync);
    ASSERT_TRUE(writer.valid());
    EXPECT_TRUE(writer.get());
    EXPECT_TRUE(put_during_sync);
    // The object journaled meanwhile is in the new journal.
    const auto lines = lines_of(journal());
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string &l) { return l.find(KEY + "-new") != std::string::npos; }));
}

TEST_F(Journal, LinesAppendedDuringARewriteAreInTheNewJournal) {
    refresh_add(1, 0, 86400, 3600, 10);
    for (int i = 0; i < 200; i++) ASSERT_TRUE(put(KEY + std::to_string(i), std::string(HEAD_300), "hello"));
    std::atomic<bool> done{false};
    std::thread rewriter([&] {
        for (int i = 0; i < 20; i++) (void)section->journal_write(store(), true);
        done = true;
    });
    int n = 200;
    while (!done) {
        ASSERT_TRUE(put(KEY + std::to_string(n), std::string(HEAD_300), "hello"));
        EXPECT_EQ(section->invalidate_key(KEY + std::to_string(n - 200)), 1);
        n++;
    }
    rewriter.join();
    restart();
    for (int i = 0; i < n; i++) EXPECT_EQ(section->exists(KEY + std::to_string(i)), i >= n - 200 ? 1 : 0) << i;
}

TEST_F(Journal, AReadingHoldsNoLockWhileItReadsTheJournal) {
    refresh_add(1, 0, 86400, 3600, 10);
    const std::string mem = "http://o.test:80/memory";
    ASSERT_TRUE(store_object(mem, std::string(HEAD_300), "hello"));  // no connection: memory only
    const std::string t = std::to_string(fake_now);
    std::ofstream(dir + "/journal") << "128\thttp://o.test:80/first\t5\t" + t + "\t" + t + "\t1\t2\t3\t4\t0\n";
    // Another thread's open of a memory object completes while the reading is in its read().
    std::future<bool> opened;
    bool in_time = false;
    during_next_journal_read = [&] {
        opened = std::async(std::launch::async, [&] {
            CACHEMAP *o = section->cache_open(nullptr, mem, "", 0);
            const bool ok = o != nullptr;
            if (o) section->cache_close(o, false);
            return ok;
        });
        in_time = opened.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    };
    section->update_io();
    EXPECT_EQ(during_next_journal_read, nullptr);
    ASSERT_TRUE(opened.valid());
    EXPECT_TRUE(in_time);
    EXPECT_TRUE(opened.get());
    EXPECT_EQ(section->exists("http://o.test:80/first"), 1);
}

// A FIFO in place of the journal is never waited on: the store is left alone, and no line goes
// to it, so the objects stay in memory.
TEST_F(Journal, AFifoForAJournalIsNotWaitedOn) {
    refresh_add(1, 0, 86400, 3600, 10);
    ASSERT_EQ(mkfifo((dir + "/journal").c_str(), 0644), 0);
    LogCapture log;
    section->update_io();
    EXPECT_TRUE(log.has("is not a regular file"));
    ASSERT_TRUE(put(KEY, std::string(HEAD_300), "hello"));
    CACHEMAP *o = section->cache_open(nullptr, KEY, "", 0);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(section->flag_get(o) & (CACHE_DISK | CACHE_MEM), CACHE_MEM);
    section->cache_close(o, false);
    struct stat st {};
    ASSERT_EQ(lstat((dir + "/journal").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// The "cache" page's copy: what a reader sees, violations included, with the use given back.
TEST_F(ObjectCache, EntryCopyReadsAnObjectAsAReader) {
    EXPECT_EQ(section->entry_copy(nullptr, "http://o.test:80/none"), std::nullopt);
    refresh_add(1, 60, 86400, 3600, 10);
    const std::string head = head_with("Cache-Control: no-cache\r\n", 5);
    ASSERT_TRUE(store_object("http://o.test:80/v", head, "hello"));
    const auto e = section->entry_copy(nullptr, "http://o.test:80/v");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->header_text, head);
    EXPECT_EQ(e->size, head.size() + 5);
    EXPECT_EQ(e->mtime, fake_now);
    EXPECT_EQ(e->store_directory, "");
    EXPECT_EQ(e->min_age, 60);
    EXPECT_EQ(e->max_age, 86400);
    EXPECT_EQ(e->default_age, 3600);
    EXPECT_EQ(e->lm_factor, 10);
    EXPECT_TRUE(e->flags & CACHE_VIOLATION);
    EXPECT_TRUE(e->flags & CACHE_MEM);
    EXPECT_FALSE(e->flags & (CACHE_WRITING | CACHE_INVALID));
    // Closed as a reader: no use left, and the object still served.
    EXPECT_EQ(section->exists("http://o.test:80/v"), 1);
    CACHEMAP *o = section->cache_open(nullptr, "http://o.test:80/v", "", CACHE_OPEN_VIOLATIONS);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->refcount, 1);  // this test's own use only; nothing else runs
    section->cache_close(o, false);
    EXPECT_EQ(section->exists("http://o.test:80/v"), 1);
}

// ---- The request's handle and the road's door ----

namespace {

// The object cache as the road sees it: the section is the process's.
class CacheRoad : public ObjectCache {
protected:
    void SetUp() override {
        ObjectCache::SetUp();
        saved = std::exchange(cache_section, section.get());
    }
    void TearDown() override {
        cache_section = saved;
        ObjectCache::TearDown();
    }

    // The object of `key` as a new reader finds it: kept and complete, kept while still written, or gone.
    std::string state_of(const std::string &key) {
        CACHEMAP *o = section->cache_open(nullptr, key, "", 0);
        if (!o) return "gone";
        const CacheInfo info = section->info_get(o);
        section->cache_close(o, false);
        return info.complete ? "complete" : "written";
    }

    // The object of `key` is in state `after` once its request let go; then it is cleared, and no
    // use of it may be left.
    void expect_left(const std::string &key, const char *after) {
        EXPECT_EQ(state_of(key), after);
        if (section->exists(key)) {
            CACHEMAP *o = section->cache_open(nullptr, key, "", 0);
            ASSERT_NE(o, nullptr);
            section->invalidate(o);
        }
        EXPECT_EQ(section->exists(key), 0) << "an object is left in use";
    }

    CacheSection *saved = nullptr;
};

constexpr std::string_view ROAD_KEY = "http://origin.test:80/road";

struct HandleCase {
    const char *name;
    bool writer;
    std::function<void(CacheHandle &)> use;  // what the request does before its handle goes
    const char *after;                        // the object then: complete, written or gone
};

}  // namespace

TEST_F(CacheRoad, TheHandlesOutcomes) {
    const HandleCase cases[] = {
        {"reader let go", false, [](CacheHandle &) {}, "complete"},
        {"reader finished", false, [](CacheHandle &h) { h.finish(); }, "complete"},
        {"reader dropped", false, [](CacheHandle &h) { h.drop(); }, "gone"},
        {"writer finished", true, [](CacheHandle &h) { h.finish(); }, "complete"},
        {"writer let go unfinished", true, [](CacheHandle &) {}, "gone"},
        {"writer dropped", true, [](CacheHandle &h) { h.drop(); }, "gone"},
        {"writer completed, then let go as a reader", true,
         [](CacheHandle &h) {
             h.complete();
             EXPECT_FALSE(h.is_writer());
             EXPECT_NE(h.get(), nullptr);
         },
         "complete"},
        {"writer moved to a handle that finishes", true,
         [](CacheHandle &h) {
             CacheHandle other(std::move(h));
             EXPECT_EQ(h.get(), nullptr);
             EXPECT_FALSE(h.is_writer());
             h.reset();  // a moved-from handle lets go of nothing
             other.finish();
         },
         "complete"},
        {"writer moved by assignment, the old one let go", true,
         [](CacheHandle &h) {
             CacheHandle other;
             other = std::move(h);
             h = CacheHandle();
             EXPECT_TRUE(other.is_writer());
             other.finish();
         },
         "complete"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key(ROAD_KEY);
        {
            CACHEMAP *o = nullptr;
            if (c.writer) {
                o = section->cache_open(nullptr, key, HEAD_300, CACHE_OPEN_CREATE);
                ASSERT_NE(o, nullptr);
                ASSERT_EQ(section->add(o, "hello", 5), 5);
            } else {
                ASSERT_TRUE(store_object(key, std::string(HEAD_300), "hello"));
                o = section->cache_open(nullptr, key, "", 0);
                ASSERT_NE(o, nullptr);
            }
            CacheHandle h(o, c.writer);
            EXPECT_EQ(h.is_writer(), c.writer);
            c.use(h);
        }
        expect_left(key, c.after);
    }
}

// The one revalidation end: the protocol's own test judges the held copy once; a confirmed copy
// comes back as validation left it, a refused one is dropped, and a request that revalidates
// nothing is not judged. The copy served without asking is the held one of a reader only.
TEST_F(CacheRoad, ARevalidationEndsWithTheProtocolsVerdict) {
    struct Case {
        const char *name;
        bool revalidating;
        bool confirmed;
        int calls;            // times the protocol's test is asked
        bool copy;            // a copy comes back
        int code;             // the request's cache code after
        const char *after;    // the object then
    };
    const Case cases[] = {
        {"confirmed", true, true, 1, true, CACHE_TCP_REFRESH_HIT, "complete"},
        {"refused", true, false, 1, false, CACHE_TCP_REFRESH_MISS, "gone"},
        {"nothing revalidated", false, true, 0, false, 0, "complete"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key(ROAD_KEY);
        ASSERT_TRUE(store_object(key, std::string(HEAD_300), "hello"));
        std::unique_ptr<CONNECTION_T> conn(connection_new());
        conn->request = header_new();
        conn->request->url = key;
        CACHEMAP *o = section->cache_open(conn.get(), key, "", 0);
        ASSERT_NE(o, nullptr);
        conn->cache = CacheHandle(o, false);
        if (c.revalidating) conn->flags |= CONN_REVALIDATING;
        EXPECT_EQ(bool(cache_served_copy(conn.get())), !c.revalidating);
        fake_now += 100;
        int calls = 0;
        const CacheCopy copy = cache_revalidation_end(conn.get(), [&](const CacheCopy &held) {
            calls++;
            EXPECT_EQ(held.header_text(), HEAD_300);
            EXPECT_EQ(held.age(), 100);
            return c.confirmed;
        });
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(bool(copy), c.copy);
        EXPECT_EQ(conn->flags & CONN_REVALIDATING, 0);
        EXPECT_EQ(conn->log_entry.cache_code, c.code);
        if (c.copy) {
            EXPECT_EQ(copy.age(), 0);  // validation renewed the fetch time
            EXPECT_FALSE(copy.being_written());
            EXPECT_EQ(copy.body_length(), 5u);
            const auto body = copy.body();
            ASSERT_NE(body, nullptr);
            EXPECT_EQ(body->view_get(), "hello");
            EXPECT_NE(conn->flags & CONN_VALIDATED, 0);
            EXPECT_TRUE(cache_served_copy(conn.get()));
        }
        EXPECT_EQ(bool(conn->cache), c.after == std::string_view("complete"));
        conn.reset();
        expect_left(key, c.after);
    }
    // A request that writes the object serves no copy of it.
    std::unique_ptr<CONNECTION_T> writer(connection_new());
    CACHEMAP *o = section->cache_open(writer.get(), std::string(ROAD_KEY), HEAD_300, CACHE_OPEN_CREATE);
    ASSERT_NE(o, nullptr);
    writer->cache = CacheHandle(o, true);
    EXPECT_FALSE(cache_served_copy(writer.get()));
}

// The leaving-client rule: a client that goes while the response fills a new object lets the
// relay go on into the object only when others read it.
TEST_F(CacheRoad, ARelayOutlivesItsClientOnlyForAnObjectOthersRead) {
    const std::string body = net_peers::pattern(300000);
    for (int shared = 0; shared < 2; shared++) {
        SCOPED_TRACE(shared);
        net_peers::Relay r;
        CACHEMAP *o = section->cache_open(r.conn.get(), std::string(ROAD_KEY), head_with("", body.size()),
                                          CACHE_OPEN_CREATE);
        ASSERT_NE(o, nullptr);
        r.conn->cache = CacheHandle(o, true);
        r.conn->flags |= CONN_CACHE_CREATED;
        if (shared) {
            const auto guard = section->mutex_lock();
            o->refcount++;  // a follower's use
        }
        close(std::exchange(r.client_far, -1));
        std::thread feeder([fd = std::exchange(r.server_far, -1), &body] {
            (void)net_peers::write_all(fd, body);
            close(fd);
        });
        const int64_t n = net_transfer(r.conn.get(), NET_SERVER_SIDE, int64_t(body.size()));
        r.conn->server.reset();  // the feeder's writes fail rather than wait for a reader
        feeder.join();
        if (shared) {
            EXPECT_EQ(n, int64_t(body.size()));
            EXPECT_EQ(r.conn->flags & CONN_TRANSFER_FAILED, 0);
            EXPECT_NE(r.conn->flags & CONN_CLIENT_GONE, 0);
            EXPECT_EQ(r.conn->client, nullptr);
            section->cache_close(o, false);
        } else {
            EXPECT_LT(n, int64_t(body.size()));
            EXPECT_NE(r.conn->flags & CONN_TRANSFER_FAILED, 0);
        }
        r.conn->cache.reset();
        EXPECT_EQ(section->exists(ROAD_KEY), 0);
    }
}

// The client has reset: the poll finds it readable in the same pass in which the write to it fails
// and lets it go, and the relay must not read from the socket let go.
TEST_F(CacheRoad, ARelayWithoutItsClientDoesNotTouchTheSocketLetGo) {
    net_peers::Relay r;
    CACHEMAP *o = section->cache_open(r.conn.get(), std::string(ROAD_KEY), head_with("", 11), CACHE_OPEN_CREATE);
    ASSERT_NE(o, nullptr);
    r.conn->cache = CacheHandle(o, true);
    {
        const auto guard = section->mutex_lock();
        o->refcount++;
    }
    struct linger lg = {1, 0};
    setsockopt(r.client_far, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(std::exchange(r.client_far, -1));
    struct pollfd reset = {r.conn->client->fd_get(), POLLIN, 0};
    ASSERT_EQ(poll(&reset, 1, 5000), 1);
    ASSERT_TRUE(net_peers::write_all(r.server_far, "hello world"));
    struct pollfd arrived = {r.conn->server->fd_get(), POLLIN, 0};
    ASSERT_EQ(poll(&arrived, 1, 5000), 1);
    close(std::exchange(r.server_far, -1));
    EXPECT_EQ(net_transfer(r.conn.get(), NET_SERVER_SIDE, 11), 11);
    EXPECT_EQ(r.conn->client, nullptr);
    EXPECT_NE(r.conn->flags & CONN_CLIENT_GONE, 0);
    EXPECT_EQ(r.conn->flags & CONN_TRANSFER_FAILED, 0);
    r.conn->cache.reset();
    section->cache_close(o, false);
}

// The writer's own client is served from the object and never waited for: one that takes nothing
// leaves the server read whole into the object, which is complete before the client is given up.
TEST_F(CacheRoad, AWritersClientThatTakesNothingNeverHoldsTheFetch) {
    net_peers::GeneralScope general(5);
    {
        std::unique_lock guard(*general.section);
        general.section->subsections.at(0).items.front().fields[4].int_value = 1;  // the General time-out
        general.section->update();
    }
    const std::string body = net_peers::pattern(4 << 20);
    net_peers::Relay r;
    const int small = 4096;
    setsockopt(r.client_far, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    CACHEMAP *o = section->cache_open(r.conn.get(), std::string(ROAD_KEY), head_with("", body.size()),
                                      CACHE_OPEN_CREATE);
    ASSERT_NE(o, nullptr);
    r.conn->cache = CacheHandle(o, true);
    {
        const auto guard = section->mutex_lock();
        o->refcount++;  // a follower's use
    }
    const int observer = r.conn->server->CallBackAdd(protocol_http_read_callback, r.conn.get(), SOCKET_READ);
    std::thread feeder([fd = std::exchange(r.server_far, -1), &body] {
        (void)net_peers::write_all(fd, body);
        close(fd);
    });
    CacheClientFeed feed(r.conn.get());
    EXPECT_EQ(net_transfer(r.conn.get(), NET_SERVER_SIDE, int64_t(body.size()), &feed), int64_t(body.size()));
    feeder.join();
    r.conn->server->CallBackRemove(observer);
    EXPECT_EQ(r.conn->flags & CONN_TRANSFER_FAILED, 0);
    EXPECT_EQ(section->info_get(o).size, o->header_length + body.size()) << "the object holds the whole body";
    EXPECT_FALSE(feed.finish()) << "the client took it all";
    EXPECT_EQ(r.conn->client, nullptr);
    EXPECT_NE(r.conn->flags & CONN_CLIENT_GONE, 0);
    EXPECT_EQ(state_of(std::string(ROAD_KEY)), "complete");
    r.conn->cache.reset();
    section->invalidate(o);
}

namespace {

// The body a chunked message carries, or "<malformed>" when its framing is broken or it lacks
// the last chunk.
std::string dechunked(std::string_view wire) {
    std::string body;
    for (;;) {
        const size_t eol = wire.find("\r\n");
        uint64_t size = 0;
        if (eol == std::string_view::npos ||
            std::from_chars(wire.data(), wire.data() + eol, size, 16).ptr != wire.data() + eol || eol == 0)
            return "<malformed>";
        wire.remove_prefix(eol + 2);
        if (size == 0) return wire == "\r\n" ? body : "<malformed>";
        if (wire.size() < size + 2 || wire.substr(size, 2) != "\r\n") return "<malformed>";
        body.append(wire.substr(0, size));
        wire.remove_prefix(size + 2);
    }
}

}  // namespace

// A chunked response's own client is sent from the object in chunks of the feed's making: the
// relays of the server's chunks, one after the other into one feed, read back as the whole body
// ended by the last chunk, and the object is complete.
TEST_F(CacheRoad, AWritersChunkedClientGetsTheBodyWholeAcrossRelays) {
    net_peers::GeneralScope general(5);
    const std::string body = net_peers::pattern(3 << 20);
    net_peers::Relay r;
    CACHEMAP *o = section->cache_open(r.conn.get(), std::string(ROAD_KEY), head_with("", body.size()),
                                      CACHE_OPEN_CREATE);
    ASSERT_NE(o, nullptr);
    r.conn->cache = CacheHandle(o, true);
    const int observer = r.conn->server->CallBackAdd(protocol_http_read_callback, r.conn.get(), SOCKET_READ);
    std::thread feeder([fd = std::exchange(r.server_far, -1), &body] {
        (void)net_peers::write_all(fd, body);
        close(fd);
    });
    std::string wire;
    std::thread reader([fd = r.client_far, &wire] { wire = net_peers::read_to_end(fd); });
    CacheClientFeed feed(r.conn.get(), CacheFeedFraming::chunked);
    const int64_t first = (1 << 20) + 3;  // an odd chunk, so the second starts within a slice
    EXPECT_EQ(net_transfer(r.conn.get(), NET_SERVER_SIDE, first, &feed), first);
    EXPECT_EQ(net_transfer(r.conn.get(), NET_SERVER_SIDE, int64_t(body.size()) - first, &feed),
              int64_t(body.size()) - first);
    feeder.join();
    r.conn->server->CallBackRemove(observer);
    EXPECT_EQ(r.conn->flags & CONN_TRANSFER_FAILED, 0);
    EXPECT_TRUE(feed.finish());
    r.conn->client.reset();  // the end of data for the reader
    reader.join();
    EXPECT_TRUE(dechunked(wire) == body) << "framing: " << wire.substr(0, 64);
    EXPECT_EQ(state_of(std::string(ROAD_KEY)), "complete");
    r.conn->cache.reset();
    section->invalidate(o);
}

// The writer's client gets the body whole whatever the feed is given: a part buffered before the
// relay (which the object holds, or which is made up from the buffered part itself once the
// object took no more), a body decoded for the client, raw or in chunks of its own.
TEST_F(CacheRoad, AWritersClientGetsTheBodyWholeAfterABufferedPartDecodedOrNot) {
    net_peers::GeneralScope general(5);
    std::string text = net_peers::pattern(1 << 20);
    for (int i = 0; text.size() < (3u << 20); i++) text += "line " + std::to_string(i) + " of fern watch\n";
    Filebuf coded;
    coded.Add(text.data(), text.size());
    ASSERT_EQ(coded.Compress(1), 1);
    const struct {
        const char *name;
        bool decoded;
        size_t prefix;
        bool object_gone;  // the object is dropped once it holds the buffered part
        CacheFeedFraming framing;
    } cases[] = {
        {"raw after a buffered part", false, 300000, false, CacheFeedFraming::raw},
        {"decoded in chunks", true, 0, false, CacheFeedFraming::chunked},
        {"decoded after a buffered part", true, 100000, false, CacheFeedFraming::raw},
        {"the buffered part made up for a dropped object", false, 300000, true, CacheFeedFraming::raw},
        {"decoded in chunks for a dropped object", true, 50000, true, CacheFeedFraming::chunked},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = c.decoded ? std::string(coded.view_get()) : text;
        const std::string_view prefix = std::string_view(body).substr(0, c.prefix);
        net_peers::Relay r;
        CACHEMAP *o = section->cache_open(r.conn.get(), std::string(ROAD_KEY), head_with("", body.size()),
                                          CACHE_OPEN_CREATE);
        ASSERT_NE(o, nullptr);
        r.conn->cache = CacheHandle(o, true);
        if (!prefix.empty()) {
            ASSERT_GE(section->add(o, prefix.data(), prefix.size()), 0);
        }
        if (c.object_gone) {
            // As an append the object cannot take drops it: the writer's own use remains.
            {
                const auto guard = section->mutex_lock();
                o->refcount++;
            }
            section->invalidate(o);
        }
        const int observer = r.conn->server->CallBackAdd(protocol_http_read_callback, r.conn.get(), SOCKET_READ);
        std::thread feeder([fd = std::exchange(r.server_far, -1), rest = body.substr(c.prefix)] {
            (void)net_peers::write_all(fd, rest);
            close(fd);
        });
        std::string wire;
        std::thread reader([fd = r.client_far, &wire] { wire = net_peers::read_to_end(fd); });
        auto decoder = c.decoded ? StreamDecoder::make("gzip") : nullptr;
        {
            CacheClientFeed feed(r.conn.get(), c.framing, prefix, decoder.get());
            const auto rest = int64_t(body.size() - c.prefix);
            EXPECT_EQ(net_transfer(r.conn.get(), NET_SERVER_SIDE, rest, &feed), rest);
            EXPECT_TRUE(feed.finish());
        }
        feeder.join();
        r.conn->server->CallBackRemove(observer);
        r.conn->client.reset();  // the end of data for the reader
        reader.join();
        const std::string got = c.framing == CacheFeedFraming::chunked ? dechunked(wire) : wire;
        EXPECT_EQ(got.size(), text.size());
        EXPECT_TRUE(got == text) << "the client's body differs";
        r.conn->cache.reset();
        if (!c.object_gone) {
            EXPECT_EQ(state_of(std::string(ROAD_KEY)), "complete");
            section->invalidate(o);
        }
    }
}

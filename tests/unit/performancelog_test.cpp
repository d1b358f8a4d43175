/*
 * Checks the performance log line. A fixed sample is traced to its exact 31 comma-separated
 * fields, 64-bit counters are shown to add without loss across threads, and a live line is read
 * from this process. Writing goes to the file named by plogfile, with the header only when the
 * file is new. fields() splits on commas only, so the last field keeps the line's newline.
 */
#include "performancelog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include "main.h"

namespace {

std::vector<std::string> fields(const std::string &line) {
    std::vector<std::string> out;
    std::stringstream in(line);
    std::string f;
    while (std::getline(in, f, ',')) out.push_back(f);
    return out;
}

PERFORMANCE_SAMPLE fixed_sample() {
    PERFORMANCE_SAMPLE s;
    struct tm tm {};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_hour = 7;
    tm.tm_min = 8;
    tm.tm_sec = 9;
    // tm_mon counts from 0, and tm_isdst -1 lets mktime pick daylight saving, so these local
    // fields give the expected 14-digit stamp.
    tm.tm_isdst = -1;
    s.now = mktime(&tm);
    s.elapsed_secs = 42;
    s.census.size = 100;  // spare
    s.census.resident = 2;
    s.census.share = 3;
    s.census.text = 7;
    s.census.lib = 0;
    s.total_kib = 8000000;
    s.free_kib = 4000000;
    // Build prints six of these, in the order size, resident, shared, text, then data before lib,
    // and leaves dt out: the expected line ends 1004,1006,1005.
    s.memory = {1001, 1002, 1003, 1004, 1005, 1006, 1007};  // size resident shared text lib data dt
    return s;
}

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(PerformanceLog, LineHas31FieldsInHeaderOrder) {
    PerformanceLog p;
    p.set_connections_handled(5);
    p.set_connections_handled(6);
    p.set_connections_closed(4);
    p.set_requests_completed(9);
    p.set_clients_in_pool(7);
    p.set_clients_in_pool(3);  // assigned, not added
    p.set_threading_error(1);
    p.set_new_connection(12);
    p.set_connection_fail(2);
    p.set_connection_pool_hit(8);
    p.set_connection_pool_size(6);
    p.set_connection_pool_size(5);
    p.set_bytes_in(3000);  // 2 KiB, truncated
    p.set_bytes_out(1023);  // 0 KiB
    p.set_cache_mmaps_created(13);
    p.set_cache_mmaps_deleted(14);
    p.set_dns_hit(15);
    p.set_dns_miss(16);
    p.set_dns_fail(17);
    // Adding setters sum (handled 5 + 6 = 11). Pool counts are assigned (3, then 5, not 11). Byte
    // counts print as whole KiB (3000/1024 = 2, 1023/1024 = 0).
    EXPECT_EQ(p.Build(fixed_sample()),
              "20240305070809,42,11,4,9,3,100,2,3,7,0,1,12,2,8,5,2,0,13,14,15,16,17,8000000,4000000,"
              "1001,1002,1003,1004,1006,1005\n");
    EXPECT_EQ(fields(std::string(PERFORMANCE_HEADER)).size(), 31u);
}

TEST(PerformanceLog, CountersAre64Bit) {
    PerformanceLog p;
    p.set_bytes_in(UINT64_C(5000000000));
    p.set_bytes_in(UINT64_C(5000000000));
    EXPECT_EQ(p.get_bytes_in(), UINT64_C(10000000000));
    const auto f = fields(p.Build(fixed_sample()));
    ASSERT_EQ(f.size(), 31u);
    // Field 16 is bytes in. The two additions give 10000000000, past the 32-bit range, and
    // 10000000000/1024 = 9765625 KiB.
    EXPECT_EQ(f[16], "9765625");
}

TEST(PerformanceLog, EightThreadsCountExactly) {
    PerformanceLog p;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&p] {
            for (int i = 0; i < 10000; i++) {
                p.set_dns_hit(1);
                p.set_bytes_out(10);
            }
        });
    for (auto &t : threads) t.join();
    // 8 threads × 10000 calls give exactly 80000 hits and 800000 bytes only if no concurrent
    // increment is lost.
    EXPECT_EQ(p.get_dns_hit(), 80000u);
    EXPECT_EQ(p.get_bytes_out(), 800000u);
}

TEST(PerformanceLog, ReadsThisProcessMemory) {
    statm_t m;
    ASSERT_EQ(read_memory_usage(m), 1);
    EXPECT_GT(m.size, 0u);
    EXPECT_GT(m.resident, 0u);
    EXPECT_GE(m.size, m.resident);
    // The live line carries the census of the thread table and nonzero memory figures.
    PerformanceLog p;
    const auto f = fields(p.Build());
    ASSERT_EQ(f.size(), 31u);
    EXPECT_TRUE(std::regex_match(f[0], std::regex(R"(\d{14})")));
    uint64_t slots = 0;
    // Fields 6 to 10 are the thread-table census. Each slot counts in exactly one of the five, so
    // together they sum to MAXTHREADS.
    for (int i = 6; i <= 10; i++) slots += std::stoull(f[size_t(i)]);
    EXPECT_EQ(slots, uint64_t(MAXTHREADS));
    // Field 23 is total KiB and field 25 the process size.
    EXPECT_NE(f[23], "0");
    EXPECT_NE(f[25], "0");
}

TEST(PerformanceLog, WritesHeaderOnceAndSkipsAMissingDirectory) {
    char dir[] = "/tmp/fwperfXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/performance.log";
    // plogfile is a global char array, saved whole and copied back at the end so later tests see
    // the old name.
    char saved[sizeof plogfile];
    memcpy(saved, plogfile, sizeof plogfile);
    {
        strcpy(plogfile, path.c_str());
        PerformanceLog p;
        p.Write();
        p.Write();
    }
    {
        PerformanceLog p;  // a second writer appends to the existing file without a header
        p.Write();
    }
    const std::string text = slurp(path);
    // rfind at position 0 tests that the file starts with the header. Three writes from two
    // loggers give three lines but one header.
    ASSERT_EQ(text.rfind(std::string(PERFORMANCE_HEADER), 0), 0u);
    std::stringstream in(text.substr(PERFORMANCE_HEADER.size()));
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        lines++;
        EXPECT_EQ(fields(line).size(), 31u) << line;
    }
    EXPECT_EQ(lines, 3);

    const std::string missing = std::string(dir) + "/no/such/dir/performance.log";
    strcpy(plogfile, missing.c_str());
    {
        PerformanceLog p;
        p.Write();  // dropped quietly
    }
    // Write creates no directories, so nothing appears under the missing path.
    EXPECT_EQ(access(missing.c_str(), F_OK), -1);
    memcpy(plogfile, saved, sizeof plogfile);
    unlink(path.c_str());
    rmdir(dir);
}

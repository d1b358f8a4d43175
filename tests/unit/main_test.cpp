#include "main.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cache.h"
#include "clientpool.h"
#include "net_peers.h"
#include "stats.h"

namespace {

std::atomic<int> served{0};
std::atomic<int> workers_alive{0};

CONNECTION_T *fake_connection(int n) { return reinterpret_cast<CONNECTION_T *>(uintptr_t(n) * 16); }

// A worker that serves (counts) what it is handed and waits for more, as the request loop does.
void *counting_worker(void *arg) {
    workers_alive.fetch_add(1);
    auto *conn = static_cast<CONNECTION_T *>(arg);
    while (conn) {
        served.fetch_add(1);
        conn = thread_wait_connection();
    }
    workers_alive.fetch_sub(1);
    return nullptr;
}

bool wait_until(const std::function<bool()> &done, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

// Connections handed to a worker right at its idle deadline must be served, never dropped.
TEST(ThreadHandover, ConnectionHandedAtDeadlineIsServed) {
    const int saved_timeout = THREAD_TIMEOUT;
    THREAD_TIMEOUT = 0;  // every wait is at its deadline at once: the race window is always open
    served = 0;
    constexpr int HANDED = 300;
    int refused = 0;
    for (int i = 1; i <= HANDED; i++) {
        if (thread_handover(fake_connection(i), counting_worker) < 0) refused++;
        if (i % 3 == 0) std::this_thread::yield();
    }
    EXPECT_EQ(refused, 0);
    EXPECT_TRUE(wait_until([] { return served.load() == HANDED; }, 20)) << served.load();
    EXPECT_TRUE(wait_until([] { return workers_alive.load() == 0; }, 20));
    statm_t report;
    EXPECT_TRUE(wait_until(
        [&] {
            thread_report(report);
            return report.resident == 0 && report.share == 0 && report.text == 1;
        },
        20));
    THREAD_TIMEOUT = saved_timeout;
}

TEST(ThreadHandover, IdleWorkerIsReusedBeforeANewThread) {
    const int saved_timeout = THREAD_TIMEOUT;
    THREAD_TIMEOUT = 5;
    served = 0;
    const int first = thread_handover(fake_connection(1), counting_worker);
    ASSERT_GT(first, 0);
    statm_t report;
    ASSERT_TRUE(wait_until([&] { thread_report(report); return report.share == 1; }, 10));  // one waiting
    EXPECT_EQ(thread_handover(fake_connection(2), counting_worker), first);
    EXPECT_TRUE(wait_until([] { return served.load() == 2; }, 10));
    {
        std::lock_guard guard(threadlistlock);  // the worker reads it under this lock
        THREAD_TIMEOUT = 0;                     // let the worker end at its next wait
    }
    EXPECT_TRUE(wait_until([] { return workers_alive.load() == 0; }, 20));
    std::lock_guard guard(threadlistlock);
    THREAD_TIMEOUT = saved_timeout;
}

TEST(ThreadTable, MainThreadHoldsSlotZero) {
    EXPECT_EQ(thread_find(), 0);
    EXPECT_EQ(thread_get_clientid(), 0u);
    std::thread([] { EXPECT_EQ(thread_find(), -1); EXPECT_EQ(thread_get_clientid(), 0u); }).join();
}

namespace {

std::vector<std::string> files_in(const std::string &dir) {
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') out.push_back(dir + "/" + e->d_name);
    closedir(d);
    return out;
}

}  // namespace

// Rotation while eight threads log: every line ends up whole in exactly one of the files.
TEST(NativeLog, RotationUnderConcurrentLoggingLosesNoLine) {
    char dir[] = "/tmp/fwlogXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/native.log";
    ASSERT_LT(path.size(), sizeof logfile);
    strcpy(logfile, path.c_str());
    log_close_files();

    constexpr int THREADS = 8, LINES = 400, ROTATIONS = 40;
    std::vector<std::thread> loggers;
    for (int t = 0; t < THREADS; t++)
        loggers.emplace_back([t] {
            for (int i = 0; i < LINES; i++) putlog(LOG_REQUEST, "thread %d line %d end", t, i);
        });
    std::thread rotator([] {
        for (int i = 0; i < ROTATIONS; i++) {
            logrotate();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (auto &t : loggers) t.join();
    rotator.join();
    putlog(LOG_REQUEST, "last");
    logfile[0] = '\0';
    log_close_files();

    const std::regex shape(R"(\d{4} \d{2} \d{2} \d{2}:\d{2}:\d{2} \[0\] request: (thread \d+ line \d+ end|last))");
    std::set<std::string> seen;
    int lines = 0;
    const auto files = files_in(dir);
    EXPECT_GT(files.size(), 1u);
    for (const auto &f : files) {
        std::ifstream in(f);
        std::string line;
        while (std::getline(in, line)) {
            lines++;
            EXPECT_TRUE(std::regex_match(line, shape)) << line;
            seen.insert(line.substr(line.find("request: ")));
        }
        unlink(f.c_str());
    }
    rmdir(dir);
    EXPECT_EQ(lines, THREADS * LINES + 1);
    EXPECT_EQ(seen.size(), size_t(THREADS * LINES + 1));
}

TEST(PidFile, ReplacesStaleAndRefusesLive) {
    char dir[] = "/tmp/fwpidXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/fw.pid";
    for (const char *stale : {"", "garbage\n", "1\n", "-5\n", "99999999\n", "12x\n"}) {
        SCOPED_TRACE(stale);
        FILE *f = fopen(path.c_str(), "w");
        fputs(stale, f);
        fclose(f);
        EXPECT_EQ(pid_check(path.c_str()), 0);
        std::ifstream in(path);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, std::to_string(getpid()) + "\n");
        unlink(path.c_str());
    }
    // A live process other than ourselves owns it: our parent.
    FILE *f = fopen(path.c_str(), "w");
    fprintf(f, "%d\n", int(getppid()));
    fclose(f);
    EXPECT_EQ(pid_check(path.c_str()), getppid());
    unlink(path.c_str());
    EXPECT_EQ(pid_check((std::string(dir) + "/missing/fw.pid").c_str()), 1);
    rmdir(dir);
}

namespace {

using net_peers::read_to_end;
using net_peers::tcp_connect;
using net_peers::TestListener;

std::atomic<time_t> cache_time{0};
time_t test_cache_clock() { return cache_time.load(); }

// An origin that answers the requests it reads, on whatever connection, with `answers` in turn
// (the last one again once they run out), closing each connection after its answer.
class SequenceOrigin {
public:
    explicit SequenceOrigin(std::vector<std::string> answers_in) : answers(std::move(answers_in)) {
        thread = std::thread([this] { run(); });
    }
    ~SequenceOrigin() {
        stopping = true;
        thread.join();
    }
    int port_get() const { return listener.port; }

private:
    void run() {
        for (size_t served = 0; !stopping;) {
            const int c = listener.accept_one(50);
            if (c < 0) continue;
            std::string head;
            // Byte by byte: the request's end is known only once its blank line is in.
            while (head.find("\r\n\r\n") == std::string::npos && net_peers::read_some(c, head, 1, 10000) == 1) {
            }
            (void)net_peers::write_all(c, answers[std::min(served++, answers.size() - 1)]);
            close(c);
        }
    }
    TestListener listener;
    std::vector<std::string> answers;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

// The configuration of the proxy run in the test's process: no listener (the test opens its own),
// a cache whose refresh rule makes a copy stale 5 s after its fetch, and anonymous FTP.
std::string revalidation_config() {
    return "<?xml version=\"1.0\" ?>\n<fernwatch>\n"
           "<general><hostname>localhost</hostname><note></note><linelength>80</linelength><poolsize>32</poolsize>"
           "<pooltimeout>30</pooltimeout><general><enabled>true</enabled><comment></comment><profile_list>"
           "</profile_list><ctimeout>5</ctimeout><timeout>10</timeout><keeptimeout>10</keeptimeout>"
           "<maxdbuffer>4M</maxdbuffer><maxubuffer>1M</maxubuffer><bufferwait>0</bufferwait>"
           "<cportrange>443</cportrange><encodemime></encodemime><compressout>false</compressout>"
           "<compressin>false</compressin><xforwardedfor>false</xforwardedfor><via>true</via></general>"
           "</general>\n"
           "<header-filtering><enabled>true</enabled><order>deny</order></header-filtering>\n"
           "<templates><directory></directory></templates>\n"
           "<cache><enabled>true</enabled><serve_violations>false</serve_violations><memory_size>64M</memory_size>"
           "<memory_free_extra>8M</memory_free_extra><min_object_size>0</min_object_size>"
           "<max_object_size>8M</max_object_size><prefetch_window>60</prefetch_window><icpport>0</icpport>"
           "<icptimeout>1000</icptimeout><store_policy>bytes</store_policy><journal_lines>0</journal_lines>"
           "<clean_interval>0</clean_interval><refresh><enabled>true</enabled><comment></comment><profile_list>"
           "</profile_list><cache_allowed>true</cache_allowed><min_age>0</min_age><max_age>5</max_age>"
           "<default_age>5</default_age><lm_factor>10</lm_factor></refresh></cache>\n"
           "<ftp><passive>true</passive><timeout>10</timeout><default_user>anonymous</default_user>"
           "<default_password>fernwatch@</default_password><sortorder>ascending</sortorder>"
           "<sortfield>name</sortfield></ftp>\n"
           "</fernwatch>\n";
}

// Starts the whole proxy in this process on a loopback port of its own; returns the port, or 0.
int proxy_start_in_process(const std::string &dir) {
    const std::string path = dir + "/fernwatch.xml";
    std::ofstream(path) << revalidation_config();
    snprintf(configfile, sizeof configfile, "%s", path.c_str());
    snprintf(sectionfile, sizeof sectionfile, "%s", source_path("etc/section.xml").c_str());
    config();
    for (int attempt = 0; attempt < 5; attempt++) {
        // Another process may take the port picked free before the listener binds it.
        const int port = net_peers::free_port();
        if (net_listen(port, "127.0.0.1") < 0) continue;
        std::thread([] {
            for (;;) {
                CONNECTION_T *conn = net_accept(-1);
                if (!conn) continue;
                conn->client_id = clientid++;
                global->clientpool->Add(conn);
            }
        }).detach();
        return port;
    }
    return 0;
}

// One request through the proxy, read until the proxy closes the connection (by then the
// request's cache object has been let go).
std::string proxy_get(int port, const std::string &url) {
    const int fd = tcp_connect(port);
    if (fd < 0) return "";
    std::string response;
    if (net_peers::write_all(fd, "GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
        response = read_to_end(fd, 60000);
    close(fd);
    return response;
}

std::string http_answer(const std::string &lines, const std::string &body) {
    return "HTTP/1.1 200 OK\r\n" + lines + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void file_put(const std::string &path, const std::string &bytes, time_t mtime) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Runs in a process of its own: the first fetch of a URL, a revalidation the server confirms and
// one it refuses (the object changed), with the cache's clock moved past the copy's freshness
// before each revalidation. Returns what went wrong, or "".
std::string revalidation_statistics(const std::string &scheme) {
    char dir_template[] = "/tmp/fwrevalXXXXXX";
    if (!mkdtemp(dir_template)) return "no directory";
    const std::string dir = dir_template;
    struct DirRemover {
        std::string dir;
        ~DirRemover() {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } remover{dir};
    cache_time = time(nullptr) + 30 * 86400;  // far past the caching pause of the start
    cache_clock_set(test_cache_clock);
    const int port = proxy_start_in_process(dir);
    if (port == 0) return "the proxy found no port to listen on";

    std::string url;
    std::function<void()> change = [] {};
    std::unique_ptr<SequenceOrigin> origin;
    std::unique_ptr<net_peers::ChildPeer> ftpd;
    if (scheme == "http") {
        origin = std::make_unique<SequenceOrigin>(std::vector<std::string>{
            http_answer("Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n", "first body"),
            "HTTP/1.1 304 Not Modified\r\nContent-Length: 0\r\n\r\n",
            http_answer("Last-Modified: Mon, 07 Nov 1994 08:49:37 GMT\r\n", "second body")});
        url = "http://127.0.0.1:" + std::to_string(origin->port_get()) + "/f.txt";
    } else {
        const std::string file = dir + "/f.txt";
        const time_t day_back = time(nullptr) - 86400;
        file_put(file, "first body", day_back);
        std::filesystem::create_directory(dir + "/home");  // the server's named user lives there
        int ftp_port = 0;
        ftpd = net_peers::child_listening(
            [&](int p) {
                return std::vector<std::string>{"/usr/bin/python3", source_path("tests/e2e/ftpd_child.py"),
                                                std::to_string(p), dir, dir + "/ftpd.log"};
            },
            ftp_port);
        if (!ftpd) return "no FTP server";
        url = "ftp://127.0.0.1:" + std::to_string(ftp_port) + "/f.txt";
        change = [file, day_back] { file_put(file, "second, longer body", day_back + 3600); };
    }

    std::string failure;
    const std::string bodies[] = {"first body", "first body", "second"};
    for (int i = 0; i < 3 && failure.empty(); i++) {
        if (i == 2) change();
        if (i > 0) cache_time += 10;  // past the five seconds of freshness
        const std::string response = proxy_get(port, url);
        if (response.find("\r\n\r\n" + bodies[i]) == std::string::npos)
            failure = "request " + std::to_string(i + 1) + " got: " + response;
    }
    if (!failure.empty()) return failure;
    Stats *stats = globalstats_get();
    struct Want {
        const char *group, *counter;
        uint64_t value;
    };
    constexpr Want WANTS[] = {{"cache", "hit", 1}, {"cache", "miss", 2}, {"cache refresh", "hit", 1},
                              {"cache refresh", "miss", 1}};
    for (const auto &w : WANTS) {
        const uint64_t got = stats->Increment(w.group, w.counter, 0);
        if (got != w.value)
            failure += std::string(w.group) + " " + w.counter + ": " + std::to_string(got) + ", want " +
                       std::to_string(w.value) + "\n";
    }
    return failure;
}

}  // namespace

// The first fetch, a confirmed revalidation and a refused one leave one hit and two misses: the
// refresh miss took back the hit its lookup counted. Each scheme runs the whole proxy in a
// process of its own, so its process-wide state reaches no other test.
TEST(RevalidationStatistics, ARefreshMissTakesBackItsHit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const std::string scheme : {"http", "ftp"}) {
        SCOPED_TRACE(scheme);
        EXPECT_EXIT(
            {
                const std::string failure = revalidation_statistics(scheme);
                fprintf(stderr, "%s\n", failure.c_str());
                _exit(failure.empty() ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }
}

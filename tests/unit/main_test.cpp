#include "main.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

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

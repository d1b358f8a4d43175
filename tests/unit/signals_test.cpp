#include "signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log.h"
#include "main.h"
#include "mem.h"

extern char **environ;

// The orderly stop ends the process, so each case runs in a fresh copy of this test binary that
// runs only SignalsChild.Serve; the parent sends the signals and inspects the files it leaves.

namespace {

constexpr int LOGGERS = 8;
constexpr int LOGGER_LINES = 20000;

std::string child_dir;

void record_step(char c) {
    const int fd = open((child_dir + "/steps").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
        (void)!write(fd, &c, 1);
        close(fd);
    }
}
void step_listeners() { record_step('L'); }
void step_cache() { record_step('C'); }
void step_pools() { record_step('P'); }
void step_hang() {
    record_step('H');
    for (;;) pause();
}
// A stop step that meets a fatal assertion itself.
void step_assert() {
    record_step('A');
    FW_ASSERT(child_dir.empty());
}
// A stop step that waits while another thread meets a fatal assertion.
void step_other_asserts() {
    record_step('W');
    std::thread([] { FW_ASSERT(child_dir.empty()); }).detach();
    for (;;) pause();
}

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> files_in(const std::string &dir) {
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    return out;
}

// Every native-log line of the directory, rotated files included.
std::vector<std::string> log_lines(const std::string &dir) {
    std::vector<std::string> lines;
    for (const auto &f : files_in(dir)) {
        if (f.find("native.log") == std::string::npos) continue;
        std::ifstream in(f);
        std::string line;
        while (std::getline(in, line)) lines.push_back(line);
    }
    return lines;
}

size_t count_containing(const std::vector<std::string> &lines, const std::string &text) {
    size_t n = 0;
    for (const auto &l : lines) n += l.find(text) != std::string::npos;
    return n;
}

// "name:blocked" or "name:open" for the main thread and our named service threads, sorted by
// name; blocked means the mask holds both SIGSEGV and SIGABRT. The sanitizers' threads are left out.
std::string crash_masks() {
    const uint64_t crash = (1ull << (SIGSEGV - 1)) | (1ull << (SIGABRT - 1));
    const std::string main_task = "/proc/self/task/" + std::to_string(getpid());
    std::vector<std::string> masks;
    for (const auto &task : files_in("/proc/self/task")) {
        std::ifstream in(task + "/status");
        std::string line, name;
        while (std::getline(in, line)) {
            if (line.rfind("Name:\t", 0) == 0) name = task == main_task ? "main" : line.substr(6);
            if (line.rfind("SigBlk:", 0) != 0 || (name != "main" && name.rfind("fw-", 0) != 0)) continue;
            const bool blocked = (std::stoull(line.substr(7), nullptr, 16) & crash) == crash;
            masks.push_back(name + (blocked ? ":blocked" : ":open"));
        }
    }
    std::sort(masks.begin(), masks.end());
    std::string out;
    for (const auto &m : masks) out += m + " ";
    return out;
}

class Child {
public:
    explicit Child(const char *mode) {
        char tmpl[] = "/tmp/fwsigXXXXXX";
        dir = mkdtemp(tmpl);
        std::vector<std::string> env_text;
        for (char **e = environ; *e; e++) env_text.emplace_back(*e);
        env_text.push_back(std::string("FW_SIGNALS_CHILD=") + mode);
        env_text.push_back("FW_SIGNALS_DIR=" + dir);
        std::vector<char *> env;
        for (auto &e : env_text) env.push_back(e.data());
        env.push_back(nullptr);
        char exe[] = "/proc/self/exe", filter[] = "--gtest_filter=SignalsChild.Serve";
        char *argv[] = {exe, filter, nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir + "/stdout").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        if (posix_spawn(&pid, exe, &actions, nullptr, argv, env.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (pid > 0 && !reaped) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        // The stop ends with _exit, so a sanitizer report in the child shows only in its output.
        const std::string out = slurp(dir + "/stdout");
        for (const char *report : {"Sanitizer", "runtime error"})
            if (out.find(report) != std::string::npos) ADD_FAILURE() << "child reported: " << out;
        for (const auto &f : files_in(dir)) unlink(f.c_str());
        rmdir(dir.c_str());
    }

    // Waits until the native log holds `text`; false when it does not within the bound.
    bool wait_log(const std::string &text, size_t times = 1) {
        for (int i = 0; i < 400; i++) {
            if (count_containing(log_lines(dir), text) >= times) return true;
            if (exited()) return count_containing(log_lines(dir), text) >= times;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    bool exited() {
        if (reaped) return true;
        if (waitpid(pid, &status, WNOHANG) == pid) reaped = true;
        return reaped;
    }
    // Exit status, or -1 when the child did not end within the bound (or died of a signal).
    int wait_exit(int bound_secs = 60) {
        for (int i = 0; i < bound_secs * 20 && !exited(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!reaped) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void send(int sig) const { kill(pid, sig); }
    std::string steps() const { return slurp(dir + "/steps"); }

    std::string dir;
    pid_t pid = -1;

private:
    bool reaped = false;
    int status = 0;
};

}  // namespace

// The body of every child process; skipped in an ordinary test run.
TEST(SignalsChild, Serve) {
    const char *mode = getenv("FW_SIGNALS_CHILD");
    if (!mode) GTEST_SKIP() << "runs only as the child of the signal tests";
    child_dir = getenv("FW_SIGNALS_DIR");
    const std::string log = child_dir + "/native.log", pid = child_dir + "/pid";
    strcpy(logfile, log.c_str());
    strcpy(pidfile, pid.c_str());
    close(open(pidfile, O_WRONLY | O_CREAT, 0600));
    signal_stop_step(StopStep::close_listeners, step_listeners);
    const bool hang = strcmp(mode, "hang") == 0, asserts = strcmp(mode, "step_asserts") == 0,
               other = strcmp(mode, "other_asserts") == 0;
    signal_stop_step(StopStep::cache_finish, hang      ? step_hang
                                             : asserts ? step_assert
                                             : other   ? step_other_asserts
                                                       : step_cache);
    signal_stop_step(StopStep::flush_pools, step_pools);
    signal_setup();
    if (strcmp(mode, "storm") == 0) {
        for (int t = 0; t < LOGGERS; t++)
            std::thread([t] {
                for (int i = 0; i < LOGGER_LINES; i++) putlog(LOG_REQUEST, "thread %d line %d end", t, i);
            }).detach();
    }
    if (strcmp(mode, "masks") == 0) putlog(LOG_ADVICE, "crash signal masks: %s", crash_masks().c_str());
    putlog(LOG_ADVICE, "child ready");
    if (strcmp(mode, "assert") == 0) FW_ASSERT(strcmp(mode, "assert") != 0);
    if (strcmp(mode, "deferred_assert") == 0) {
        // As code running under a lock that logging must not be done under.
        LogDeferral held_back;
        putlog(LOG_ERROR, "held back before the assertion");
        FW_ASSERT(strcmp(mode, "deferred_assert") != 0);
    }
    for (;;) pause();
}

TEST(Signals, TermRunsTheStopStepsInOrderAndExitsZero) {
    Child c("steps");
    ASSERT_TRUE(c.wait_log("child ready"));
    c.send(SIGTERM);
    EXPECT_EQ(c.wait_exit(), 0);
    EXPECT_EQ(c.steps(), "LC");
    EXPECT_EQ(access((c.dir + "/pid").c_str(), F_OK), -1);  // pid file removed
    const auto lines = log_lines(c.dir);
    EXPECT_EQ(count_containing(lines, "] advice: Recieved TERM Signal to EXIT"), 1u);
}

TEST(Signals, HupRunsItsStepsAndKeepsRunning) {
    Child c("steps");
    ASSERT_TRUE(c.wait_log("child ready"));
    c.send(SIGHUP);
    ASSERT_TRUE(c.wait_log("advice: Recieved HUP Signal for cleaning cache and closing all FDs"));
    c.send(SIGUSR2);
    ASSERT_TRUE(c.wait_log("advice: Recieved Test Signal for USR2"));
    EXPECT_FALSE(c.exited());
    EXPECT_EQ(c.steps(), "LCP");
    c.send(SIGTERM);
    EXPECT_EQ(c.wait_exit(), 0);
    EXPECT_EQ(c.steps(), "LCPLC");
}

TEST(Signals, BrokenPipeIsCountedAndLoggedByTheSignalThread) {
    Child c("steps");
    ASSERT_TRUE(c.wait_log("child ready"));
    for (int i = 0; i < 3; i++) c.send(SIGPIPE);
    ASSERT_TRUE(c.wait_log("] error: Recieved Signal for Broken pipe"));
    EXPECT_FALSE(c.exited());
    c.send(SIGTERM);
    EXPECT_EQ(c.wait_exit(), 0);
    // Standard signals may merge while pending, so only the bounds are certain.
    const size_t n = count_containing(log_lines(c.dir), "Recieved Signal for Broken pipe");
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, 3u);
}

TEST(Signals, CrashesWriteABacktraceAndExitOne) {
    struct Case {
        int sig;
        const char *message;
    };
    const Case CASES[] = {{SIGSEGV, "] advice: Recieved Signal for Segmentation violation"},
                          {SIGABRT, "] error: Recieved Signal for IOT trap "}};
    for (const auto &k : CASES) {
        SCOPED_TRACE(k.sig);
        Child c("steps");
        ASSERT_TRUE(c.wait_log("child ready"));
        c.send(k.sig);
        EXPECT_EQ(c.wait_exit(), 1);
        EXPECT_EQ(c.steps(), "LC");
        const std::string text = slurp(c.dir + "/native.log");
        EXPECT_NE(text.find(k.message), std::string::npos) << text;
        const std::regex frame(R"(\[0x[0-9a-f]+\]\n)");
        const auto frames = std::distance(std::sregex_iterator(text.begin(), text.end(), frame), std::sregex_iterator());
        EXPECT_GE(frames, 2) << text;
        EXPECT_LE(frames, 20);
        // The frames come before the message.
        EXPECT_LT(text.find("[0x"), text.find(k.message));
    }
}

// A crash signal sent with kill() goes to any thread that does not block it. Were it the signal
// thread, the handler would wait for the stop that only that thread can run.
TEST(Signals, OnlyTheServiceThreadsBlockCrashSignals) {
    Child c("masks");
    ASSERT_TRUE(c.wait_log("child ready"));
    const auto lines = log_lines(c.dir);
    EXPECT_EQ(count_containing(lines, "crash signal masks: fw-signals:blocked fw-watchdog:blocked main:open "), 1u)
        << (lines.empty() ? "" : lines.front());
}

// A stop step that never returns: the watchdog still ends the process with the stop's status.
TEST(Signals, WatchdogEndsAStopThatHangs) {
    Child c("hang");
    ASSERT_TRUE(c.wait_log("child ready"));
    c.send(SIGTERM);
    EXPECT_EQ(c.wait_exit(STOP_WATCHDOG_SECS + 30), 0);
    EXPECT_EQ(c.steps(), "LH");
    EXPECT_EQ(access((c.dir + "/pid").c_str(), F_OK), -1);
    EXPECT_NE(slurp(c.dir + "/stdout").find("orderly stop did not finish in time"), std::string::npos);
}

// Also on a thread whose lines are held back: they and the assertion's own reach the log before
// the process ends.
TEST(Signals, FatalAssertionStopsWithStatusOne) {
    for (const char *mode : {"assert", "deferred_assert"}) {
        SCOPED_TRACE(mode);
        Child c(mode);
        EXPECT_EQ(c.wait_exit(), 1);
        EXPECT_EQ(c.steps(), "LC");
        const auto lines = log_lines(c.dir);
        EXPECT_EQ(count_containing(lines, "advice: System Unstable: Please Restart"), 1u);
        EXPECT_EQ(count_containing(lines, "advice: ASSERTION: tests/unit/signals_test.cpp:"), 1u);
        EXPECT_EQ(count_containing(lines, "advice: Recieved Signal for Termination"), 1u);
        const bool deferred = strcmp(mode, "deferred_assert") == 0;
        EXPECT_EQ(count_containing(lines, "error: held back before the assertion"), deferred ? 1u : 0u);
    }
}

// A fatal assertion during a TERM stop, on the stopping thread or another one, turns the stop's
// success into failure; the watchdog ends whichever stop can no longer finish.
TEST(Signals, FatalAssertionDuringATermStopExitsOne) {
    struct Case {
        const char *mode, *steps;
    };
    const Case CASES[] = {{"step_asserts", "LA"}, {"other_asserts", "LW"}};
    // Both wait out the watchdog, so they run side by side.
    std::vector<std::unique_ptr<Child>> children;
    for (const Case &k : CASES) {
        children.push_back(std::make_unique<Child>(k.mode));
        ASSERT_TRUE(children.back()->wait_log("child ready")) << k.mode;
        children.back()->send(SIGTERM);
    }
    for (size_t i = 0; i < children.size(); i++) {
        SCOPED_TRACE(CASES[i].mode);
        Child &c = *children[i];
        EXPECT_EQ(c.wait_exit(STOP_WATCHDOG_SECS + 30), 1);
        EXPECT_EQ(c.steps(), CASES[i].steps);
        EXPECT_EQ(count_containing(log_lines(c.dir), "advice: ASSERTION: tests/unit/signals_test.cpp:"), 1u);
    }
}

// Eight threads log while 500 SIGUSR1 and 500 SIGUSR2 arrive: nothing deadlocks, no line is
// split across a rotation, and SIGTERM still stops the process with status 0.
TEST(Signals, StormOfRotationsWhileThreadsLog) {
    Child c("storm");
    ASSERT_TRUE(c.wait_log("child ready"));
    for (int i = 0; i < 500; i++) {
        c.send(SIGUSR1);
        c.send(SIGUSR2);
    }
    ASSERT_TRUE(c.wait_log("Recieved Test Signal for USR2"));
    c.send(SIGTERM);
    EXPECT_EQ(c.wait_exit(), 0);
    const std::regex shape(
        R"(\d{4} \d{2} \d{2} \d{2}:\d{2}:\d{2} \[0\] (request: thread \d line \d+ end|advice: (child ready|Recieved (Signal for Log Rotation|Test Signal for USR2|TERM Signal to EXIT))))");
    const auto lines = log_lines(c.dir);
    size_t bad = 0;
    for (const auto &l : lines)
        if (!std::regex_match(l, shape) && bad++ < 5) ADD_FAILURE() << "split or foreign line: " << l;
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(count_containing(lines, "Recieved TERM Signal to EXIT"), 1u);
    EXPECT_GT(files_in(c.dir).size(), 3u);  // rotated at least once
}

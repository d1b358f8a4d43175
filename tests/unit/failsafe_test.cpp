#include "failsafe.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log.h"
#include "log_capture.h"
#include "main.h"

namespace {

int client_flushes = 0;
int server_flushes = 0;
std::vector<int> spare_fds;  // descriptors the "pool" gives back when flushed

void client_flush() {
    client_flushes++;
    if (!spare_fds.empty()) {
        close(spare_fds.back());
        spare_fds.pop_back();
    }
}
void server_flush() { server_flushes++; }

struct Hooks {
    Hooks() {
        client_flushes = server_flushes = 0;
        failsafe_register_client_flush(client_flush);
        failsafe_register_server_flush(server_flush);
    }
    ~Hooks() {
        failsafe_register_client_flush(nullptr);
        failsafe_register_server_flush(nullptr);
    }
};

// Runs `body` in a child process whose descriptor table is full (EMFILE under a lowered
// RLIMIT_NOFILE), `spare` of the filling descriptors being handed to the client flush.
// The child reports its failed checks on standard error and through its exit status.
int fails = 0;
#define CHILD_CHECK(cond)                                                       \
    do {                                                                        \
        if (!(cond)) {                                                          \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            fails++;                                                            \
        }                                                                       \
    } while (0)

template <typename Body>
void run_with_full_table(int spare, Body body) {
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const struct rlimit lim = {64, 64};
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(90);
        std::vector<int> filler;
        for (int i = 0; i < 200; i++) {
            const int fd = open("/dev/null", O_RDONLY);
            if (fd < 0) break;
            filler.push_back(fd);
        }
        if (errno != EMFILE || filler.size() < size_t(spare)) _exit(91);
        spare_fds.assign(filler.end() - spare, filler.end());
        Hooks hooks;
        body();
        _exit(fails == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child did not exit";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "child checks failed (see above)";
}

std::string temp_dir() {
    char tmpl[] = "/tmp/failsafe_test.XXXXXX";
    const char *d = mkdtemp(tmpl);
    EXPECT_NE(d, nullptr);
    return d ? d : "/tmp";
}

bool is_dir(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

TEST(Failsafe, OtherErrorsReturnAtOnceWithoutLogOrFlush) {
    Hooks hooks;
    LogCapture log;
    const char *missing = "/nonexistent/failsafe/file";
    errno = 0;
    EXPECT_EQ(s_open(missing, O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(s_open64(missing, O_RDONLY), -1);
    EXPECT_EQ(s_fopen(missing, "r"), nullptr);
    EXPECT_EQ(s_opendir(missing), nullptr);
    EXPECT_EQ(s_socket(12345, SOCK_STREAM, 0), -1);
    EXPECT_EQ(client_flushes + server_flushes, 0);
    EXPECT_EQ(log.lines(), 0u);

    int fd = s_open("/dev/null", O_RDONLY);
    EXPECT_GE(fd, 0);
    close(fd);
    fd = s_socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(fd, 0);
    close(fd);
    FILE *f = s_fopen("/dev/null", "r");
    ASSERT_NE(f, nullptr);
    fclose(f);
    DIR *d = s_opendir("/");
    ASSERT_NE(d, nullptr);
    closedir(d);
}

TEST(Failsafe, FullTableFlushesThePoolsAndRetries) {
    run_with_full_table(4, [] {
        LogCapture log;
        const int fd = s_open("/dev/null", O_RDONLY);
        CHILD_CHECK(fd >= 0);
        CHILD_CHECK(client_flushes == 1 && server_flushes == 1);
        CHILD_CHECK(log.count("error: failure opening file descriptor, attempting to free resources") == 1);
        CHILD_CHECK(log.lines() == 1);

        const int fd64 = s_open64("/dev/null", O_RDONLY);
        CHILD_CHECK(fd64 >= 0);
        FILE *f = s_fopen("/dev/null", "r");
        CHILD_CHECK(f != nullptr);
        const int sock = s_socket(AF_INET, SOCK_STREAM, 0);
        CHILD_CHECK(sock >= 0);
        CHILD_CHECK(client_flushes == 4 && server_flushes == 4);
        CHILD_CHECK(log.count("failed to open") == 0);
    });
}

TEST(Failsafe, FailedRetryIsLoggedWithTheWrappersLine) {
    run_with_full_table(0, [] {
        LogCapture log;
        errno = 0;
        CHILD_CHECK(s_open("/dev/null", O_RDONLY) == -1);
        CHILD_CHECK(errno == EMFILE);
        CHILD_CHECK(log.count("error: [system: open:24:Too many open files], in s_open, failed to open file /dev/null") == 1);
        CHILD_CHECK(s_open64("/dev/null", O_RDONLY) == -1);
        CHILD_CHECK(log.count("[system: open64:24:Too many open files], in s_open64, failed to open file /dev/null") == 1);
        CHILD_CHECK(s_fopen("/dev/null", "r") == nullptr);
        CHILD_CHECK(log.count("[system: fopen:24:Too many open files], in s_fopen, unable to open file") == 1);
        CHILD_CHECK(s_opendir("/") == nullptr);
        CHILD_CHECK(log.count("[system: opendir:24:Too many open files], in s_opendir, unable to open directory") == 1);
        CHILD_CHECK(s_socket(AF_INET, SOCK_STREAM, 0) == -1);
        CHILD_CHECK(log.count("[system: socket:24:Too many open files], in s_socket unable to create socket") == 1);
        CHILD_CHECK(client_flushes == 5 && server_flushes == 5);
        CHILD_CHECK(log.count("failure opening file descriptor, attempting to free resources") == 5);
    });
}

TEST(Failsafe, AcceptRetriesAfterFlushAndBacksOffWhenStillFull) {
    // Listener and a connected client are made before the table fills; a second client waits.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t alen = sizeof addr;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &alen), 0);
    int clients[2];
    for (int &c : clients) {
        c = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    }

    run_with_full_table(1, [listener] {
        LogCapture log;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int fd = s_accept(listener, reinterpret_cast<sockaddr *>(&peer), &len);
        CHILD_CHECK(fd >= 0);
        CHILD_CHECK(peer.sin_family == AF_INET && len == sizeof peer);
        CHILD_CHECK(client_flushes == 1);
        CHILD_CHECK(log.count("error: [system: accept:24:Too many open files], in s_accept, unable to connect on a socket") == 1);

        // Nothing left to flush: logged twice, and -1.
        len = sizeof peer;
        CHILD_CHECK(s_accept(listener, reinterpret_cast<sockaddr *>(&peer), &len) == -1);
        CHILD_CHECK(errno == EMFILE);
        CHILD_CHECK(log.count("[system: accept:24:Too many open files], in s_accept, unable to connect on a socket") == 3);
    });
    for (int c : clients) close(c);

    LogCapture log;
    EXPECT_EQ(s_accept(0x7fff0, nullptr, nullptr), -1);  // EBADF: logged once
    EXPECT_EQ(log.count("[system: accept:9:Bad file descriptor], in s_accept, unable to connect on a socket"), 1);
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    EXPECT_EQ(s_accept(pipefd[0], nullptr, nullptr), -1);  // ENOTSOCK: silent
    EXPECT_EQ(log.lines(), 1u);
    // Nothing waiting on a non-blocking listener is no error.
    const int idle = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(idle, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(idle, reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
    ASSERT_EQ(listen(idle, 1), 0);
    EXPECT_EQ(s_accept(idle, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EAGAIN);
    close(idle);
    EXPECT_EQ(log.count("unable to connect on a socket"), 1);
    close(pipefd[0]);
    close(pipefd[1]);
    close(listener);
}

TEST(Failsafe, AcceptErrorOtherThanAFullTableBacksOff) {
    // A socket that does not listen fails every accept (EINVAL), as a listener short of memory
    // or buffers does while it stays readable: the caller's loop must not spin on it.
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
    LogCapture log;
    timespec before{}, after{};
    clock_gettime(CLOCK_MONOTONIC, &before);
    EXPECT_EQ(s_accept(sock, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    clock_gettime(CLOCK_MONOTONIC, &after);
    const int64_t waited_ms = (after.tv_sec - before.tv_sec) * 1000 + (after.tv_nsec - before.tv_nsec) / 1000000;
    EXPECT_GE(waited_ms, ACCEPT_BACKOFF_MS - 1);
    EXPECT_EQ(log.count("[system: accept:22:Invalid argument], in s_accept, unable to connect on a socket"), 1);
    close(sock);
}

TEST(Failsafe, CreateRecursiveDirectory) {
    const std::string root = temp_dir();
    EXPECT_EQ(create_recursive_directory((root + "//a///b/c/").c_str()), 1);
    EXPECT_TRUE(is_dir(root + "/a/b/c"));
    EXPECT_EQ(create_recursive_directory((root + "/a/b/c").c_str()), 1) << "all there already";

    // A relative path stays relative to the current directory.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(root.c_str()), 0);
    const int rel = create_recursive_directory("rel/x");
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(rel, 1);
    EXPECT_TRUE(is_dir(root + "/rel/x"));

    // No length cap.
    std::string deep = root;
    for (int i = 0; i < 40; i++) deep += "/" + std::string(20, char('a' + i % 26));
    EXPECT_EQ(create_recursive_directory(deep.c_str()), 1);
    EXPECT_TRUE(is_dir(deep));

    // A file in the way, in the middle or at the end, is a failure.
    const std::string file = root + "/file";
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    LogCapture log;
    EXPECT_EQ(create_recursive_directory((file + "/sub").c_str()), -1);
    EXPECT_EQ(log.count("error: [system: mkdir:20:Not a directory], in create_recursive_directory, "
                        "failed to create directory " + file + "/sub"), 1);
    EXPECT_EQ(create_recursive_directory(file.c_str()), -1);
    EXPECT_EQ(log.count("failed to create directory " + file), 2);

    const std::string cmd = "rm -rf '" + root + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST(FileDescriptor, ClosesOnceWithItsLastOwner) {
    auto is_open = [](int fd) { return fcntl(fd, F_GETFD) != -1; };
    int raw;
    {
        FileDescriptor a(open("/dev/null", O_RDONLY | O_CLOEXEC));
        raw = a.get();
        ASSERT_TRUE(is_open(raw));
        FileDescriptor b(std::move(a));
        EXPECT_EQ(a.get(), -1);
        EXPECT_EQ(b.get(), raw);
        FileDescriptor c;
        c = std::move(b);
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw));

    FileDescriptor d(open("/dev/null", O_RDONLY | O_CLOEXEC));
    raw = d.get();
    EXPECT_EQ(d.close_now(), 0);
    EXPECT_FALSE(is_open(raw));
    EXPECT_EQ(d.close_now(), 0);  // a second close touches nothing

    FileDescriptor e(open("/dev/null", O_RDONLY | O_CLOEXEC));
    raw = e.release();
    EXPECT_EQ(e.get(), -1);
    EXPECT_TRUE(is_open(raw));
    close(raw);
}

#pragma once

// Loopback peers for the tests of outgoing connections and the server pool: listeners, TCP
// pairs, a scripted server thread, an HTTP origin thread, real servers run as child processes,
// and a general section with a short connect time-out. Every wait is bounded.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "general.h"
#include "hash.h"
#include "log.h"
#include "main.h"
#include "network.h"
#include "performancelog.h"
#include "xml.h"
#include "test_paths.h"

extern char **environ;

namespace net_peers {

inline int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Waits for `events` on fd for at most timeout_ms; true when they came.
inline bool wait_fd(int fd, short events, int timeout_ms) {
    struct pollfd p = {fd, events, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

inline bool write_all(int fd, std::string_view data) {
    size_t done = 0;
    const int64_t deadline = now_ms() + 10000;
    while (done < data.size()) {
        if (now_ms() > deadline) return false;
        if (!wait_fd(fd, POLLOUT, 1000)) continue;
        const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (n > 0) done += size_t(n);
    }
    return true;
}

// Appends up to n bytes (n = SIZE_MAX: until end of data) read within timeout_ms.
inline size_t read_some(int fd, std::string &out, size_t n, int timeout_ms) {
    const int64_t deadline = now_ms() + timeout_ms;
    size_t got = 0;
    char buf[65536];
    while (got < n) {
        const int64_t left = deadline - now_ms();
        if (left <= 0 || !wait_fd(fd, POLLIN, int(left))) break;
        const ssize_t r = recv(fd, buf, std::min(sizeof buf, n - got), MSG_DONTWAIT);
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (r <= 0) break;
        out.append(buf, size_t(r));
        got += size_t(r);
    }
    return got;
}

// A deadline for the whole stream, not a pause: it ends at the peer's close, and a relay of 1-byte
// blocks on a busy machine may take many seconds.
inline std::string read_to_end(int fd, int timeout_ms = 60000) {
    std::string out;
    read_some(fd, out, SIZE_MAX, timeout_ms);
    return out;
}

// A listening TCP socket on 127.0.0.1 and a free port.
class TestListener {
public:
    TestListener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(listen(fd, 64), 0);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~TestListener() { close_listener(); }
    TestListener(const TestListener &) = delete;
    TestListener &operator=(const TestListener &) = delete;

    // The next client within timeout_ms, or -1; `peer` receives its address text.
    int accept_one(int timeout_ms, std::string *peer = nullptr) const {
        if (fd < 0 || !wait_fd(fd, POLLIN, timeout_ms)) return -1;
        struct sockaddr_in a {};
        socklen_t len = sizeof a;
        const int c = accept4(fd, reinterpret_cast<sockaddr *>(&a), &len, SOCK_CLOEXEC);
        if (c >= 0 && peer) {
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
            *peer = text;
        }
        return c;
    }
    void close_listener() {
        if (fd >= 0) close(fd);
        fd = -1;
    }

    int fd = -1;
    int port = 0;
};

// A port nothing listens on right now.
inline int free_port() {
    TestListener l;
    return l.port;
}

inline int tcp_connect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A connected TCP pair: first the connecting end, second the accepted end.
inline std::pair<int, int> tcp_pair() {
    TestListener l;
    const int c = tcp_connect(l.port);
    const int s = l.accept_one(5000);
    return {c, s};
}

// A server thread that accepts one connection and plays a script: for each step it reads
// exactly `read` bytes, then writes `reply`. After the script it closes, or with hold = true
// keeps the connection open until the peer closes or the object goes.
class ScriptedPeer {
public:
    struct Step {
        size_t read = 0;
        std::string reply;
    };

    explicit ScriptedPeer(std::vector<Step> script, bool hold = false) {
        port = listener.port;
        worker = std::thread([this, script = std::move(script), hold] { run(script, hold); });
    }
    ~ScriptedPeer() { stop(); }
    ScriptedPeer(const ScriptedPeer &) = delete;
    ScriptedPeer &operator=(const ScriptedPeer &) = delete;

    // What the client sent; waits for the script to end.
    std::string received() {
        stop();
        return got;
    }
    void stop() {
        stopping = true;
        if (worker.joinable()) worker.join();
    }

    int port = 0;

private:
    void run(const std::vector<Step> &script, bool hold) {
        const int fd = listener.accept_one(10000);
        if (fd < 0) return;
        for (const auto &step : script) {
            if (step.read && read_some(fd, got, step.read, 10000) < step.read) break;
            if (!step.reply.empty() && !write_all(fd, step.reply)) break;
        }
        // Holding: keep reading (recorded) until the client closes or the test ends.
        for (int i = 0; hold && !stopping && i < 600; i++) {
            if (!wait_fd(fd, POLLIN, 50)) continue;
            char buf[4096];
            const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN)) break;
            if (n > 0) got.append(buf, size_t(n));
        }
        close(fd);
    }

    TestListener listener;
    std::thread worker;
    std::atomic<bool> stopping{false};
    std::string got;  // written by the worker only; read after join
};

// An HTTP origin: answers every request (read up to its blank line) on every connection with a
// fixed response, keeping connections open. Counts the connections it accepted.
class HttpOrigin {
public:
    explicit HttpOrigin(std::string response_in) : response(std::move(response_in)) {
        port = listener.port;
        worker = std::thread([this] { run(); });
    }
    ~HttpOrigin() {
        stopping = true;
        worker.join();
    }
    HttpOrigin(const HttpOrigin &) = delete;
    HttpOrigin &operator=(const HttpOrigin &) = delete;

    int port = 0;
    std::atomic<int> connections{0};
    std::atomic<int> requests{0};

private:
    void run() {
        struct Client {
            int fd;
            std::string in;
        };
        std::vector<Client> clients;
        for (int i = 0; !stopping && i < 6000; i++) {
            std::vector<pollfd> p = {{listener.fd, POLLIN, 0}};
            for (const auto &c : clients) p.push_back({c.fd, POLLIN, 0});
            if (poll(p.data(), p.size(), 10) <= 0) continue;
            if (p[0].revents & POLLIN) {
                const int fd = listener.accept_one(0);
                if (fd >= 0) {
                    clients.push_back({fd, {}});
                    connections++;
                }
            }
            for (size_t k = 1; k < p.size(); k++) {
                if (!p[k].revents) continue;
                Client &c = clients[k - 1];
                char buf[4096];
                const ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n <= 0) {
                    if (n < 0 && errno == EAGAIN) continue;
                    close(c.fd);
                    c.fd = -1;
                    continue;
                }
                c.in.append(buf, size_t(n));
                size_t end;
                while ((end = c.in.find("\r\n\r\n")) != std::string::npos) {
                    c.in.erase(0, end + 4);
                    requests++;
                    (void)write_all(c.fd, response);
                }
            }
            std::erase_if(clients, [](const Client &c) { return c.fd < 0; });
        }
        for (const auto &c : clients) close(c.fd);
    }

    std::string response;
    TestListener listener;
    std::thread worker;
    std::atomic<bool> stopping{false};
};

// A real server run as a child process; stopped (TERM, then KILL) when the object goes.
class ChildPeer {
public:
    explicit ChildPeer(const std::vector<std::string> &argv) {
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ChildPeer() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        for (int i = 0; i < 100; i++) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    ChildPeer(const ChildPeer &) = delete;
    ChildPeer &operator=(const ChildPeer &) = delete;

    // True once the child has exited (it is reaped then).
    bool exited() {
        if (pid <= 0) return true;
        if (waitpid(pid, nullptr, WNOHANG) != pid) return false;
        pid = -1;
        return true;
    }

    // True when a socket of the child itself is in LISTEN state on 127.0.0.1:port; a connect alone
    // cannot tell the child's socket from another process's that took the port first.
    bool listening(int port) const {
        std::vector<std::string> inodes;
        std::ifstream table("/proc/net/tcp");
        std::string line;
        std::getline(table, line);
        while (std::getline(table, line)) {
            char local[64] = "", state[8] = "";
            unsigned long inode = 0;
            if (sscanf(line.c_str(), " %*d: %63s %*s %7s %*s %*s %*s %*s %*s %lu", local, state, &inode) != 3) continue;
            const char *colon = strrchr(local, ':');
            if (colon && strcmp(state, "0A") == 0 && strtol(colon + 1, nullptr, 16) == port)
                inodes.push_back("socket:[" + std::to_string(inode) + "]");
        }
        if (inodes.empty() || pid <= 0) return false;
        std::error_code ec;
        for (const auto &fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
            const auto target = std::filesystem::read_symlink(fd.path(), ec);
            if (!ec && std::find(inodes.begin(), inodes.end(), target.string()) != inodes.end()) return true;
        }
        return false;
    }

    // Waits until the child listens on port (true), exits or the deadline passes (false).
    bool wait_listening(int port, int timeout_ms = 30000) {
        for (const int64_t deadline = now_ms() + timeout_ms; now_ms() < deadline;) {
            if (listening(port)) return true;
            if (exited()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    pid_t pid = -1;
};

// Starts the server that make_argv(port) describes on a port picked free, and again on another one
// when the child exits or never listens (the port was taken between the pick and its bind).
// Returns the child once its own socket listens, or null; `port` receives the port.
template <typename MakeArgv>
std::unique_ptr<ChildPeer> child_listening(MakeArgv make_argv, int &port) {
    for (int attempt = 0; attempt < 5; attempt++) {
        port = free_port();
        auto child = std::make_unique<ChildPeer>(make_argv(port));
        if (child->wait_listening(port)) return child;
    }
    return nullptr;
}

// The general section built from the shipped schema, with one rule for every connection that
// sets the connect time-out; installed as general_section while the object lives.
class GeneralScope {
public:
    explicit GeneralScope(int ctimeout_secs) {
        saved_xml = sectionxml;
        saved_section = general_section;
        EXPECT_TRUE(doc.LoadFile(source_path("etc/section.xml").c_str())) << doc.ErrorDesc();
        sectionxml = &doc;
        section = std::make_unique<GeneralSection>();
        {
            std::unique_lock guard(*section);
            Subsection &list = section->subsections.at(0);
            list.items.clear();
            Item item(list);
            item.fields[0].int_value = 1;
            item.fields[3].int_value = ctimeout_secs;
            list.items.push_back(std::move(item));
            section->update();
        }
        general_section = section.get();
    }
    ~GeneralScope() {
        general_section = saved_section;
        section.reset();
        sectionxml = saved_xml;
    }
    GeneralScope(const GeneralScope &) = delete;
    GeneralScope &operator=(const GeneralScope &) = delete;

    void pool_set(int size, int timeout_secs) {
        section->poolsize->int_value = size;
        section->pooltimeout->int_value = timeout_secs;
    }

    std::unique_ptr<GeneralSection> section;

private:
    TiXmlDocument doc;
    TiXmlDocument *saved_xml = nullptr;
    GeneralSection *saved_section = nullptr;
};

// A process state of its own (statistics groups, log buffer, DNS cache) and performance
// counters, installed as global and performance_log while the object lives.
class WorldScope {
public:
    WorldScope() {
        saved_global = global;
        saved_perf = performance_log;
        lb.capacity = LOGBUFFER_MAX;
        g.logbuffer = &lb;
        g.dnscache = dnscache_create().release();
        globalstats_init(g.stats);
        global = &g;
        performance_log = &perf;
    }
    ~WorldScope() {
        global = saved_global;
        performance_log = saved_perf;
        hash_destroy(g.dnscache);
    }
    WorldScope(const WorldScope &) = delete;
    WorldScope &operator=(const WorldScope &) = delete;

    // Log lines (non-debug) containing `text`.
    int log_count(std::string_view text) {
        int n = 0;
        for (const auto &l : logbuffer_lines(&lb))
            if (l.find(text) != std::string::npos) n++;
        return n;
    }
    uint64_t stat(std::string_view group, std::string_view counter) { return g.stats.Increment(group, counter, 0); }

    GLOBAL_T g;
    LOGBUFFER lb;
    PerformanceLog perf;

private:
    GLOBAL_T *saved_global = nullptr;
    PerformanceLog *saved_perf = nullptr;
};

// A connection with TCP sockets on both sides; the test holds the far ends.
struct Relay {
    Relay() {
        auto [c_near, c_far] = tcp_pair();
        auto [s_near, s_far] = tcp_pair();
        conn.reset(connection_new());
        conn->client = std::make_unique<Socket>(c_near);
        conn->server = std::make_unique<Socket>(s_near);
        client_far = c_far;
        server_far = s_far;
    }
    ~Relay() {
        if (client_far >= 0) close(client_far);
        if (server_far >= 0) close(server_far);
    }
    void close_server() {
        close(server_far);
        server_far = -1;
    }
    void close_client() {
        close(client_far);
        client_far = -1;
    }
    std::unique_ptr<CONNECTION_T> conn;
    int client_far = -1, server_far = -1;
};

inline std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = char('a' + (i * 7 + i / 251) % 26);
    return s;
}

// Writes `data` to fd from a thread, then closes fd when asked (end of data).
}  // namespace net_peers

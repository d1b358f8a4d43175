#include "main.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string_view>
#include <vector>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <tinyxml.h>

#include "access.h"
#include "cache.h"
#include "clamav.h"
#include "clientpool.h"
#include "cookies.h"
#include "cprofiles.h"
#include "dnsbl.h"
#include "fetch.h"
#include "filter.h"
#include "forward.h"
#include "general.h"
#include "hash.h"
#include "header.h"
#include "interface.h"
#include "keyword.h"
#include "mem.h"
#include "mime.h"
#include "network.h"
#include "password_cache.h"
#include "performancelog.h"
#include "profiles.h"
#include "proto_connect.h"
#include "proto_ftp.h"
#include "proto_http.h"
#include "protocol.h"
#include "redirect.h"
#include "registry.h"
#include "rewrite.h"
#include "section.h"
#include "serverpool.h"
#include "signals.h"
#include "templates.h"
#include "timers.h"
#include "urlbl.h"
#include "urlcommand.h"
#include "xml.h"

char configfile[PATH_OPTION_MAX];
char sectionfile[PATH_OPTION_MAX];
char pidfile[PATH_OPTION_MAX];
char proxyhost[PATH_OPTION_MAX];
char username[PATH_OPTION_MAX];
char group[PATH_OPTION_MAX];
char pamfile[PATH_OPTION_MAX] = "fernwatch";
char moduledir[PATH_OPTION_MAX] = "/opt/fernwatch/modules/";
int password_cachesize = 100;
int password_cachexpire = 600;
int authflag = 0;
int MAXTHREADS = MAXTHREADS_LIMIT;
int max_opt_stack = 1048576;
int THREAD_TIMEOUT = 1;
int CLIENT_POOL_TIMEOUT = 1;
int SND_BUF = 8191;
int RCV_BUF = 8191;
int TCP_KEEPIDLE_TIME = 900;
int TCP_KEEPINTVL_TIME = 75;
int TCP_KEEPCNT_COUNTS = 9;
int overload_factor = 1;
unsigned clientid = 1;
GLOBAL_T *global = nullptr;

THREAD_T threads[MAXTHREADS_LIMIT];
std::mutex threadlistlock;

Stats *globalstats_get() { return global ? &global->stats : nullptr; }

bool rusage_sum_get(struct rusage &out) {
    if (!global) return false;
    std::lock_guard guard(global->rusage_lock);
    out = global->rusage;
    return true;
}

LOGBUFFER *log_buffer_get() { return global ? global->logbuffer : nullptr; }

ClientPool *client_pool_get() { return global ? global->clientpool : nullptr; }

ServerPool *server_pool_get() { return global ? global->serverpool : nullptr; }

const char *proxy_host_option_get() { return proxyhost; }

namespace {

constexpr size_t SERVICE_STACK_BYTES = 10485760;
constexpr int BUFFER_OPTION_MAX = 16 * 1024 * 1024;  // -b: larger socket buffers are a typo
constexpr int STACK_POWER_MAX = 30;                   // -z: 1 GiB worker stacks at most
constexpr int MAXTHREADS_MIN = 8;  // main thread, six service threads and one worker
constexpr char READY_MARK = '\x06';  // last byte on the readiness pipe of a daemon that started

// Thread-table slot of the calling thread, so lookups need no scan.
thread_local int my_slot = -1;

// Write end of the daemon's readiness pipe (also its standard error until start-up ends).
int startup_fd = -1;
// Set once this process has written the pid file, so a failed start-up removes it again.
bool pidfile_owned = false;

[[noreturn]] void startup_exit(int status) {
    if (pidfile_owned && status != 0) unlink(pidfile);
    fflush(nullptr);
    _exit(status);
}

[[noreturn]] void refuse_option(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void refuse_option(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    startup_exit(1);
}

std::optional<long long> parse_number(std::string_view s) {
    long long v = 0;
    const char *end = s.data() + s.size();
    auto [p, ec] = std::from_chars(s.data(), end, v);
    if (s.empty() || ec != std::errc() || p != end) return std::nullopt;
    return v;
}

int number_option(char opt, const char *arg, long long min, long long max) {
    const auto v = parse_number(arg);
    if (!v) refuse_option("option -%c: \"%s\" is not a number", opt, arg);
    if (*v < min || *v > max) refuse_option("option -%c: %lld is out of range (%lld to %lld)", opt, *v, min, max);
    return int(*v);
}

// Fields of a colon-separated option; runs of ":" count as one and empty fields do not count.
std::vector<long long> number_fields(char opt, const char *arg) {
    std::vector<long long> out;
    std::string_view s(arg);
    while (!s.empty()) {
        const size_t colon = s.find(':');
        const std::string_view field = s.substr(0, colon);
        if (!field.empty()) {
            const auto v = parse_number(field);
            if (!v) refuse_option("option -%c: \"%s\" is not a list of numbers", opt, arg);
            out.push_back(*v);
        }
        if (colon == s.npos) break;
        s.remove_prefix(colon + 1);
    }
    return out;
}

void path_option(char opt, char *dest, size_t size, const char *arg) {
    const size_t len = strlen(arg);
    if (len >= size) refuse_option("option -%c: argument of %zu bytes refused, limit %zu", opt, len, size - 1);
    memcpy(dest, arg, len + 1);
}

void show_help(char **argv) {
    fprintf(stderr, "\n%s\n", PRODUCT_BANNER);
    fprintf(stderr, "\n%s - VERSION - %s - BUILD - %d\n", PRODUCT_NAME, VERSION, get_my_release_build());
    fprintf(stderr, "\nUsage: %s [options]\n\n", argv[0]);
    fprintf(stderr, " -c <file>            : location of config file (required)\n");
    fprintf(stderr, " -s <file>            : location of section file (required)\n");
    fprintf(stderr, " -l <file>            : file to log activity to (native log)\n");
    fprintf(stderr, " -a <file>            : alternate format log file (access log)\n");
    fprintf(stderr, " -e <file>            : alternate format log file (extended log)\n");
    fprintf(stderr, " -H <hostname>        : proxy's hostname (overrides configuration file)\n");
    fprintf(stderr, " -L <ip:port>         : specify address and port to listen on\n");
    fprintf(stderr, " -m <dir>             : module directory\n");
    fprintf(stderr, " -p <file>            : PID file\n");
    fprintf(stderr, " -u <username>        : run as alternate user\n");
    fprintf(stderr, " -g <groupname>       : run in alternate group\n");
    fprintf(stderr, " -x <pam>             : set the file containing PAM directives (default: %s) \n", "fernwatch");
    fprintf(stderr, " -P <size:age>        : set the maximum size and age of the password_cache (default: %d:%d)\n", 100,
            600);
    fprintf(stderr,
            " -t <max_threads>     : specify the maximum number of allowed concurrent threads (less than: %d)\n",
            MAXTHREADS_LIMIT);
    fprintf(stderr,
            " -z <stack_size>      : specify the base value for thread stacksize (Default of 20, sets the stack "
            "size to %d) \n",
            1048576);
    fprintf(stderr,
            " -T <thread_timeout>  : specify the time in seconds for a thread to wait for another connection "
            "(default: %d)\n",
            THREAD_TIMEOUT);
    fprintf(stderr,
            " -C <socket_timeout>  : specify the minimum time in seconds for a Client socket to be presumed "
            "available (default: %d)\n",
            CLIENT_POOL_TIMEOUT);
    fprintf(stderr, " -b <SND_BUF:RCV_BUF>  : specify the TCP Send and Recieve Buffer sizes (default: %d:%d)\n",
            SND_BUF, RCV_BUF);
    fprintf(stderr,
            " -k <keepidle_time:keepalive_intvl:keepalive_count>  : specify the TCP Keepalive parameters (default: "
            "%d:%d:%d)\n",
            TCP_KEEPIDLE_TIME, TCP_KEEPINTVL_TIME, TCP_KEEPCNT_COUNTS);
    fprintf(stderr, " -o <overload_factor> : overload factor (default: %d)\n", 1);
    fprintf(stderr, " -f                   : don't daemonize (log written to stdout)\n");
    fprintf(stderr, " -h                   : show this help, message and exit \n");
    fprintf(stderr, " -v                   : show fernwatch version, and exit \n");
    fprintf(stderr, " -d <level>           : set log level (default: %d)\n\n", loglevel);
    fprintf(stderr, " Add any of the following to specify logging detail:\n");
    for (const auto &l : log_level_names()) fprintf(stderr, " %9d = %s\n", l.level, l.name);
}

void parse_options(int argc, char **argv) {
    int c;
    while ((c = getopt(argc, argv, "c:s:l:a:e:r:p:H:u:g:x:P:t:z:T:C:b:k:o:d:fm:L:M:S:E:I:hv")) != -1) {
        switch (c) {
        case 'c': path_option('c', configfile, sizeof configfile, optarg); break;
        case 's': path_option('s', sectionfile, sizeof sectionfile, optarg); break;
        case 'l': path_option('l', logfile, sizeof logfile, optarg); break;
        case 'a': path_option('a', slogfile, sizeof slogfile, optarg); break;
        case 'e': path_option('e', elogfile, sizeof elogfile, optarg); break;
        case 'r': path_option('r', plogfile, sizeof plogfile, optarg); break;
        case 'p': path_option('p', pidfile, sizeof pidfile, optarg); break;
        case 'H': path_option('H', proxyhost, sizeof proxyhost, optarg); break;
        case 'u': path_option('u', username, sizeof username, optarg); break;
        case 'g': path_option('g', group, sizeof group, optarg); break;
        case 'x': path_option('x', pamfile, sizeof pamfile, optarg); break;
        case 'm': {
            const size_t len = strlen(optarg);
            const bool slash = len > 0 && optarg[len - 1] == '/';
            if (len + (slash ? 0 : 1) >= sizeof moduledir)
                refuse_option("option -m: argument of %zu bytes refused, limit %zu", len, sizeof moduledir - 2);
            memcpy(moduledir, optarg, len + 1);
            if (!slash) strcat(moduledir, "/");
            break;
        }
        case 'P': {
            const char *colon = strchr(optarg, ':');
            if (!colon) {
                show_help(argv);
                startup_exit(1);
            }
            const auto size = parse_number(std::string_view(optarg, size_t(colon - optarg)));
            const auto age = parse_number(colon + 1);
            if (!size || !age || *size > INT32_MAX || *age > INT32_MAX)
                refuse_option("option -P: \"%s\" is not size:age", optarg);
            if (*size == 0 && *age == 0) {
                authflag = 1;
            } else if (*size >= 0 && *age >= 0) {
                if (*age > 0 && *size < 1) refuse_option("option -P: a cache of size %lld cannot age entries", *size);
                password_cachesize = int(*size);
                password_cachexpire = int(*age);
                authflag = 0;
            }
            break;
        }
        case 't': {
            const auto n = parse_number(optarg);
            if (!n) refuse_option("option -t: \"%s\" is not a number", optarg);
            if (*n < MAXTHREADS_MIN)
                refuse_option("option -t: %lld threads cannot run the proxy, at least %d are needed", *n,
                              MAXTHREADS_MIN);
            if (*n <= MAXTHREADS_LIMIT) MAXTHREADS = int(*n);
            break;
        }
        case 'z': {
            const int n = number_option('z', optarg, 0, STACK_POWER_MAX);
            max_opt_stack = 1 << n;
            break;
        }
        case 'T': THREAD_TIMEOUT = number_option('T', optarg, 0, 86400); break;
        case 'C': CLIENT_POOL_TIMEOUT = number_option('C', optarg, 0, 86400); break;
        case 'b': {
            const auto f = number_fields('b', optarg);
            if (f.size() != 2) break;
            // 0 leaves that side's socket buffers to the kernel's own sizing.
            for (long long v : f)
                if (v > BUFFER_OPTION_MAX)
                    refuse_option("option -b: buffer size %lld out of range (0 to %d)", v, BUFFER_OPTION_MAX);
            if (f[0] >= 0) SND_BUF = int(f[0]);
            if (f[1] >= 0) RCV_BUF = int(f[1]);
            // A side left to the kernel sets no bound: the block follows the side that was given.
            if (SND_BUF > 8192 || RCV_BUF > 8192)
                BLOCKSIZE = std::min(SND_BUF > 0 ? SND_BUF : RCV_BUF, RCV_BUF > 0 ? RCV_BUF : SND_BUF) + 1;
            break;
        }
        case 'k': {
            const auto f = number_fields('k', optarg);
            if (f.size() != 3) break;
            for (long long v : f)
                if (v > INT32_MAX) refuse_option("option -k: %lld out of range", v);
            if (f[0] >= 0) TCP_KEEPIDLE_TIME = int(f[0]);
            if (f[1] >= 0) TCP_KEEPINTVL_TIME = int(f[1]);
            if (f[2] >= 0) TCP_KEEPCNT_COUNTS = int(f[2]);
            break;
        }
        case 'o': overload_factor = number_option('o', optarg, 0, INT32_MAX); break;
        case 'd': loglevel = number_option('d', optarg, 0, INT32_MAX); break;
        case 'f': daemonize = 0; break;
        case 'h': show_help(argv); startup_exit(0);
        case 'v':
            printf("%s - VERSION - %s - BUILD - %d\n", PRODUCT_NAME, VERSION, get_my_release_build());
            startup_exit(0);
        default: break;  // -L, -M, -S, -E, -I and unknown options (getopt reported those)
        }
    }
}

// A daemon changes directory to "/", so relative paths given on the command line are made
// absolute first. Configuration names that go over HTTP are left as given.
void make_absolute(char opt, char *path, size_t size) {
    if (path[0] == '\0' || path[0] == '/') return;
    if (opt == 'c' && strchr(path, ':')) return;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) refuse_option("getcwd: %s", strerror(errno));
    const std::string full = std::string(cwd) + "/" + path;
    if (full.size() >= size) refuse_option("option -%c: path %s is too long", opt, full.c_str());
    memcpy(path, full.c_str(), full.size() + 1);
}

void check_required_files() {
    struct stat st;
    if (configfile[0] == '\0') {
        fprintf(stderr, "config file option missing\n");
        startup_exit(1);
    }
    if (stat(configfile, &st) != 0) {
        fprintf(stderr, "couldn't stat %s\n", configfile);
        startup_exit(1);
    }
    if (sectionfile[0] == '\0') {
        fprintf(stderr, "section file option missing\n");
        startup_exit(1);
    }
    if (stat(sectionfile, &st) != 0) {
        fprintf(stderr, "couldn't stat %s\n", sectionfile);
        startup_exit(1);
    }
}

// Changes group, then user. -u without -g takes the user's primary group, and the
// supplementary groups are set before the ids so no group of the starting user survives.
void drop_privileges() {
    const struct passwd *pw = nullptr;
    const struct group *gr = nullptr;
    if (username[0] != '\0') {
        pw = getpwnam(username);
        if (!pw) {
            fprintf(stderr, "getpwnam: unknown user\n");
            startup_exit(1);
        }
    }
    const uid_t uid = pw ? pw->pw_uid : 0;
    const gid_t user_gid = pw ? pw->pw_gid : 0;
    const std::string user_name = pw ? pw->pw_name : "";
    if (group[0] != '\0') {
        gr = getgrnam(group);
        if (!gr) {
            fprintf(stderr, "getgrnam: unknown group\n");
            startup_exit(1);
        }
    }
    gid_t gid = gr ? gr->gr_gid : user_gid;
    if (gr || pw) {
        if (pw) {
            if (initgroups(user_name.c_str(), gid) != 0 && geteuid() == 0) {
                perror("initgroups");
                startup_exit(1);
            }
        } else if (geteuid() == 0 && setgroups(1, &gid) != 0) {
            perror("setgroups");
            startup_exit(1);
        }
        if (setgid(gid) != 0) {
            perror("setgid");
            startup_exit(1);
        }
    }
    if (pw && setuid(uid) != 0) {
        perror("setuid");
        startup_exit(1);
    }
    if (group[0] == '\0') {
        const struct group *cur = getgrgid(getgid());
        snprintf(group, sizeof group, "%s", cur ? cur->gr_name : std::to_string(getgid()).c_str());
    }
    if (username[0] == '\0') {
        const struct passwd *cur = getpwuid(getuid());
        snprintf(username, sizeof username, "%s", cur ? cur->pw_name : std::to_string(getuid()).c_str());
    }
}

// Reads a whole decimal pid above 1 from the pid file, or 0.
pid_t read_pid(const char *path) {
    char text[32];
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return 0;
    std::string_view s(text, size_t(n));
    if (s.back() == '\n') s.remove_suffix(1);
    const auto v = parse_number(s);
    return v && *v > 1 && *v <= INT32_MAX ? pid_t(*v) : 0;
}

// Waits for the daemon to report its start-up and exits with its verdict, copying what it
// wrote to standard error meanwhile.
[[noreturn]] void await_startup(int fd, pid_t child) {
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, size_t(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    waitpid(child, nullptr, 0);
    const bool ready = !text.empty() && text.back() == READY_MARK;
    if (ready) text.pop_back();
    fwrite(text.data(), 1, text.size(), stderr);
    if (!ready && text.empty()) fprintf(stderr, "%s: start-up failed, see the log\n", PRODUCT_NAME);
    startup_exit(ready ? 0 : 1);
}

void become_daemon() {
    for (auto [opt, path, size] : {std::tuple{'c', configfile, sizeof configfile},
                                   {'s', sectionfile, sizeof sectionfile}, {'l', logfile, sizeof logfile},
                                   {'a', slogfile, sizeof slogfile}, {'e', elogfile, sizeof elogfile},
                                   {'r', plogfile, sizeof plogfile}, {'p', pidfile, sizeof pidfile}})
        make_absolute(opt, path, size);

    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) refuse_option("pipe: %s", strerror(errno));
    fflush(nullptr);
    const pid_t first = fork();
    if (first < 0) {
        fprintf(stderr, "failed to fork daemon: first fork failed\n");
        startup_exit(1);
    }
    if (first > 0) {
        close(ready[1]);
        await_startup(ready[0], first);
    }
    close(ready[0]);
    if (chdir("/") != 0) startup_exit(1);
    setsid();
    umask(0);
    // Standard error carries start-up messages to the waiting parent until start-up is done.
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0) startup_exit(1);
    dup2(null_fd, STDIN_FILENO);
    dup2(null_fd, STDOUT_FILENO);
    dup2(ready[1], STDERR_FILENO);
    close(ready[1]);
    if (null_fd > STDERR_FILENO) close(null_fd);
    startup_fd = STDERR_FILENO;

    const pid_t second = fork();
    if (second < 0) {
        fprintf(stderr, "failed to fork daemon: second fork failed\n");
        startup_exit(1);
    }
    if (second > 0) _exit(0);
    umask(022);
    drop_privileges();
    if (pidfile[0] != '\0') {
        const pid_t owner = pid_check(pidfile);
        if (owner == 1) {
            fprintf(stderr, "cannot create pid file %s: %s\n", pidfile, strerror(errno));
            startup_exit(1);
        }
        if (owner != 0) {
            fprintf(stderr, "pid file %s names running process %d\n", pidfile, int(owner));
            startup_exit(1);
        }
        pidfile_owned = true;
    }
    umask(027);
}

// Tells the waiting parent that start-up is complete, and detaches standard error from it.
void startup_ready() {
    if (startup_fd < 0) return;
    (void)!write(startup_fd, &READY_MARK, 1);
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
        dup2(null_fd, STDERR_FILENO);
        close(null_fd);
    }
    startup_fd = -1;
}

struct START_T {
    thread_start_fn start = nullptr;
    void *arg = nullptr;
};
START_T slot_start[MAXTHREADS_LIMIT];  // guarded by threadlistlock

// Spare and waiting slots by number, so that the lowest of each (the keep-alive wait favours low
// slots) is found without scanning the table. Guarded by threadlistlock; kept in step with
// THREAD_T::state by slot_state_set_locked only.
std::set<int> spare_slots;
std::set<int> waiting_slots;

// Moves a slot to another state; the caller holds threadlistlock.
void slot_state_set_locked(int slot, int state) {
    int &current = threads[slot].state;
    if (current == THREAD_SPARE) spare_slots.erase(slot);
    if (current == THREAD_WAITING) waiting_slots.erase(slot);
    current = state;
    if (state == THREAD_SPARE) spare_slots.insert(slot);
    if (state == THREAD_WAITING) waiting_slots.insert(slot);
}

// Every thread enters here so it knows its slot before its first line of code runs.
void *thread_trampoline(void *slot_arg) {
    const int slot = int(reinterpret_cast<intptr_t>(slot_arg));
    START_T s;
    {
        std::lock_guard guard(threadlistlock);  // the creator filled the slot before creating us
        s = slot_start[slot];
        threads[slot].tid = pthread_self();
    }
    my_slot = slot;
    return s.start(s.arg);
}

// Claims the lowest spare slot; the caller holds threadlistlock. Returns -1 if none.
int claim_slot_locked(thread_start_fn start, void *arg, CONNECTION_T *conn) {
    const auto lowest = spare_slots.begin();
    if (lowest == spare_slots.end() || *lowest >= MAXTHREADS) return -1;
    const int i = *lowest;
    THREAD_T &t = threads[i];
    slot_state_set_locked(i, THREAD_STARTING);
    t.client_ip.clear();
    t.url.clear();
    t.method.clear();
    t.connection = conn;
    t.requests = 0;
    t.client_id.store(0, std::memory_order_relaxed);
    slot_start[i] = {start, arg};
    return i;
}

// Returns a slot to the spare ones; the caller holds threadlistlock.
void release_slot_locked(int slot) {
    THREAD_T &t = threads[slot];
    slot_state_set_locked(slot, THREAD_SPARE);
    t.connection = nullptr;
    t.client_ip.clear();
    t.url.clear();
    t.method.clear();
}

// Starts a detached thread in a claimed slot; called without threadlistlock, as mapping a large
// stack must not hold up every hand-over. On failure returns the failing call and its code.
int start_in_slot(int slot, size_t stack_bytes, const char *&failed) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) {
        failed = "init";
        return rc;
    }
    rc = pthread_attr_setstacksize(&attr, stack_bytes);
    if (rc != 0) {
        failed = "stack";
    } else if ((rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED)) != 0) {
        failed = "detach";
    } else {
        pthread_t tid;  // the thread records its own id in its slot
        rc = pthread_create(&tid, &attr, thread_trampoline, reinterpret_cast<void *>(intptr_t(slot)));
        if (rc != 0) failed = "create";
    }
    pthread_attr_destroy(&attr);
    return rc;
}

void log_start_failure(const char *failed, int rc, const char *function, size_t stack_bytes) {
    const char *why = strerror(rc);
    if (strcmp(failed, "init") == 0)
        putlog(LOG_ERROR, "[system: pthread_attr_setstacksize:%d:%s], in %s, failed to %s thread", rc, why, function,
               strcmp(function, "thread_create") == 0 ? "initialize" : "inititalise");
    else if (strcmp(failed, "stack") == 0)
        putlog(LOG_ERROR, "[system: pthread_attr_setstacksize:%d:%s], in %s, failed to set thread stack_size: %zu",
               rc, why, function, stack_bytes);
    else if (strcmp(failed, "detach") == 0)
        putlog(LOG_ERROR, "[system: pthread_attr_setdetachstate:%d:%s], in %s, failed to start thread", rc, why,
               function);
    else
        putlog(LOG_ERROR, "[system: pthread_create:%d:%s], in %s, failed to create thread", rc, why, function);
}

void compute_gmtoffset() {
    const time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    utc.tm_isdst = -1;
    const time_t back = mktime(&utc);
    const long diff = long(difftime(now, back));
    gmtoffset = diff == (utc.tm_isdst > 0 ? 3600 : 0) ? 0 : (utc.tm_isdst > 0 ? 1 : 0);
}

void query_rlimits() {
    for (int res : {RLIMIT_AS, RLIMIT_CORE, RLIMIT_CPU, RLIMIT_DATA, RLIMIT_FSIZE, RLIMIT_MEMLOCK, RLIMIT_NOFILE,
                    RLIMIT_NPROC, RLIMIT_RSS, RLIMIT_STACK}) {
        struct rlimit rl;
        if (getrlimit(res, &rl) != 0)
            putlog(LOG_ERROR, "[system: getrlimit:%d:%s], in %s, unable to get resource limit", errno,
                   strerror(errno), "config");
    }
}

void init_openssl() {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    unsigned char seed[1024];
    for (auto &b : seed) b = static_cast<unsigned char>(rand() % 255);
    RAND_seed(seed, sizeof seed);
}

void load_section_file() {
    auto doc = std::make_unique<TiXmlDocument>();
    if (!doc->LoadFile(sectionfile)) {
        const char *why = doc->ErrorDesc() ? doc->ErrorDesc() : "";
        putlog(LOG_ERROR, "Error when parsing section.xml: %s", why);
        putlog(LOG_ADVICE, "Please correct errors in section.xml: %s", why);
        startup_exit(1);
    }
    sectionxml = doc.release();  // read by sections and forms for the whole run
}

// Loads the configuration into the constructed sections; a flawed value stops the process
// inside the load, a document that cannot be loaded at all stops it here.
void load_configuration() {
    if (!config_load(3, configfile)) fatal_assertion(__FILE__, __LINE__, "config_load");
    section_update_unbuilt();  // every section's rules are built at least once
}

}  // namespace

int get_my_release_build() { return 20261212; }

namespace {

// Seams of modules still to come: each does nothing (or refuses honestly) until its module lands.

void slot_strings_set(const CONNECTION_T *conn, bool with_request) {
    std::lock_guard guard(threadlistlock);
    THREAD_T &t = threads[conn->thread_slot];
    slot_state_set_locked(conn->thread_slot, THREAD_IN_USE);
    t.requests = conn->requests;
    t.client_ip = conn->client_ip;
    if (with_request && conn->request) {
        t.url = conn->request->url;
        t.method = conn->request->method;
    } else if (!with_request) {
        // A request not read yet has no method or URL: those of the one before, possibly another
        // client's when the worker took a parked connection straight from the pool, would show as
        // in progress for this client.
        t.url.clear();
        t.method.clear();
    }
}

constexpr size_t REQUEST_VARIABLE_SLOTS = 6;  // taken by request_variables_set

void request_variables_set(CONNECTION_T *conn, bool with_url) {
    const HEADER &req = *conn->request;
    TemplateVars &v = conn->variables;
    // Fixed slots: the same names every request, found again without hashing them.
    size_t slot = TEMPLATE_SLOT_REQUEST;
    if (!req.host.empty()) v.slot_value(slot, "HTTP_HOST") = req.host;
    v.slot_value(++slot, "HTTP_FILE") = req.path;
    v.slot_value(++slot, "HTTP_METHOD") = req.method;
    v.slot_value(++slot, "HTTP_PROTO") = req.protocol;
    char port[16];
    const auto [port_end, ec] = std::to_chars(port, port + sizeof port, req.port);
    v.slot_value(++slot, "HTTP_PORT").assign(port, port_end);
    if (with_url) v.slot_value(++slot, "URL") = req.url;
}

// The variables a connection gives every request, each in a fixed slot so that setting them
// again costs no hashing.
constexpr size_t CONNECTION_VARIABLE_SLOTS = 6;
static_assert(TEMPLATE_SLOT_REQUEST + REQUEST_VARIABLE_SLOTS + CONNECTION_VARIABLE_SLOTS <= TEMPLATE_SLOT_CLIENT_LINES);

void connection_variables_set(CONNECTION_T *conn) {
    TemplateVars &v = conn->variables;
    char number[24];
    size_t slot = TEMPLATE_SLOT_REQUEST + REQUEST_VARIABLE_SLOTS;
    v.slot_value(slot, "IP") = conn->client_ip;
    auto end = std::to_chars(number, number + sizeof number, conn->local_port).ptr;
    v.slot_value(++slot, "PORT").assign(number, end);
    end = std::to_chars(number, number + sizeof number, uint64_t(time(nullptr))).ptr;
    v.slot_value(++slot, "TIME").assign(number, end);
    v.slot_value(++slot, "INTERFACE") = conn->local_ip;
    v.slot_value(++slot, "VERSION") = VERSION;
    end = std::to_chars(number, number + sizeof number, conn->client_id).ptr;
    v.slot_value(++slot, "CLIENTID").assign(number, end);
}

// Sends a refusal page and closes the connection after it.
void refuse(CONNECTION_T *conn, const char *name, int status) {
    conn->keepalive_client = 0;
    (void)template_section->send(name, conn, status);
}

// Runs the raw request header through the header processors and parses the result again. The
// request is kept as it is when no processor changed the text. Returns false when the rewritten
// header is not a request.
// The request header after the processors: unchanged, replaced by the text they made, or refused.
enum class HeaderProcessed { unchanged, replaced, invalid };

HeaderProcessed request_header_process(CONNECTION_T *conn, std::string &text) {
    // The interface login reads the Cookie the client sent: no header rule can undo a login.
    for (const HTTP_HEADER &h : conn->request->headers) {
        if (h.name == "Cookie") {
            conn->request_cookie = h.value;
            break;
        }
    }
    conn->has_request_cookie = true;
    HeaderScratch scratch;
    Filebuf &fb = scratch.get();
    fb.Add(text);
    fb.Add("", 1);  // the terminator counts, as processors read a C string
    (void)processors.Execute(PROC_REQHEADER, conn, &fb);
    std::string_view out = fb.view_get();
    if (const size_t nul = out.find('\0'); nul != out.npos) out = out.substr(0, nul);
    if (out == text) return HeaderProcessed::unchanged;
    // The body on the connection is framed as the client sent it, whatever the rules made of the
    // framing lines: read by another framing, the rest of it would be taken for the next request.
    const HEADER &sent = *conn->request;
    const int sent_chunked = sent.chunked;
    const int sent_framing = sent.flags & (HEADER_HAS_LENGTH | HEADER_CLOSE_AFTER);
    const uint64_t sent_length = sent.content_length;
    text.assign(out);
    header_recycle(std::move(conn->request));
    if (text.empty()) return HeaderProcessed::invalid;
    conn->request = http_header_parse_request(text);
    if (!conn->request) return HeaderProcessed::invalid;
    HEADER &req = *conn->request;
    req.chunked = sent_chunked;
    req.flags = (req.flags & ~HEADER_HAS_LENGTH) | sent_framing;
    req.content_length = sent_length;
    if (!conn->request->x_forwarded_for.empty()) conn->log_entry.client = conn->request->x_forwarded_for;
    return HeaderProcessed::replaced;
}

// Notes that the request announces a body: until it has been read whole, what follows it on the
// client connection is not the next request.
void body_unread_mark(CONNECTION_T *conn) {
    HEADER &req = *conn->request;
    if (req.type == HEADER_CONNECT) {
        // A CONNECT has no content: what follows its header belongs to the tunnel, and no framing
        // line may claim it, here or towards a parent.
        req.chunked = false;
        req.transfer_coding.clear();
        req.flags &= ~HEADER_HAS_LENGTH;
        req.content_length = 0;
        return;
    }
    if (req.chunked || ((req.flags & HEADER_HAS_LENGTH) && req.content_length > 0)) conn->flags |= CONN_BODY_UNREAD;
}

// Reads the request body the way its size asks for. Returns false when the request has been
// answered or ended here.
bool request_body_read(CONNECTION_T *conn) {
    // The body's chunk lines each read the time-out: they take it from the request's copy of the
    // General rule rather than looking the rule up under the section lock per line. Routing takes
    // the copy again once access control has settled the profiles.
    general_settings_refresh(conn);
    HEADER &req = *conn->request;
    // The interface decides from the header whether it wants the body, and reads it itself.
    if (interface_request_is(conn)) {
        conn->request_body = std::make_unique<Filebuf>();
        if (conn->flags & CONN_BODY_UNREAD) conn->flags |= CONN_BODY_STREAMED;
        return true;
    }
    const uint32_t maxubuffer = general_section->maxubuffer_get(conn);
    if (req.chunked) {
        // The length is unknown: read while the body fits the upload buffer, relay the rest.
        // Reading starts here, so a client waiting for a 100 gets it from us.
        auto body = std::make_unique<Filebuf>();
        const int rc = http_continue_answer(conn) < 0
                           ? -1
                           : http_chunked_read_capped(conn, HTTP_FROM_CLIENT, *body,
                                                      std::min<uint64_t>(maxubuffer, BUFFER_CEILING));
        if (rc == CHUNK_MALFORMED) {
            putlog(LOG_WARNING, "request: invalid chunked body received from %s", conn->client_ip.c_str());
            refuse(conn, "badrequest", 400);
            return false;
        }
        if (rc < 0) {
            conn->flags |= CONN_TRANSFER_FAILED;
            conn->keepalive_client = 0;
            return false;
        }
        if (rc == 0)
            conn->flags |= CONN_BODY_STREAMED;
        else
            conn->flags &= ~CONN_BODY_UNREAD;
        conn->request_body = std::move(body);
        return true;
    }
    if (!(req.flags & HEADER_HAS_LENGTH)) {
        conn->request_body = std::make_unique<Filebuf>();
        return true;
    }
    if (conn->upload_limit != TRANSFER_UNLIMITED && req.content_length > conn->upload_limit) {
        refuse(conn, "uploadlimit", 200);
        return false;
    }
    conn->upload_size = req.content_length;
    bool buffered = req.content_length <= maxubuffer;
    if (!buffered && conn->peer_credentials_used && req.content_length <= BUFFER_CEILING) {
        putlog(LOG_REQUEST, "forced buffering of POST request for proxy that requries authentication");
        buffered = true;
    }
    if (!buffered) {
        conn->request_body = std::make_unique<Filebuf>();
        conn->flags |= CONN_BODY_STREAMED;
        if (loglevel & LOG_DEBUG)
            putlog(LOG_DEBUG, "request: content (%" PRIu64 ") exceeds maximum upload buffer size (%u)",
                   req.content_length, maxubuffer);
        return true;
    }
    // A client waiting for a 100 before it sends the body gets it from us: we read the body.
    if (http_continue_answer(conn) < 0)
        conn->request_body.reset();
    else
        conn->request_body = http_transfer_filebuf(conn, HTTP_FROM_CLIENT);
    if (!conn->request_body) {
        conn->flags |= CONN_TRANSFER_FAILED;
        conn->keepalive_client = 0;
        return false;
    }
    conn->flags &= ~CONN_BODY_UNREAD;
    return true;
}

// Splits a Host value into a lower-cased host and a port; without ":" the port is left as it is.
// Returns false when the host or the port is malformed.
bool host_header_split(std::string_view value, std::string &host, int &port, bool &has_port) {
    const size_t colon = value.find(':');
    host.assign(value.substr(0, colon));
    for (char &c : host)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    header_host_canonical(host);
    has_port = colon != value.npos;
    if (has_port) {
        const std::string_view digits = value.substr(colon + 1);
        unsigned v = 0;
        const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() || v < 1 || v > 65535)
            return false;
        port = int(v);
    }
    return header_host_valid(host);
}

// Origin-form routing by the Host header, only when the request line names no host. Returns false
// when the request was refused (and answered).
bool origin_form_route(CONNECTION_T *conn) {
    HEADER &req = *conn->request;
    if (!req.host.empty()) return true;
    if (!(conn->access_rights & ACCESS_HOST_ROUTING) || req.host_header.empty()) {
        putlog(LOG_SECURITY, "Blocked Security Breach: %s tried to make a malformatted request", conn->client_ip.c_str());
        refuse(conn, "nofile", 404);
        return false;
    }
    std::string host;
    int port = req.port;
    bool has_port = false;
    if (!host_header_split(req.host_header, host, port, has_port)) {
        putlog(LOG_SECURITY, "Blocked Security Breach: %s tried to make a malformatted request", conn->client_ip.c_str());
        refuse(conn, "nofile", 404);
        return false;
    }
    req.host = std::move(host);
    if (has_port) {
        req.port = port;
        req.flags &= ~HEADER_DEFAULT_PORT;
    }
    // Host and port are known from here on: profile and redirection checks that depend on them
    // belong here, before the own-port refusal, which tests where the request finally goes.
    profile_section->profiles_update(conn);
    if (redirect_section->redirect_do(conn, REDIRECT_KIND_REQUEST) == 1) return false;
    if (req.port == conn->local_port) {
        putlog(LOG_SECURITY, "Blocked Security Breach: %s tried to make a request to website on %d",
               conn->client_ip.c_str(), req.port);
        refuse(conn, "nofile", 404);
        return false;
    }
    header_complete(req);
    req.type = HEADER_ABSOLUTE_URL;
    return true;
}

// URL commands that shape the request before it is checked: "bypass" applies even to clients
// whose other commands are discarded; "https" moves a defaulted port to 443 and asks for TLS.
// The redirector runs between the two, once the commands in force are known. Returns false when
// it redirected the client, or when "limits" answered with its page before anything else ran.
bool request_commands_settle(CONNECTION_T *conn) {
    HEADER &req = *conn->request;
    profile_section->profiles_update(conn);
    bypass_check(conn);
    if (!(conn->access_rights & ACCESS_URL_COMMANDS)) url_command_free(conn->commands);
    if (url_command_find(conn->commands, "limits")) {
        limits_show(conn);
        return false;
    }
    if (redirect_section->redirect_do(conn, REDIRECT_KIND_REQUEST) == 1) return false;
    if (url_command_find(conn->commands, "https")) {
        if (req.flags & HEADER_DEFAULT_PORT) {
            req.port = 443;
            header_complete(req);
        }
        conn->flags |= CONN_HTTPS | CONN_SERVER_TLS;
    }
    return true;
}

// Applies the client's access rights to the kind of request and routes origin-form requests.
// Returns false when the request was refused (and answered).
bool request_kind_check(CONNECTION_T *conn) {
    const HEADER &req = *conn->request;
    if (req.type == HEADER_CONNECT) {
        if (!(conn->access_rights & ACCESS_CONNECT)) {
            putlog(LOG_SECURITY, "Blocked Security Breach: %s attempted a CONNECT request", conn->client_ip.c_str());
            refuse(conn, "noaccess", 404);
            return false;
        }
        if (general_section->cportrange_check(conn, req.port) != 1) {
            putlog(LOG_SECURITY, "denied CONNECT request from %s to port %d", conn->client_ip.c_str(), req.port);
            refuse(conn, "noaccess", 404);
            return false;
        }
        return true;
    }
    // The interface answers before the rights of origin-form and absolute-URL requests are tested:
    // it checks its own right, and its templates and user statistics are open to every client.
    if (interface_request(conn)) {
        putlog(LOG_REQUEST, "request for web interface from %s", conn->client_ip.c_str());
        interface_handle_request(conn);
        return false;
    }
    if (req.type == HEADER_ORIGIN_FORM && (conn->access_rights & ACCESS_ORIGIN_FORM)) return origin_form_route(conn);
    if (req.type == HEADER_ORIGIN_FORM ||
        (req.type == HEADER_ABSOLUTE_URL && !(conn->access_rights & ACCESS_ABSOLUTE_URL))) {
        putlog(LOG_SECURITY, "Blocked Security Breach: %s attempted an unacceptable protocol", conn->client_ip.c_str());
        refuse(conn, "noaccess", 404);
        return false;
    }
    return true;
}

// The routed request's variables, log fields and host statistics.
void request_log_fill(CONNECTION_T *conn) {
    const HEADER &req = *conn->request;
    request_variables_set(conn, true);
    LogEntry &log = conn->log_entry;
    log.method = req.method;
    log.url = req.url;
    if (!req.user_agent.empty()) log.useragent = req.user_agent;
    if (!req.referer.empty()) log.http_referer = req.referer;
    statincr_hosts(conn->user_stats.get(), req.host);
}

// Diagnostic URL commands that answer the request with a page. Returns false when one did.
bool url_command_pages(CONNECTION_T *conn) {
    if (const url_command_t *t = url_command_find(conn->commands, "template")) {
        (void)template_section->send(t->options && !t->options->empty() ? *t->options : "unknown", conn, 200);
        return false;
    }
    if (url_command_find(conn->commands, "profiles")) {
        show_profiles(conn);
        return false;
    }
    if (url_command_find(conn->commands, "offline")) conn->flags |= CONN_OFFLINE;
    if (url_command_find(conn->commands, "cache")) {
        cache_show(conn);
        return false;
    }
    if (url_command_find(conn->commands, "filter")) {
        filter_section->check_show(conn);
        return false;
    }
    return true;
}

// The policy modules' request checks. Returns false when one refused (and answered) the request.
bool request_checks(CONNECTION_T *conn) {
    LogEntry &log = conn->log_entry;
    if (processors.Execute(PROC_REQCHECK, conn, nullptr) == 1) {
        log.set_cachecode(CACHE_TCP_DENIED);
        log.Write();
        log.apache_Write();
        return false;
    }
    log.set_cachecode(CACHE_TCP_MISS);
    return true;
}

// Looks a cacheable request up unless "fresh" was given; with "offline" any copy is served
// unchecked and nothing cached is answered "nocache".
CacheConsult request_cache_consult(CONNECTION_T *conn) { return cache_consult(conn); }

// Content coding asked of the server. Without compressin the client's Accept-Encoding is kept back
// from the server (see request_header_send) but still decides what the client is sent.
void request_encoding_choose(CONNECTION_T *conn) {
    if (general_section->compressin_get(conn) == 1 && !accepts_encoded_content(conn)) {
        conn->flags |= CONN_ENCODING_REQUESTED;
        conn->request->accept_encoding = "gzip, deflate";
        putlog(LOG_DEBUG, "request: asking server for encoded content");
    }
}

// Chooses how the server is reached: direct unless a forward rule names a parent, a SOCKS server
// or a tunnel.
void request_forward_choose(CONNECTION_T *conn) {
    conn->forward_type = FORWARD_DIRECT;
    if (forward_section) (void)forward_section->forward_do(conn);
}

// A scheme nobody serves is refused before any server is contacted for it; an HTTP parent serves
// any scheme. Returns false when the request was refused.
bool request_scheme_check(CONNECTION_T *conn) {
    const HEADER &req = *conn->request;
    if (req.type == HEADER_CONNECT || req.protocol == "http" || req.protocol == "ftp") return true;
    if (conn->forward_type == FORWARD_HTTP) return true;
    refuse(conn, "badprotocol", 501);
    return false;
}

// Obtains the server connection by the chosen route. Returns false when the request was answered.
bool request_server_connect(CONNECTION_T *conn) {
    if (conn->server) return true;
    const int rc = protocol_start(conn);
    const HEADER &req = *conn->request;
    // A pooled connection was looked at when it was made: the check costs a new one only.
    if (rc >= 0 && conn->forward_type == FORWARD_DIRECT && req.type != HEADER_CONNECT &&
        !(conn->flags & CONN_SERVER_REUSED) && net_listener_reached(conn->server->fd_get())) {
        // Our own listener would take the request as one from this host, with this host's
        // access rights: the administration pages and rules meant for local clients would be
        // open to every client that may send a URL.
        putlog(LOG_SECURITY, "denied request from %s to this proxy's own port %d", conn->client_ip.c_str(), req.port);
        conn->server.reset();
        conn->keepalive_server = 0;
        refuse(conn, "noaccess", 404);
        return false;
    }
    if (rc >= 0) return true;
    if (cache_revalidation_unanswered(conn)) {
        // The copy goes out unvalidated, with its Warning when expired.
        conn->flags |= CONN_PROCESSING;
        (void)protocol_http(conn);
        return false;
    }
    putlog(LOG_HEADER, "error: reading header from %s", conn->request->host.c_str());
    (void)template_section->send(error_to_template(rc), conn, 503);
    return false;
}

// Hands the request to its handler.
void request_dispatch(CONNECTION_T *conn) {
    const HEADER &req = *conn->request;
    if (req.type == HEADER_CONNECT) {
        (void)protocol_connect(conn);
        return;
    }
    if (url_command_find(conn->commands, "proxytest")) {
        show_proxytest(conn);
        return;
    }
    conn->flags |= CONN_PROCESSING;
    if (conn->forward_type == FORWARD_HTTP) {
        (void)protocol_http(conn);
        return;
    }
    if (protocols.Execute(req.protocol, conn) != -1) return;
    if (req.protocol == "http")
        (void)protocol_http(conn);
    else
        (void)protocol_ftp(conn);
}

// The routing half of the pipeline, after the request passed access control. Each step returns
// false once the request has been answered or refused.
void request_route(CONNECTION_T *conn) {
    general_settings_refresh(conn);  // access control has settled the profiles
    if (!request_commands_settle(conn)) return;
    slot_strings_set(conn, true);
    header_section->filter(conn, HEADER_FILTER_REQUEST);
    if (!request_kind_check(conn)) return;
    request_log_fill(conn);
    if (!url_command_pages(conn)) return;
    if (!request_checks(conn)) return;
    const CacheConsult found = request_cache_consult(conn);
    if (found == CacheConsult::answered) return;
    request_encoding_choose(conn);
    conn->flags &= ~CONN_SERVER_REUSED;
    if (found == CacheConsult::serve) {
        // A copy served as it is: no route is chosen (which could ask ICP peers) and no server
        // is contacted.
        conn->flags |= CONN_PROCESSING;
        (void)protocol_http(conn);
        return;
    }
    request_forward_choose(conn);
    if (!request_scheme_check(conn)) return;
    if (!request_server_connect(conn)) return;
    request_dispatch(conn);
}

// One request on the connection: intake, access, routing and the handler.
void handle_request(CONNECTION_T *conn) {
    slot_strings_set(conn, false);
    Socket &client = *conn->client;
    if (conn->requests == 0)
        putlog(LOG_NETWORK, "fd: %d allowed connect from %s on port %d ", client.fd_get(), conn->client_ip.c_str(),
               conn->local_port);

    connection_variables_set(conn);
    LogEntry &log = conn->log_entry;
    log.interface_ip = conn->local_ip;
    log.interface_port = std::to_string(conn->local_port);
    log.client_id = conn->client_id;
    log.client = conn->client_ip;

    const int timeout =
        conn->requests > 0 ? general_section->keeptimeout_get(conn) : general_section->timeout_get(conn);
    std::string text;
    text.reserve(HTTP_HEADER_TEXT_RESERVE);
    const int got = header_get(conn, HTTP_FROM_CLIENT, timeout, text);
    log.Reset();
    if (got != 1) {
        if (got == HEADER_REFUSED) {
            if (conn->requests == 0)
                putlog(LOG_WARNING, "request: invalid header recieved from %s", conn->client_ip.c_str());
            refuse(conn, "badrequest", 400);
            return;
        }
        if (conn->requests == 0) {
            putlog(LOG_WARNING, "request: timeout waiting for header from %s", conn->client_ip.c_str());
            conn->keepalive_client = 0;
        }
        return;
    }

    int status = 400;
    conn->request = http_header_parse_request(text, &status);
    if (!conn->request) {
        if (conn->requests == 0)
            putlog(LOG_WARNING, "request: invalid header recieved from %s", conn->client_ip.c_str());
        refuse(conn, "badresponse", status);
        return;
    }
    if (!conn->request->x_forwarded_for.empty()) log.client = conn->request->x_forwarded_for;
    body_unread_mark(conn);
    keepalive_check_client(conn);
    if (url_command_extract(conn) == 0) {
        conn->request.reset();
        return;
    }
    profile_section->profiles_update(conn);

    // A replaced record may sit where the old one was, so only the processing can tell.
    const HeaderProcessed processed = request_header_process(conn, text);
    if (processed == HeaderProcessed::invalid) {
        putlog(LOG_WARNING, "request: invalid header received from %s", conn->client_ip.c_str());
        conn->keepalive_client = 0;
        return;
    }
    if (processed == HeaderProcessed::replaced) {
        body_unread_mark(conn);
        keepalive_check_client(conn);
        if (url_command_extract(conn) == 0) {
            conn->request.reset();
            return;
        }
    }
    url_command_log(conn->commands);
    HEADER &req = *conn->request;
    header_variables(conn, "CLIENT", req.headers);
    if (req.method.size() == 4 && strncasecmp(req.method.c_str(), "HEAD", 4) == 0) conn->flags |= CONN_HEAD;

    if (!request_body_read(conn)) return;
    request_variables_set(conn, false);
    if (process_request(conn, conn->request_body.get()) == 0) return;
    request_route(conn);
}

// What a request leaves behind is released; a cleanly finished server connection goes back to
// the pool.
void request_cleanup(CONNECTION_T *conn) {
    if (conn->flags & CONN_TRANSFER_FAILED) {
        putlog(LOG_WARNING, "process: transfer failed");
        conn->keepalive_server = 0;
        conn->keepalive_client = 0;
    }
    // A body that did not arrive whole is never kept: the reset lets go of an unfinished object.
    if (!(conn->flags & CONN_TRANSFER_FAILED)) conn->cache.finish();
    // A request answered before its body was taken leaves that body where the next request would
    // be read from.
    if (conn->flags & CONN_BODY_UNREAD) conn->keepalive_client = 0;
    // Bytes already waiting on an idle server connection belong to no request: it is not reused.
    if (conn->keepalive_server == 1 && conn->server && conn->request && conn->server->in_len_get() == 0 &&
        global->serverpool) {
        global->serverpool->Add(std::move(conn->server), protocol_pool_key(conn), conn->serial);
    }
    connection_request_reset(conn);
}

// Seconds a worker waits for the next request on its connection before parking it: low slots
// wait longer than high ones, and the overload factor shortens the wait of high slots.
int keepalive_wait_secs(int slot) {
    const int64_t f = overload_factor < 1 ? 1 : overload_factor;
    const int64_t num = int64_t(MAXTHREADS - slot) * int64_t(CLIENT_POOL_TIMEOUT);
    const int64_t den = int64_t(MAXTHREADS) + int64_t(slot) * f;
    return den > 0 ? int(std::clamp<int64_t>(num / den, 0, INT32_MAX)) : 0;
}

// Whether the client's next request is there within `secs` seconds: 1 bytes arrived, 0 the client
// closed, -1 nothing came (the connection is parked). A zero wait only looks, never spins.
int next_request_wait(Socket &client, int secs) {
    if (client.in_len_get() > 0) return 1;
    // The read itself waits (a zero wait is one look), so the request costs no poll before it.
    const int n = client.Read(nullptr, -1, std::max(secs, 0));
    return n > 0 ? 1 : (n == 0 ? 0 : -1);
}

// Serves requests on one connection until it closes or goes back to the client pool.
void connection_serve(CONNECTION_T *conn) {
    for (;;) {
        thread_set_clientid(conn->client_id);
        handle_request(conn);
        if (performance_log) performance_log->set_requests_completed(1);
        const bool gone = (conn->flags & CONN_CLIENT_GONE) || !conn->client;  // the reset clears flags
        request_cleanup(conn);
        putlog(LOG_DEBUG, "process: keepalive_client = %d", conn->keepalive_client);
        if (gone) {
            net_close(conn);
            return;
        }
        conn->requests++;
        conn->client->Flush();
        // A client that has not taken its answer in all that time is not waited for again from
        // the pool, whose close would linger on what it still holds.
        if (conn->keepalive_client == 0 || conn->client->out_len_get() > 0) {
            net_close(conn);
            return;
        }
        conn->keepalive_client = 0;
        const int next = next_request_wait(*conn->client, keepalive_wait_secs(conn->thread_slot));
        if (next > 0) continue;
        if (next == 0) {
            net_close(conn);
            return;
        }
        putlog(LOG_DEBUG, "process: adding connection to pool");
        global->clientpool->Add(conn);  // the pool owns it from here on
        return;
    }
}

}  // namespace

int process_new(CONNECTION_T *conn) { return thread_handover(conn, process_entry); }

void *process_entry(void *arg) {
    auto *conn = static_cast<CONNECTION_T *>(arg);
    while (conn) {
        conn->thread_slot = thread_find();
        connection_serve(conn);
        thread_set_clientid(0);
        // A parked connection that is readable already is served at once, with no hop through
        // the pool thread and no sleep in between.
        conn = global->clientpool->Take();
        if (!conn) conn = thread_wait_connection();
    }
    return nullptr;
}

pid_t pid_check(const char *path) {
    for (int attempt = 0; attempt < 2; attempt++) {
        const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            char text[32];
            const int n = snprintf(text, sizeof text, "%u\n", unsigned(getpid()));
            const bool ok = write(fd, text, size_t(n)) == n;
            close(fd);
            if (!ok) {
                unlink(path);
                return 1;
            }
            return 0;
        }
        if (errno != EEXIST) return 1;
        const pid_t owner = read_pid(path);
        if (owner > 1 && owner != getpid() && (kill(owner, 0) == 0 || errno == EPERM)) return owner;
        unlink(path);  // stale: names no live process, or holds no pid at all
    }
    return 1;
}

void threads_init() {
    std::lock_guard guard(threadlistlock);
    spare_slots.clear();
    waiting_slots.clear();
    for (int i = 0; i < MAXTHREADS_LIMIT; i++) threads[i].state = THREAD_IN_USE;  // in no set yet
    for (int i = 0; i < MAXTHREADS_LIMIT; i++) release_slot_locked(i);
    threads[0].tid = pthread_self();
    slot_state_set_locked(0, THREAD_STARTING);
    threads[0].client_id.store(0, std::memory_order_relaxed);
    my_slot = 0;
}

namespace {

// Claims a slot under threadlistlock and starts the thread after releasing it. Returns the slot,
// -1 when none is spare (nothing logged) or -2 when the thread could not be started (logged).
int slot_thread_start(thread_start_fn start, void *arg, CONNECTION_T *conn, size_t stack_bytes,
                      const char *function) {
    int slot;
    {
        std::lock_guard guard(threadlistlock);
        slot = claim_slot_locked(start, arg, conn);
    }
    if (slot < 0) return -1;
    const char *failed = nullptr;
    const int rc = start_in_slot(slot, stack_bytes, failed);
    if (rc == 0) return slot;
    {
        std::lock_guard guard(threadlistlock);
        release_slot_locked(slot);
    }
    log_start_failure(failed, rc, function, stack_bytes);
    return -2;
}

}  // namespace

int thread_create_internal(thread_start_fn start, void *arg) {
    const int slot = slot_thread_start(start, arg, nullptr, SERVICE_STACK_BYTES, "thread_create_internal");
    if (slot == -1) putlog(LOG_ADVICE, "error: increase MAXTHREADS: %d maybe inadequate", MAXTHREADS);
    return slot < 0 ? -1 : slot;
}

int thread_create(thread_start_fn start, CONNECTION_T *conn) {
    if (MAXTHREADS < 1) return -1;
    const int slot = slot_thread_start(start, conn, conn, size_t(max_opt_stack), "thread_create");
    return slot < 0 ? -1 : slot;
}

int thread_handover(CONNECTION_T *conn, thread_start_fn start) {
    int slot = -1;
    {
        std::lock_guard guard(threadlistlock);
        const auto lowest = waiting_slots.begin();
        if (lowest != waiting_slots.end() && *lowest < MAXTHREADS) {
            slot = *lowest;
            threads[slot].connection = conn;
            slot_state_set_locked(slot, THREAD_STARTING);
        }
    }
    if (slot < 0) return thread_create(start, conn);
    // Signalled after unlocking, so the worker does not wake only to wait for the lock. The slot's
    // condition variable lives as long as the table; a worker that took the connection at its
    // deadline meanwhile meets a spurious wake-up at worst, which its wait re-checks.
    threads[slot].cond.notify_one();
    return slot;
}

CONNECTION_T *thread_wait_connection() {
    FW_ASSERT(my_slot > 0);
    {
        std::unique_lock guard(threadlistlock);
        THREAD_T &t = threads[my_slot];
        slot_state_set_locked(my_slot, THREAD_WAITING);
        t.connection = nullptr;
        t.requests = 0;
        t.client_ip.clear();
        t.url.clear();
        t.method.clear();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(THREAD_TIMEOUT);
        t.cond.wait_until(guard, deadline, [&t] { return t.connection != nullptr; });
        // Whatever woke us, a connection in the slot is ours to serve, even at the deadline.
        if (CONNECTION_T *conn = t.connection) {
            t.connection = nullptr;
            slot_state_set_locked(my_slot, THREAD_IN_USE);
            return conn;
        }
        release_slot_locked(my_slot);
    }
    rusage_update();
    my_slot = -1;
    return nullptr;
}

int thread_find() { return my_slot; }

unsigned thread_get_clientid() {
    return my_slot >= 0 ? threads[my_slot].client_id.load(std::memory_order_relaxed) : 0;
}

void thread_set_clientid(unsigned id) {
    if (my_slot >= 0) threads[my_slot].client_id.store(id, std::memory_order_relaxed);
}

void thread_set_state(int state) {
    if (my_slot < 0) return;
    std::lock_guard guard(threadlistlock);
    slot_state_set_locked(my_slot, state);
}

std::vector<ThreadRow> thread_table_snapshot() {
    std::vector<ThreadRow> rows;
    std::lock_guard guard(threadlistlock);
    for (int i = 0; i < MAXTHREADS; i++) {
        const THREAD_T &t = threads[i];
        if (t.state != THREAD_IN_USE && t.state != THREAD_PREFETCH) continue;
        rows.push_back({t.client_id.load(std::memory_order_relaxed), t.client_ip, t.requests, t.method, t.url});
    }
    return rows;
}

void thread_release() {
    if (my_slot < 0) return;
    {
        std::lock_guard guard(threadlistlock);
        release_slot_locked(my_slot);
    }
    rusage_update();
    my_slot = -1;
}

void rusage_update() {
    struct rusage ru;
    if (!global || getrusage(RUSAGE_THREAD, &ru) != 0) return;
    std::lock_guard guard(global->rusage_lock);
    auto &sum = global->rusage;
    sum.ru_utime.tv_sec += ru.ru_utime.tv_sec;
    sum.ru_utime.tv_usec += ru.ru_utime.tv_usec;
    sum.ru_utime.tv_sec += sum.ru_utime.tv_usec / 1000000;
    sum.ru_utime.tv_usec %= 1000000;
    sum.ru_stime.tv_sec += ru.ru_stime.tv_sec;
    sum.ru_stime.tv_usec += ru.ru_stime.tv_usec;
    sum.ru_stime.tv_sec += sum.ru_stime.tv_usec / 1000000;
    sum.ru_stime.tv_usec %= 1000000;
    sum.ru_minflt += ru.ru_minflt;
    sum.ru_majflt += ru.ru_majflt;
}

void thread_report(statm_t &out) {
    unsigned long counts[5] = {};
    {
        std::lock_guard guard(threadlistlock);
        for (int i = 0; i < MAXTHREADS; i++)
            if (threads[i].state >= 0 && threads[i].state <= 4) counts[threads[i].state]++;
    }
    out.size = counts[0];
    out.resident = counts[1];
    out.share = counts[2];
    out.text = counts[3];
    out.lib = counts[4];
}

void config() {
    compute_gmtoffset();
    init_openssl();

    auto *g = std::make_unique<GLOBAL_T>().release();  // lives as long as the process
    auto logbuffer = std::make_unique<LOGBUFFER>();
    logbuffer->capacity = LOGBUFFER_MAX;
    g->logbuffer = logbuffer.release();
    global = g;

    g->dnscache = dnscache_create().release();
    g->password_cache = password_cache_create(password_cachesize).release();
    g->serverpool = std::make_unique<ServerPool>().release();
    g->clientpool = std::make_unique<ClientPool>().release();
    g->timers = timers_init().release();

    query_rlimits();
    load_section_file();
    section_schema_check();

    performance_log = std::make_unique<PerformanceLog>().release();
    // Sections, in their construction order; each lives as long as the process.
    access_section = std::make_unique<AccessSection>().release();
    filter_section = std::make_unique<FilterSection>().release();
    cache_section = std::make_unique<CacheSection>().release();
    general_section = std::make_unique<GeneralSection>().release();
    dnsbl_section = std::make_unique<DnsblSection>().release();
    network_section = std::make_unique<NetworkSection>().release();
    header_section = std::make_unique<HeaderSection>().release();
    template_section = std::make_unique<TemplateSection>().release();
    cookie_section = std::make_unique<CookieSection>().release();
    rewrite_section = std::make_unique<RewriteSection>().release();
    cprofiles_section = std::make_unique<CPROFILES_Section>().release();
    ftp_section = std::make_unique<FtpSection>().release();
    profile_section = std::make_unique<ProfileSection>().release();
    mime_section = std::make_unique<MimeSection>().release();
    redirect_section = std::make_unique<RedirectSection>().release();
    keyword_section = std::make_unique<KeywordSection>().release();
    forward_section = std::make_unique<ForwardSection>().release();
    clamav_section = std::make_unique<ClamAVSection>().release();
    // Constructed last so that its request check runs after every other.
    urlbl_section = std::make_unique<URLBLSection>().release();

    globalstats_init(g->stats);
    // SIGHUP and the orderly stop refuse new clients at once; SIGHUP also drops the idle ones.
    signal_stop_step(StopStep::close_listeners, net_listen_shutdown);
    // Queued object files go and the journals are rewritten, so a restart finds the store as left.
    signal_stop_step(StopStep::cache_finish, [] { (void)cache_section->graceful_exit(); });
    signal_stop_step(StopStep::flush_pools, fd_failure);
    signal_setup();
    net_init();
    config_fetch_set(http_fetch_config);  // -c may name an http:// URL
    load_configuration();
    (void)hooks.Execute(HOOK_CONFIG_LOADED, nullptr, nullptr);

    putlog(LOG_NETWORK, "proxy hostname: %s", proxyhost[0] ? proxyhost : general_section->hostname_get().c_str());
    if (network_section->check() > 0 && net_listen_count() == 0) {
        // Listeners were asked for and nothing could ever reach the proxy: that is a failed
        // start, not a quiet one.
        putlog(LOG_ERROR, "network: no listener could be opened, the proxy cannot serve");
        fprintf(stderr, "no listener could be opened\n");
        startup_exit(1);
    }
    urlbl_section->load();
    (void)timers_add(g->timers, DNSCACHE_CLEAN_INTERVAL_SECS, TIMER_REPEAT, dnscache_clean, nullptr);
    (void)timers_add(g->timers, PASSWORD_CACHE_CLEAN_INTERVAL_SECS, TIMER_REPEAT, password_cache_clean, nullptr);
    putlog(LOG_DEBUG, "GMT offset is -%u seconds", unsigned(gmtoffset));

    (void)thread_create_internal(serverpool_clean, nullptr);
    // Without an ICP port the server would end at once; a thread that lives only for an instant
    // would make the thread count of the idle process depend on when it is taken.
    if (cache_section->icpport_get() != 0) (void)thread_create_internal(icp_thread, nullptr);
    (void)thread_create_internal(unlink_thread, nullptr);
    (void)thread_create_internal(clientpool_thread, nullptr);
    (void)thread_create_internal(timer_thread, global->timers);
    (void)thread_create_internal(performance_check, nullptr);
}

void mainloop() {
    config();
    startup_ready();
    for (;;) {
        CONNECTION_T *conn = net_accept(-1);
        if (!conn) continue;
        conn->client_id = clientid++;
        if (clientid == 0) clientid = 1;
        global->clientpool->Add(conn);
    }
}

int fernwatch_main(int argc, char **argv) {
    std::set_new_handler(out_of_memory);
    srand(unsigned(time(nullptr)) + unsigned(getpid()));
    if (argc < 2) {
        show_help(argv);
        return 0;
    }
    parse_options(argc, argv);
    threads_init();
    for (int i = 1; i < argc; i++) memset(argv[i], 0, strlen(argv[i]));
    check_required_files();
    // Before a daemon leaves its start-up directory, so a relative -c is read against it.
    config_places_init(configfile, {sectionfile, pidfile, logfile, slogfile, elogfile, plogfile});
    if (daemonize != 1) {
        drop_privileges();
        umask(027);
    } else {
        become_daemon();
    }
    mainloop();
}

#ifndef FERNWATCH_LIBRARY
int main(int argc, char **argv) { return fernwatch_main(argc, argv); }
#endif

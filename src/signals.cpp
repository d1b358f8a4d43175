#include "signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include "log.h"
#include "main.h"

namespace {

constexpr int BACKTRACE_FRAMES = 20;
constexpr int SIGNAL_WAIT_SECS = 1;  // the signal thread also looks for counted SIGPIPEs this often

// Lock-free, so the handlers may touch them.
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free);

std::atomic<bool> stopping{false};
std::atomic<int> stop_status{EXIT_STATUS_TERM};
std::atomic<int> crash_signal{0};          // the SIGSEGV or SIGABRT being handled, 0 if none
std::atomic<uint64_t> broken_pipes{0};     // SIGPIPEs counted but not yet logged
std::atomic<bool> watchdog_ready{false};
sem_t watchdog_sem;                        // posted when a stop begins
int wake_signal = 0;                       // real-time signal by which a handler wakes the signal thread

stop_step_fn stop_steps[int(StopStep::count)] = {};

void run_step(StopStep step) {
    if (stop_step_fn fn = stop_steps[int(step)]) fn();
}

void arm_watchdog() {
    if (watchdog_ready.load()) sem_post(&watchdog_sem);
}

sigset_t served_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&set, s);
    if (wake_signal) sigaddset(&set, wake_signal);
    return set;
}

// Wakes the signal thread from a handler. kill is async-signal-safe and the signal is
// process-directed, so the signal thread receives it even though every thread blocks it.
void wake_signal_thread() {
    if (wake_signal) kill(getpid(), wake_signal);
}

// Runs on the faulting thread: only async-signal-safe calls. backtrace() was primed by
// signal_setup, so it does not load anything here.
void crash_handler(int sig, siginfo_t *, void *) {
    const int saved = errno;
    int none = 0;
    if (crash_signal.compare_exchange_strong(none, sig)) {
        void *frames[BACKTRACE_FRAMES];
        const int n = backtrace(frames, BACKTRACE_FRAMES);
        const int fd = log_native_fd();
        backtrace_symbols_fd(frames, n, fd >= 0 ? fd : STDERR_FILENO);
        stop_status.store(EXIT_STATUS_CRASH);
        arm_watchdog();
        wake_signal_thread();
    }
    errno = saved;
    // Returning would run the faulting code again; the signal thread or the watchdog ends us.
    for (;;) pause();
}

void pipe_handler(int) {
    const int saved = errno;  // the failed write's caller is about to read errno
    broken_pipes.fetch_add(1, std::memory_order_relaxed);
    wake_signal_thread();
    errno = saved;
}

void log_broken_pipes() {
    for (uint64_t n = broken_pipes.exchange(0); n > 0; n--) putlog(LOG_ERROR, "Recieved Signal for Broken pipe");
}

void on_hup() {
    putlog(LOG_ADVICE, "Recieved HUP Signal for cleaning cache and closing all FDs");
    run_step(StopStep::close_listeners);
    run_step(StopStep::cache_finish);
    run_step(StopStep::flush_pools);
}

// Does the work of every signal in normal thread context, one signal at a time, so the
// handlers never log or take a lock.
void *signal_thread(void *) {
    const sigset_t set = served_signals();
    for (;;) {
        const struct timespec wait = {SIGNAL_WAIT_SECS, 0};
        siginfo_t info;
        const int sig = sigtimedwait(&set, &info, &wait);
        const int crash = crash_signal.load();
        if (crash == SIGSEGV) orderly_stop(LOG_ADVICE, "Recieved Signal for Segmentation violation", EXIT_STATUS_CRASH);
        if (crash == SIGABRT) orderly_stop(LOG_ERROR, "Recieved Signal for IOT trap ", EXIT_STATUS_CRASH);
        log_broken_pipes();
        switch (sig) {
        case SIGTERM: orderly_stop(LOG_ADVICE, "Recieved TERM Signal to EXIT", EXIT_STATUS_TERM);
        case SIGUSR1:
            putlog(LOG_ADVICE, "Recieved Signal for Log Rotation");
            logrotate();
            break;
        case SIGUSR2: putlog(LOG_ADVICE, "Recieved Test Signal for USR2"); break;
        case SIGHUP: on_hup(); break;
        default: break;  // the wake-up signal, a time-out or an interruption
        }
    }
    return nullptr;
}

// Ends the process when a stop does not finish in time. It only sleeps and exits, so it needs
// no lock that a crashed thread might hold.
void *watchdog_thread(void *) {
    while (sem_wait(&watchdog_sem) != 0) {
    }
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += STOP_WATCHDOG_SECS;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) != 0) {
    }
    static const char text[] = "orderly stop did not finish in time: exiting\n";
    (void)!write(STDERR_FILENO, text, sizeof text - 1);
    if (pidfile[0] != '\0') unlink(pidfile);
    _exit(stop_status.load());
}

// The signal and watchdog threads are the ones that end a crashed process, so they must never
// take a crash signal sent with kill(): a handler running on them would wait for itself. They
// start with SIGSEGV and SIGABRT blocked, which leaves such signals to the other threads; a real
// fault on them still ends the process, through the default action.
bool start_raw_thread(void *(*fn)(void *), const char *name) {
    sigset_t crash, before;
    sigemptyset(&crash);
    sigaddset(&crash, SIGSEGV);
    sigaddset(&crash, SIGABRT);
    pthread_sigmask(SIG_BLOCK, &crash, &before);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    const int rc = pthread_create(&tid, &attr, fn, nullptr);
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (rc == 0)
        pthread_setname_np(tid, name);
    else
        putlog(LOG_ERROR, "[system: pthread_create:%d:%s], in %s, failed to create thread", rc, strerror(rc),
               "signal_setup");
    return rc == 0;
}

void install(int sig, void (*handler)(int), void (*action)(int, siginfo_t *, void *)) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (action) {
        sa.sa_flags |= SA_SIGINFO;
        sa.sa_sigaction = action;
    } else {
        sa.sa_handler = handler;
    }
    if (sigaction(sig, &sa, nullptr) != 0)
        putlog(LOG_ERROR, "[system: sigaction:%d:%s], in %s, unable to install signal handler %d", errno,
               strerror(errno), "signal_setup", sig);
}

}  // namespace

void signal_stop_step(StopStep step, stop_step_fn fn) { stop_steps[int(step)] = fn; }

void signal_setup() {
    void *prime[2];
    (void)backtrace(prime, 2);  // loads the unwinder now, never inside a crash handler
    wake_signal = SIGRTMIN + 1;

    const sigset_t set = served_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (sem_init(&watchdog_sem, 0, 0) == 0 && start_raw_thread(watchdog_thread, "fw-watchdog"))
        watchdog_ready.store(true);
    if (!start_raw_thread(signal_thread, "fw-signals")) {
        // Nobody would serve them: let TERM and the others keep their default effect.
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
    install(SIGSEGV, nullptr, crash_handler);
    install(SIGABRT, nullptr, crash_handler);
    install(SIGPIPE, pipe_handler, nullptr);
}

void orderly_stop(int level, const char *message, int status) {
    // A failure met during a stop already under way must still end it in failure, whichever
    // thread (the stopping one included) meets it, so the larger status is taken first.
    int prev = stop_status.load();
    while (prev < status && !stop_status.compare_exchange_weak(prev, status)) {
    }
    if (stopping.exchange(true)) {
        // Someone else is already stopping the process; it (or the watchdog) exits for us.
        for (;;) pause();
    }
    arm_watchdog();
    putlog(level, "%s", message);
    run_step(StopStep::close_listeners);
    run_step(StopStep::cache_finish);
    if (pidfile[0] != '\0') unlink(pidfile);
    _exit(stop_status.load());
}

void sigterm() { orderly_stop(LOG_ADVICE, "Recieved Signal for Termination", EXIT_STATUS_CRASH); }

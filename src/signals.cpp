#include "signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include "log.h"
#include "main.h"

namespace {

std::atomic<bool> stopping{false};

sigset_t served_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&set, s);
    return set;
}

// Runs the work of the served signals in normal thread context, so handlers never log or lock.
void *signal_thread(void *) {
    const sigset_t set = served_signals();
    for (;;) {
        siginfo_t info;
        const int sig = sigwaitinfo(&set, &info);
        if (sig < 0) continue;
        switch (sig) {
        case SIGTERM: orderly_stop(LOG_ADVICE, "Recieved TERM Signal to EXIT", 0);
        case SIGUSR1:
            putlog(LOG_ADVICE, "Recieved Signal for Log Rotation");
            logrotate();
            break;
        case SIGUSR2: putlog(LOG_ADVICE, "Recieved Test Signal for USR2"); break;
        case SIGHUP: putlog(LOG_ADVICE, "Recieved HUP Signal for cleaning cache and closing all FDs"); break;
        default: break;
        }
    }
    return nullptr;
}

}  // namespace

void signal_setup() {
    const sigset_t set = served_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    const int rc = pthread_create(&tid, &attr, signal_thread, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        putlog(LOG_ERROR, "[system: pthread_create:%d:%s], in %s, failed to create thread", rc, strerror(rc), __func__);
}

void orderly_stop(int level, const char *message, int status) {
    if (stopping.exchange(true)) {
        // Someone else is already stopping the process; it exits for us.
        for (;;) pause();
    }
    putlog(level, "%s", message);
    if (pidfile[0] != '\0') unlink(pidfile);
    _exit(status);
}

void sigterm() { orderly_stop(LOG_ADVICE, "Recieved Signal for Termination", 1); }

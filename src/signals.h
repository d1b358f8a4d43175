#pragma once

// Exit statuses of the orderly stop.
constexpr int EXIT_STATUS_TERM = 0;   // SIGTERM
constexpr int EXIT_STATUS_CRASH = 1;  // SIGSEGV, SIGABRT and the fatal assertion

// Seconds the orderly stop may take before the watchdog ends the process anyway (a stop step
// that hangs, or a crash that left a logging lock held).
constexpr int STOP_WATCHDOG_SECS = 30;

// Steps that other modules contribute to the orderly stop and to SIGHUP, run in this order.
enum class StopStep {
    close_listeners,  // refuse new connections at once
    cache_finish,     // delete queued object files, rewrite the journals
    flush_pools,      // SIGHUP only: close the pooled client and server connections
    count,
};
using stop_step_fn = void (*)();

// Installs the function of a step, replacing any earlier one. Start-up only, before
// signal_setup starts the signal thread; a step without a function is skipped.
void signal_stop_step(StopStep step, stop_step_fn fn);

// Blocks TERM, HUP, USR1 and USR2 (and a private wake-up signal) in the calling thread, so
// every thread started later inherits the mask, and starts the signal thread that serves them
// in normal context; installs the SIGSEGV and SIGABRT handlers (backtrace, then the stop) and
// the SIGPIPE handler (counts only; the signal thread logs it). Called once by start-up before
// any other thread exists. The signal thread holds no thread-table slot and logs as client 0.
void signal_setup();

// The orderly stop of a fatal assertion: logs "Recieved Signal for Termination", closes the
// listeners, lets the cache finish, removes the pid file and exits with status 1.
[[noreturn]] void sigterm();

// The orderly stop shared by every stopping path: logs `message` at `level`, runs the stop
// steps, removes the pid file and ends the process with `status` through _exit, so no
// destructor runs under live workers. Runs once: a second caller blocks until the process is
// gone. Arms the watchdog first.
[[noreturn]] void orderly_stop(int level, const char *message, int status);

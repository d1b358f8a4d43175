#pragma once

// Blocks the signals that the signal thread serves (TERM, HUP, USR1, USR2) in the calling
// thread, so every thread started afterwards inherits the mask, and starts that thread.
// Called once by start-up before any other thread exists.
void signal_setup();

// The orderly stop of a fatal assertion: logs "Recieved Signal for Termination", closes the
// listeners, lets the cache finish, removes the pid file and exits with status 1.
[[noreturn]] void sigterm();

// The orderly stop shared by every stopping path: logs `message` at `level`, runs the stop
// steps and ends the process with `status` through _exit. Runs once; a second caller blocks
// until the process is gone.
[[noreturn]] void orderly_stop(int level, const char *message, int status);

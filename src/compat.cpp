/*
 * Forwards poll, mremap, setenv and clearenv to the system; p_mremap ignores the caller's flags
 * and lets the mapping move.
 */
#include "compat.h"

#include <cstdlib>

#include <sys/mman.h>

int p_poll(struct pollfd *fds, nfds_t count, int timeout_ms) { return poll(fds, count, timeout_ms); }

void *p_mremap(void *addr, size_t old_size, size_t new_size, int /*flags*/) {
    return mremap(addr, old_size, new_size, MREMAP_MAYMOVE);
}

int p_setenv(const char *name, const char *value, int overwrite) { return setenv(name, value, overwrite); }

void p_clearenv() { clearenv(); }

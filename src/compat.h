#pragma once

#include <cstddef>

#include <poll.h>

// Thin wrappers over system calls, kept in one place so they can be swapped per platform.

// poll(2); blocks up to `timeout_ms` (-1: no limit).
[[nodiscard]] int p_poll(struct pollfd *fds, nfds_t count, int timeout_ms);

// Grows or shrinks a mapping, which may move: the caller's `flags` are replaced by "may move".
// Returns the new address, or MAP_FAILED with errno set.
[[nodiscard]] void *p_mremap(void *addr, size_t old_size, size_t new_size, int flags);

// setenv(3).
[[nodiscard]] int p_setenv(const char *name, const char *value, int overwrite);

// Empties the process environment. Not safe while another thread reads the environment.
void p_clearenv();

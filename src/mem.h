#pragma once

#include <cstddef>

// The fatal assertion: logs "System Unstable: Please Restart" and where it fired (and, for an
// allocation, how many bytes were wanted), tells standard output, and stops the process with a
// non-zero status. For broken invariants only, never for anything a peer or a file can cause.
[[noreturn]] void fatal_assertion(const char *file, int line, const char *function, size_t alloc_bytes = 0);

#define FW_ASSERT(cond)                                                                  \
    do {                                                                                 \
        if (!(cond)) [[unlikely]]                                                        \
            fatal_assertion(__FILE__, __LINE__, __func__);                               \
    } while (0)

// Asserts that an allocation of `bytes` succeeded.
#define FW_ASSERT_ALLOC(ptr, bytes)                                                      \
    do {                                                                                 \
        if ((ptr) == nullptr) [[unlikely]]                                               \
            fatal_assertion(__FILE__, __LINE__, __func__, (bytes));                      \
    } while (0)

// Zero-filled block, released with free. Asking for 0 bytes is a fatal assertion; a failed
// allocation is logged and gives null, which the caller asserts.
[[nodiscard]] void *xmalloc(size_t size);
// Resized block, contents kept and new bytes uncleared; on failure null, old block still owned.
[[nodiscard]] void *xrealloc(void *block, size_t size);
// Heap copy (free it); null gives null; a failed allocation is a fatal assertion.
[[nodiscard]] char *xstrdup(const char *text);
// Heap copy of at most the first n characters, always terminated.
[[nodiscard]] char *xstrndup(const char *text, size_t n);

// The new-handler: logs "Out of memory: ..." and aborts.
[[noreturn]] void out_of_memory();

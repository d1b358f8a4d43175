/*
 * Allocation helpers and the fatal stop. The allocation wrappers log a failure and return null,
 * and the copy helpers turn that null into a fatal assertion. fatal_assertion reports through the
 * log or, while a log line is already being written, straight to standard error, and then ends the
 * process through sigterm.
 */
#include "mem.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "log.h"
#include "signals.h"

void fatal_assertion(const char *file, int line, const char *function, size_t alloc_bytes) {
    if (log_in_progress()) {
        // The logging road itself broke: logging again would recurse into the same fault.
        char text[512];
        // snprintf returns the untruncated length, so n is clamped to the buffer less its
        // terminator before the raw write; a failed write is ignored.
        int n = snprintf(text, sizeof text,
                         "System Unstable: Please Restart\nASSERTION: %s:%d in function %s\n", file, line,
                         function);
        if (n > 0) (void)!write(STDERR_FILENO, text, std::min<size_t>(size_t(n), sizeof text - 1));
    } else {
        // The stop ends the process on this thread: lines it holds back would never be written.
        log_deferral_release();
        putlog(LOG_ADVICE, "System Unstable: Please Restart");
        putlog(LOG_ADVICE, "ASSERTION: %s:%d in function %s", file, line, function);
        if (alloc_bytes) putlog(LOG_ADVICE, "Failed to allocate %zu bytes of memory", alloc_bytes);
    }
    // Standard output gets the banner on both paths, written raw so it does not depend on the
    // logger.
    static const char banner[] = "\nSystem Unstable: Please Restart\n";
    (void)!write(STDOUT_FILENO, banner, sizeof banner - 1);
    sigterm();
}

void *xmalloc(size_t size) {
    FW_ASSERT(size != 0);
    // One calloc'd block of size bytes gives the zero fill xmalloc promises; xrealloc's new bytes
    // are not cleared.
    void *p = calloc(1, size);
    if (!p) putlog(LOG_ERROR, "[system: malloc:%d:%s], in %s, unable to allocate memory", errno, strerror(errno), __func__);
    return p;
}

void *xrealloc(void *block, size_t size) {
    FW_ASSERT(size != 0);
    void *p = realloc(block, size);
    if (!p)
        putlog(LOG_ERROR, "[system: realloc:%d:%s], in %s, unable to reallocate %zu memory", errno, strerror(errno),
               __func__, size);
    return p;
}

char *xstrdup(const char *text) {
    if (!text) return nullptr;
    return xstrndup(text, strlen(text));
}

char *xstrndup(const char *text, size_t n) {
    if (!text) return nullptr;
    const size_t len = strnlen(text, n);
    auto *p = static_cast<char *>(xmalloc(len + 1));
    FW_ASSERT_ALLOC(p, len + 1);
    memcpy(p, text, len);
    p[len] = '\0';
    return p;
}

void out_of_memory() {
    // __FILE__, __LINE__ and __func__ name this function, not the allocation that failed.
    putlog(LOG_ERROR, "Out of memory: %s:%d in function %s", __FILE__, __LINE__, __func__);
    abort();
}

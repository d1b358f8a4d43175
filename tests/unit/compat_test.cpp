/*
 * Checks the p_ wrappers from compat.h against real kernel objects: p_mremap on an anonymous
 * mapping hemmed in by a neighbour, p_poll on a pipe, and p_setenv with p_clearenv inside a forked
 * child.
 */
#include "compat.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

TEST(Compat, MremapMayMoveWhateverTheFlags) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    void *p = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    // A mapping right after it stops growth in place, so only a move can succeed.
    void *blocker = mmap(static_cast<char *>(p) + page, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    memcpy(p, "cached bytes", 13);
    // Flags 0 is passed on purpose: the blocker leaves no room to grow in place, so success shows
    // the wrapper moves the mapping anyway, and the copied string shows the bytes moved with it.
    void *q = p_mremap(p, page, 64 * page, 0);
    ASSERT_NE(q, MAP_FAILED);
    EXPECT_STREQ(static_cast<char *>(q), "cached bytes");
    // Writing the last byte of the 64-page result shows the whole new length is mapped.
    static_cast<char *>(q)[64 * page - 1] = 'x';
    munmap(q, 64 * page);
    // MAP_FIXED_NOREPLACE refuses an occupied address, so the blocker may not exist.
    if (blocker != MAP_FAILED) munmap(blocker, page);
}

TEST(Compat, PollReportsReadiness) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pollfd p{fds[0], POLLIN, 0};
    // A zero timeout returns at once, and with nothing written no descriptor is ready.
    EXPECT_EQ(p_poll(&p, 1, 0), 0);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_EQ(p_poll(&p, 1, 1000), 1);
    EXPECT_TRUE(p.revents & POLLIN);
    close(fds[0]);
    close(fds[1]);
}

TEST(Compat, SetenvAndClearenv) {
    // In a child, so the test process keeps its environment.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The second call passes overwrite 0, so the value must stay "1".
        bool ok = p_setenv("FW_COMPAT_TEST", "1", 1) == 0 && getenv("FW_COMPAT_TEST") &&
                  p_setenv("FW_COMPAT_TEST", "2", 0) == 0 && strcmp(getenv("FW_COMPAT_TEST"), "1") == 0;
        p_clearenv();
        ok = ok && getenv("FW_COMPAT_TEST") == nullptr && getenv("PATH") == nullptr;
        // _exit skips the framework's exit handlers in the child; the exit status carries the
        // verdict to the parent.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

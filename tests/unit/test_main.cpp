#include <gtest/gtest.h>

#include "main.h"

// Every thread that logs needs a slot, and nothing in the tests should print log lines.
int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    daemonize = 1;
    threads_init();
    return RUN_ALL_TESTS();
}

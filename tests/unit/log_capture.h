#pragma once

#include <string>
#include <string_view>

#include "log.h"
#include "main.h"

// Routes log lines into a private log buffer for the life of the object, so a test can check
// exactly what was logged while it ran. Restores the previous process state afterwards.
class LogCapture {
public:
    LogCapture() : saved(global) {
        logbuffer_resize(&lb, LOGBUFFER_MAX);
        g.logbuffer = &lb;
        global = &g;
    }
    ~LogCapture() { global = saved; }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Lines containing `text`.
    int count(std::string_view text) const {
        int n = 0;
        for (const auto &l : logbuffer_lines(&lb))
            if (l.find(text) != std::string::npos) n++;
        return n;
    }
    bool has(std::string_view text) const { return count(text) > 0; }
    size_t lines() const { return logbuffer_lines(&lb).size(); }

private:
    GLOBAL_T *saved;
    GLOBAL_T g;
    mutable LOGBUFFER lb;
};

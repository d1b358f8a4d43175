#pragma once

#include <vector>

struct CONNECTION_T;
class Filebuf;

// Processor points of the request pipeline. At the points marked "stops" the first callback
// that returns 1 ends the chain; at the others every callback runs.
constexpr int PROC_REQCHECK = 0;    // request checks; 1 = refused and answered (stops)
constexpr int PROC_REQMOD = 1;      // request body change (stops)
constexpr int PROC_RESPCHECK = 2;   // buffered response body check; 1 = refused (stops)
constexpr int PROC_RESPMOD = 3;     // buffered response body change
constexpr int PROC_BUFFCHECK = 4;   // buffering vote; 1 = buffer the response (stops)
constexpr int PROC_REQHEADER = 5;   // raw request header text
constexpr int PROC_RESPHEADER = 6;  // raw response header text
constexpr int PROC_FIRST = 7;       // access and authentication (stops)

// Hook points; every hook point stops at the first callback that returns 1.
constexpr int HOOK_CONFIG_LOADED = 0;  // after the configuration file is loaded; two nulls
constexpr int HOOK_PRERESPMOD = 1;     // before response processing; 1 = answered, skip it
constexpr int HOOK_POSTRESPMOD = 2;    // after response processing; 1 = normal sending skipped

using processor_fn = int (*)(CONNECTION_T *, Filebuf *);
using hook_fn = int (*)(void *, void *);

// Content processors keyed by point. Filled by section constructors while start-up is
// single-threaded and only read afterwards, concurrently and without a lock, so Add and
// Remove must never run once workers exist.
class Processors {
public:
    // Appends the callback at `point`; 0 and nothing changed when it is registered already
    // (at any point), else 1.
    int Add(processor_fn callback, int point);
    // Removes the first entry of `callback`: 1, or 0 when there is none.
    int Remove(processor_fn callback);
    // Calls the callbacks of `point` in registration order with `conn` and `buf`. Returns the
    // last result, 0 when none ran.
    int Execute(int point, CONNECTION_T *conn, Filebuf *buf) const;

private:
    struct ENTRY {
        int point;
        processor_fn callback;
    };
    // The callbacks of one point in registration order, kept apart so that a request passing a
    // point does not walk the callbacks of every other point.
    struct CHAIN {
        int point;
        std::vector<processor_fn> callbacks;
    };
    void chains_build();
    std::vector<ENTRY> entries;
    std::vector<CHAIN> chains;  // derived from entries by every Add and Remove
};

// Hooks keyed by point, with the same registration rules as Processors.
class Hooks {
public:
    int Add(hook_fn callback, int point);
    int Remove(hook_fn callback);
    // Calls the hooks of `point` in registration order, stopping after the first that returns 1.
    // Returns the last result, 0 when none ran.
    int Execute(int point, void *first, void *second) const;

private:
    struct ENTRY {
        int point;
        hook_fn callback;
    };
    std::vector<ENTRY> entries;
};

extern Processors processors;
extern Hooks hooks;

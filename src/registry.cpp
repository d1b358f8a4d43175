/*
 * Keeps two registries of callbacks keyed by an integer point: content processors, which take a
 * connection and a buffer, and hooks, which take two untyped pointers. Each Add or Remove of a
 * processor rebuilds per-point chains from the flat entry list, so Execute walks only the
 * callbacks of the point asked for. Hooks are instead filtered out of the flat list on every call.
 * Both registries refuse a callback that is registered already, and both run callbacks in
 * registration order.
 */
#include "registry.h"

#include <algorithm>

Processors processors;
Hooks hooks;

namespace {

// Points whose chain ends at the first callback that answers or refuses.
bool processor_stops(int point) {
    switch (point) {
    case PROC_REQCHECK:
    case PROC_REQMOD:
    case PROC_RESPCHECK:
    case PROC_BUFFCHECK:
    case PROC_FIRST: return true;
    default: return false;
    }
}

template <typename Entries, typename Fn>
int registry_add(Entries &entries, Fn callback, int point) {
    // Duplicates are found by callback alone, so one function cannot sit at two points at once;
    // this is also why Remove needs no point.
    if (std::any_of(entries.begin(), entries.end(), [&](const auto &e) { return e.callback == callback; })) return 0;
    entries.push_back({point, callback});
    return 1;
}

template <typename Entries, typename Fn>
int registry_remove(Entries &entries, Fn callback) {
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const auto &e) { return e.callback == callback; });
    if (it == entries.end()) return 0;
    entries.erase(it);
    return 1;
}

}  // namespace

void Processors::chains_build() {
    chains.clear();
    for (const ENTRY &e : entries) {
        auto it = std::find_if(chains.begin(), chains.end(), [&](const CHAIN &c) { return c.point == e.point; });
        // Chains appear in the order their point was first registered, and within a chain
        // callbacks keep registration order: entries (3,a), (1,b), (3,c) give chains 3:[a,c] and
        // 1:[b].
        if (it == chains.end()) it = chains.insert(chains.end(), CHAIN{e.point, {}});
        it->callbacks.push_back(e.callback);
    }
}

int Processors::Add(processor_fn callback, int point) {
    const int added = registry_add(entries, callback, point);
    if (added) chains_build();
    return added;
}

int Processors::Remove(processor_fn callback) {
    const int removed = registry_remove(entries, callback);
    if (removed) chains_build();
    return removed;
}

int Processors::Execute(int point, CONNECTION_T *conn, Filebuf *buf) const {
    const auto chain = std::find_if(chains.begin(), chains.end(), [point](const CHAIN &c) { return c.point == point; });
    if (chain == chains.end()) return 0;
    const bool stops = processor_stops(point);
    int result = 0;
    for (const processor_fn callback : chain->callbacks) {
        result = callback(conn, buf);
        // At a non-stopping point every callback runs even after a 1, and the value returned is
        // whatever the last one gave.
        if (stops && result == 1) break;
    }
    return result;
}

int Hooks::Add(hook_fn callback, int point) { return registry_add(entries, callback, point); }

int Hooks::Remove(hook_fn callback) { return registry_remove(entries, callback); }

int Hooks::Execute(int point, void *first, void *second) const {
    int result = 0;
    for (const auto &e : entries) {
        if (e.point != point) continue;
        result = e.callback(first, second);
        if (result == 1) break;
    }
    return result;
}

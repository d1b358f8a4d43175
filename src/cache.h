#pragma once

#include <string_view>

#include "section.h"

// The "cache" section. Only its options are built so far: the object table, stores and refresh
// rules come with the object cache itself.
//
// Locking: the one section in mutex mode, so that readers of an object can wait on its condition
// variable under the section lock; readers are serialised with each other and with loads.
class CacheSection : public Section {
public:
    // Binds the twelve options by position; memory_size, journal_lines and clean_interval start
    // at 0 until the configuration gives them a value.
    CacheSection();
    // Nothing to rebuild while the section holds no rules; section lock held.
    void update() override;

    // UDP port of the ICP server (0: no server). Takes the section lock.
    [[nodiscard]] int icpport_get();
    // Milliseconds to wait for ICP replies. Takes the section lock.
    [[nodiscard]] int icptimeout_get();
    // 1 when an object of the key (a normalised URL) is in the table, else 0; the table is empty
    // until the object cache is built, so this answers 0. Takes the section lock.
    [[nodiscard]] int exists(std::string_view key);

    // The options, in position order; the pointers stay valid for the life of the section.
    Field *enabled = nullptr;
    Field *serve_violations = nullptr;
    Field *memory_size = nullptr;
    Field *memory_free_extra = nullptr;
    Field *min_object_size = nullptr;
    Field *max_object_size = nullptr;
    Field *prefetch_window = nullptr;
    Field *icpport = nullptr;
    Field *icptimeout = nullptr;
    Field *store_policy = nullptr;
    Field *journal_lines = nullptr;
    Field *clean_interval = nullptr;
};

extern CacheSection *cache_section;

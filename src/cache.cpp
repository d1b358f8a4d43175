#include "cache.h"

#include "mem.h"

CacheSection *cache_section = nullptr;

namespace {

constexpr size_t CACHE_OPTIONS = 12;

}  // namespace

CacheSection::CacheSection() : Section("cache", 1) {
    // The section file's shape is checked at start-up; a short option list is a broken schema.
    FW_ASSERT(fields.size() >= CACHE_OPTIONS);
    enabled = &fields[0];
    serve_violations = &fields[1];
    memory_size = &fields[2];
    memory_free_extra = &fields[3];
    min_object_size = &fields[4];
    max_object_size = &fields[5];
    prefetch_window = &fields[6];
    icpport = &fields[7];
    icptimeout = &fields[8];
    store_policy = &fields[9];
    journal_lines = &fields[10];
    clean_interval = &fields[11];
    memory_size->uint_value = 0;
    journal_lines->uint_value = 0;
    clean_interval->uint_value = 0;
}

void CacheSection::update() {}

int CacheSection::icpport_get() { return atomic_read(&icpport->int_value); }

int CacheSection::icptimeout_get() { return atomic_read(&icptimeout->int_value); }

int CacheSection::exists(std::string_view key) {
    (void)key;
    const auto guard = mutex_lock();
    return 0;
}

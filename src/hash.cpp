#include "hash.h"

#include <strings.h>

#include "mem.h"

namespace {

// Each bucket's chain is kept as unique_ptr links; `link` is the owning pointer to the node.
std::unique_ptr<HASH_NODE> *find_link(HASH_TABLE *table, const char *key) {
    auto *link = &table->buckets[hash_key(table->size, key)];
    while (*link && strcasecmp((*link)->key.c_str(), key) != 0) link = &(*link)->next;
    return link;
}

// Unlinks the node that `link` owns and frees it; its successor takes its place.
void unlink_node(std::unique_ptr<HASH_NODE> &link) {
    FW_ASSERT(link->data != nullptr);
    std::unique_ptr<HASH_NODE> gone = std::move(link);
    link = std::move(gone->next);
}

}  // namespace

int hash_key(int size, std::string_view key) {
    FW_ASSERT(size > 0);
    if (key.empty()) return 0;
    uint32_t sum = 0;
    for (char ch : key) {
        const int c = static_cast<signed char>(ch);
        sum += static_cast<uint32_t>(c * 20 + 8111 + (c >> 2) + (c >> 4));
    }
    return static_cast<int>(sum % static_cast<uint32_t>(size));
}

HashTablePtr hash_create(int size) {
    FW_ASSERT(size > 0);
    HashTablePtr table(std::make_unique<HASH_TABLE>().release());
    table->size = size;
    table->buckets = std::make_unique<std::unique_ptr<HASH_NODE>[]>(size_t(size));
    return table;
}

HASH_NODE *hash_search(HASH_TABLE *table, const char *key) {
    FW_ASSERT(table != nullptr);
    if (!key) return nullptr;
    return find_link(table, key)->get();
}

HASH_NODE *hash_insert(HASH_TABLE *table, const char *key, void *data) {
    std::unique_ptr<void, HashDataFree> owned(data);
    FW_ASSERT(table != nullptr);
    if (!key) return nullptr;
    FW_ASSERT(owned != nullptr);
    auto *link = find_link(table, key);
    if (*link) return link->get();
    // find_link stopped at the empty link after the chain's last node: the new node goes there.
    *link = std::make_unique<HASH_NODE>();
    (*link)->key = key;
    (*link)->data = std::move(owned);
    return link->get();
}

void hash_purge(HASH_TABLE *table, const char *key) {
    FW_ASSERT(table != nullptr);
    if (!key) return;
    auto *link = find_link(table, key);
    if (*link) unlink_node(*link);
}

int hash_expire(HASH_TABLE *table, unsigned max_age) {
    return hash_expire(table, max_age, static_cast<uint32_t>(time(nullptr)));
}

int hash_expire(HASH_TABLE *table, unsigned max_age, uint32_t now) {
    FW_ASSERT(table != nullptr);
    const uint32_t oldest_kept = now - max_age;
    int removed = 0;
    for (int i = 0; i < table->size; i++) {
        auto *link = &table->buckets[i];
        while (*link) {
            if ((*link)->time <= oldest_kept) {
                unlink_node(*link);
                removed++;
            } else {
                link = &(*link)->next;
            }
        }
    }
    return removed;
}

void hash_destroy(HASH_TABLE *table) {
    FW_ASSERT(table != nullptr);
    std::unique_ptr<HASH_TABLE> owned(table);
    FW_ASSERT(owned->buckets != nullptr);
    // Chains are freed node by node: letting the links destroy each other would recurse once per
    // node of a chain.
    for (int i = 0; i < owned->size; i++) {
        auto &head = owned->buckets[i];
        while (head) unlink_node(head);
    }
}

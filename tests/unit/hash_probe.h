#pragma once

#include <algorithm>

#include "hash.h"

// The longest chain of a table: what a look-up under the table's lock walks at worst.
inline int longest_chain(const HASH_TABLE *t) {
    int longest = 0;
    for (int i = 0; i < t->size; i++) {
        int n = 0;
        for (const HASH_NODE *p = t->buckets[i].get(); p; p = p->next.get()) n++;
        longest = std::max(longest, n);
    }
    return longest;
}

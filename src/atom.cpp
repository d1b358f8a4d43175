/*
 * Defines atomlock and the holder count; destroying a held Atom asserts.
 */
#include "atom.h"

#include "mem.h"

std::mutex atomlock;

Atom::~Atom() { FW_ASSERT(count == 0); }

Atom *Atom::New() {
    count++;
    return this;
}

bool Atom::Delete() {
    FW_ASSERT(count > 0);
    return --count == 0;
}

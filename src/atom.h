#pragma once

#include <mutex>

// The reference count of objects that several connections share (access-rule statistics,
// rate-limit groups). The counter is plain: every change, and the destruction that follows the
// last release, happens under the one process-wide `atomlock`. Nothing else is done under it.
//
// Taking a reference:  { std::lock_guard g(atomlock); ref = obj->New(); }
// Dropping one:        { std::lock_guard g(atomlock); if (obj->Delete()) destroy obj; }

extern std::mutex atomlock;  // guards every Atom count; a leaf lock, never held across I/O or putlog

class Atom {
public:
    Atom() = default;  // the creator holds the first reference
    // Destroying an object that still has holders is a fatal assertion.
    ~Atom();
    Atom(const Atom &) = delete;
    Atom &operator=(const Atom &) = delete;

    // Adds a holder and returns the object for the caller to store. Needs atomlock held.
    Atom *New();
    // Drops a holder; true when none is left and the caller must destroy the object (still under
    // atomlock). Needs atomlock held.
    [[nodiscard]] bool Delete();
    // The number of holders; needs atomlock held for a stable answer.
    int count_get() const { return count; }

private:
    int count = 1;
};

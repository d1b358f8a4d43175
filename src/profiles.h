#pragma once

#include "misc.h"

// Whether the rule's profile list `list` matches the labels in force `labels`: an empty list
// matches; otherwise the first entry whose name (less a leading "!") is in force decides, 1 for a
// plain entry and 0 for a negated one; when no entry's name is in force, the list matches only if
// it holds a negated entry. Names compare exactly. Takes no lock: the caller holds the lock of the
// section the list belongs to.
[[nodiscard]] int profile_find(const StringList &labels, const StringList &list);

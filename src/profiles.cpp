#include "profiles.h"

#include <string_view>

int profile_find(const StringList &labels, const StringList &list) {
    if (list.empty()) return 1;
    bool has_negated = false;
    for (const std::string &entry : list) {
        std::string_view name(entry);
        const bool negated = !name.empty() && name.front() == '!';
        if (negated) {
            name.remove_prefix(1);
            has_negated = true;
        }
        if (labels.has(name)) return negated ? 0 : 1;
    }
    return has_negated ? 1 : 0;
}

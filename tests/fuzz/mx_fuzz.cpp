// MX answers come from whatever answers on the resolver's address: every byte is untrusted.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cprofiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > size_t(MX_ANSWER_MAX)) size = MX_ANSWER_MAX;
    std::vector<MxRecord> out;
    const int n = mx_parse(data, int(size), out);
    if (n < 0 || n > MX_RECORDS_MAX || size_t(n) != out.size()) __builtin_trap();
    size_t used = 0;
    for (const auto &r : out) {
        if (r.name.empty() || r.preference < 0 || r.preference > 65535) __builtin_trap();
        used += r.name.size() + 1;
    }
    if (used > MX_NAMES_ROOM + 1) __builtin_trap();
    return 0;
}

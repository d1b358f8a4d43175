// Classification of what a virus scanner answered, on arbitrary bytes. Besides memory errors it
// checks that only a reply reading exactly "stream: OK" up to its end is clean, and that a virus
// name is never empty and holds no control byte, since it goes into log lines and pages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "clamav.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view received(reinterpret_cast<const char *>(data), size);
    std::string name;
    const ClamavVerdict verdict = clamav_reply_parse(received, name);
    const size_t end = received.find_first_of(std::string_view("\0\n", 2));
    if (verdict != ClamavVerdict::FAILED) check(end != std::string_view::npos && end <= CLAMAV_REPLY_MAX);
    if (verdict == ClamavVerdict::CLEAN) check(received.substr(0, end) == "stream: OK");
    if (verdict == ClamavVerdict::INFECTED) {
        check(!name.empty() && received.substr(0, end) == "stream: " + name + " FOUND");
        for (const char c : name) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    } else {
        check(name.empty());
    }
    return 0;
}

#pragma once

#include <string>
#include <string_view>

// A file of the source tree (such as "etc/section.xml"), wherever the tests run from.
inline std::string source_path(std::string_view relative) {
    return std::string(FERNWATCH_SOURCE_DIR) + "/" + std::string(relative);
}

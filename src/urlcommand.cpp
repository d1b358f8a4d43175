#include "urlcommand.h"

#include <cstring>
#include <string>

#include "log.h"

namespace {

constexpr std::string_view LABEL_PREFIX = "xx--";

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Names and options end up in Location lines, log lines and pages: printable ASCII only.
bool is_printable(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

// Parses the labels at the front of `s`; returns how many bytes they take.
size_t parse_labels(std::string_view s, url_command_list &out) {
    size_t pos = 0;
    for (;;) {
        const std::string_view rest = s.substr(pos);
        if (rest.size() < LABEL_PREFIX.size() || !ascii_iequals(rest.substr(0, LABEL_PREFIX.size()), LABEL_PREFIX))
            break;
        const size_t dot = rest.find('.');
        if (dot == std::string_view::npos) break;
        const std::string_view label = rest.substr(LABEL_PREFIX.size(), dot - LABEL_PREFIX.size());
        const size_t open = label.find('[');
        const std::string_view name = label.substr(0, open);
        std::optional<std::string_view> options;
        if (open != std::string_view::npos) {
            const size_t close = label.find(']', open + 1);
            if (close != std::string_view::npos) options = label.substr(open + 1, close - open - 1);
        }
        if (is_printable(name) && (!options || is_printable(*options)))
            out.push_back({std::string(name), options ? std::optional<std::string>(std::string(*options)) : std::nullopt});
        pos += dot + 1;
    }
    return pos;
}

// Keeps what a host label may carry; the rest is percent-encoded (a blank as "+", as the host
// decoder reads it back).
void label_encode(std::string &out, std::string_view s) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '+' || c == ',') {
            out += char(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0xf];
        }
    }
}

}  // namespace

url_command_list url_command_parse(std::string &host) {
    url_command_list list;
    const size_t n = parse_labels(host, list);
    host.erase(0, n);
    return list;
}

url_command_list url_command_parse(char *host) {
    url_command_list list;
    if (!host) return list;
    const size_t len = strlen(host);
    const size_t n = parse_labels(std::string_view(host, len), list);
    if (n) memmove(host, host + n, len - n + 1);
    return list;
}

const url_command_t *url_command_find(const url_command_list &list, std::string_view name) {
    for (const auto &c : list)
        if (ascii_iequals(c.name, name)) return &c;
    return nullptr;
}

const url_command_t *url_command_find(const url_command_list *list, std::string_view name) {
    return list ? url_command_find(*list, name) : nullptr;
}

std::string url_command_create(const url_command_list &list) {
    std::string out;
    for (const auto &c : list) {
        out += LABEL_PREFIX;
        label_encode(out, c.name);
        if (c.options) {
            out += '[';
            label_encode(out, *c.options);
            out += ']';
        }
        out += '.';
    }
    return out;
}

void url_command_free(url_command_list &list) {
    list.clear();
    list.shrink_to_fit();
}

void url_command_log(const url_command_list &list) {
    for (const auto &c : list) {
        if (c.options)
            putlog(LOG_URLCOMMAND, "command: %s, options: %s", c.name.c_str(), c.options->c_str());
        else
            putlog(LOG_URLCOMMAND, "command: %s", c.name.c_str());
    }
}

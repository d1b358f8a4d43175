#include "urlcommand.h"

#include <cstring>
#include <string>

#include "header.h"
#include "log.h"
#include "misc.h"
#include "network.h"

namespace {

constexpr std::string_view LABEL_PREFIX = "xx--";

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
        if (rest.size() < LABEL_PREFIX.size() || !string_equal_nocase(rest.substr(0, LABEL_PREFIX.size()), LABEL_PREFIX))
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

struct BypassLetter {
    char letter;
    int bit;
};
constexpr BypassLetter BYPASS_LETTERS[] = {
    {'f', BYPASS_URL_FILTER}, {'h', BYPASS_HEADER_FILTER},  {'m', BYPASS_MIME_FILTER},    {'r', BYPASS_REDIRECT},
    {'c', BYPASS_COOKIE_FILTER}, {'w', BYPASS_REWRITE},     {'e', BYPASS_E},              {'p', BYPASS_FORWARD},
    {'k', BYPASS_KEYWORD_FILTER}, {'d', BYPASS_DNSBL},      {'a', BYPASS_ANTIVIRUS},      {'i', BYPASS_I},
};

int bypass_letter_bit(char c) {
    for (const auto &l : BYPASS_LETTERS)
        if (l.letter == c) return l.bit;
    return 0;
}

// Takes the labels off the first path segment of an origin-form request without Host; the whole
// segment goes when it held commands.
url_command_list path_segment_extract(HEADER &request) {
    const std::string_view path = request.path;
    if (path.empty()) return {};
    const size_t second = path.find('/', 1);
    if (second == std::string_view::npos) return {};
    std::string segment = url_decode(path.substr(1, second - 1));
    url_command_list list = url_command_parse(segment);
    if (!list.empty()) request.path.erase(0, second);
    return list;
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
        if (string_equal_nocase(c.name, name)) return &c;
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

int url_command_extract(CONNECTION_T *conn) {
    url_command_free(conn->commands);
    HEADER &request = *conn->request;

    if (request.type == HEADER_ORIGIN_FORM) {
        if (!request.host_header.empty())
            conn->commands = url_command_parse(request.host_header);
        else
            conn->commands = path_segment_extract(request);
    } else {
        conn->commands = url_command_parse(request.host);
        if (!conn->commands.empty()) {
            // What the labels left is a host name of its own, spelled as the client chose.
            header_host_canonical(request.host);
            header_complete(request);
        }
    }

    if (request.referer.empty()) return 1;
    std::string_view referer = request.referer;
    if (const size_t p = referer.find("://"); p != std::string_view::npos) referer.remove_prefix(p + 3);
    std::string decoded = url_decode(referer);
    url_command_list inherited = url_command_parse(decoded);
    if (inherited.empty()) return 1;
    request.referer = request.protocol + "://" + url_encode(decoded);

    if (!conn->commands.empty()) return 1;
    if (!string_equal_nocase(request.method, "GET") || (request.host.empty() && request.host_header.empty())) {
        conn->commands = std::move(inherited);
        return 1;
    }

    // A link followed from a page that had commands: send the browser to the same URL with them,
    // so the address it shows carries them on.
    auto response = header_new();
    response->type = HEADER_RESPONSE;
    response->status = 302;
    response->flags = HEADER_HAS_LENGTH;
    response->content_length = 0;
    std::string location = request.protocol + "://" + url_command_create(inherited);
    if (!request.host.empty()) {
        location += request.host + ":" + std::to_string(request.port);
    } else {
        // A Host header that names its port already says where to go.
        location += request.host_header;
        if (request.host_header.find(':') == std::string::npos) location += ":" + std::to_string(request.port);
    }
    location += request.path;
    response->location = std::move(location);
    // A body the request announced is still unread where the next request would be read from:
    // the client is told that this answer ends the connection, as it does.
    if (conn->flags & CONN_BODY_UNREAD) conn->keepalive_client = 0;
    header_send(*response, conn, 0, 2);
    return 0;
}

std::string url_command_add(const CONNECTION_T *conn, std::string_view url) {
    const HEADER &request = *conn->request;
    std::string out = request.protocol + "://" + url_command_create(conn->commands);
    if (const size_t p = url.find("://"); p != std::string_view::npos) {
        out += url.substr(p + 3);
        return out;
    }
    out += request.host + ":" + std::to_string(request.port);
    if (url.empty() || url[0] != '/') {
        const size_t slash = request.path.rfind('/');
        if (slash != std::string::npos) out += std::string_view(request.path).substr(0, slash + 1);
    }
    out += url;
    return out;
}

void bypass_check(CONNECTION_T *conn) {
    if (!(conn->access_rights & ACCESS_BYPASS)) return;
    const url_command_t *c = url_command_find(conn->commands, "bypass");
    if (!c) return;
    if (!c->options) {
        conn->bypass_bits = BYPASS_ALL;
        return;
    }
    bool setting = true;
    for (char ch : *c->options) {
        if (ch == '+') {
            setting = true;
        } else if (ch == '-') {
            setting = false;
        } else if (const int bit = bypass_letter_bit(ch)) {
            if (setting)
                conn->bypass_bits |= bit;
            else
                conn->bypass_bits &= ~bit;
        }
    }
}

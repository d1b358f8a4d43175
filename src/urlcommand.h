#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct CONNECTION_T;

// Access rights of a client (CONNECTION_T::access_rights), set by the matching access rule.
constexpr int ACCESS_WEB_INTERFACE = 0x01;  // administration pages
constexpr int ACCESS_ABSOLUTE_URL = 0x02;   // absolute-URL (proxy) requests
constexpr int ACCESS_ORIGIN_FORM = 0x04;    // origin-form requests
constexpr int ACCESS_HOST_ROUTING = 0x08;   // origin-form requests routed by their Host header
constexpr int ACCESS_CONNECT = 0x10;        // CONNECT requests
constexpr int ACCESS_BYPASS = 0x20;         // the "bypass" URL command
constexpr int ACCESS_URL_COMMANDS = 0x40;   // URL commands at all

// Filters a request skips (CONNECTION_T::bypass_bits): access rules OR them in, "bypass" changes them.
constexpr int BYPASS_URL_FILTER = 0x1;
constexpr int BYPASS_HEADER_FILTER = 0x2;
constexpr int BYPASS_MIME_FILTER = 0x4;
constexpr int BYPASS_REDIRECT = 0x8;
constexpr int BYPASS_COOKIE_FILTER = 0x10;
constexpr int BYPASS_REWRITE = 0x20;
constexpr int BYPASS_E = 0x40;
constexpr int BYPASS_FORWARD = 0x80;
constexpr int BYPASS_KEYWORD_FILTER = 0x100;
constexpr int BYPASS_DNSBL = 0x200;
constexpr int BYPASS_ANTIVIRUS = 0x800;
constexpr int BYPASS_I = 0x1000;
constexpr int BYPASS_URLBL = 0x2000;  // no letter: only "bypass" without options sets it
constexpr int BYPASS_ALL = ~0;        // "bypass" without options: every bit, lettered or not

// One URL command: the label "xx--name[options]." in front of a host name.
struct url_command_t {
    std::string name;
    std::optional<std::string> options;  // none without brackets or without a closing "]"
};

// The commands of one request in the order written; empty when there are none.
using url_command_list = std::vector<url_command_t>;

// Takes the command labels off the front of `host`, in place, and returns them (empty when the
// text does not begin with a command). A label whose name or options hold a byte that is not
// printable ASCII (CR, LF and NUL included) is removed but its command is dropped.
[[nodiscard]] url_command_list url_command_parse(std::string &host);
// The same over a NUL-terminated heap or record text; the rest moves to the front.
[[nodiscard]] url_command_list url_command_parse(char *host);

// Replaces the connection's commands by those of its current request (host, Host header or
// first path segment of an origin-form request) and inherits those of the Referer. Returns 1 to
// go on, 0 when it has answered a GET with a 302 to the same URL carrying the Referer's commands.
// Writes to the client socket in that case (blocks within the socket's limits).
[[nodiscard]] int url_command_extract(CONNECTION_T *conn);

// First command called `name` (ASCII case ignored), or null; a null list gives null.
[[nodiscard]] const url_command_t *url_command_find(const url_command_list *list, std::string_view name);
[[nodiscard]] const url_command_t *url_command_find(const url_command_list &list, std::string_view name);

// The labels encoding the list ("xx--name[options]." or "xx--name."), "" for an empty list.
// Bytes that do not belong in a host label are percent-encoded, so the text can go into a URL.
[[nodiscard]] std::string url_command_create(const url_command_list &list);

// `url` (a Location value) with the connection's commands in front of its host: an absolute URL
// gets the request's scheme, a "/" path the request's host and port, a relative one the
// directory of the request's path too.
[[nodiscard]] std::string url_command_add(const CONNECTION_T *conn, std::string_view url);

// Drops every command.
void url_command_free(url_command_list &list);

// Logs each command at LOG_URLCOMMAND.
void url_command_log(const url_command_list &list);

// Applies a "bypass" command to the connection's bypass bits when its access rights include
// ACCESS_BYPASS; otherwise nothing changes.
void bypass_check(CONNECTION_T *conn);

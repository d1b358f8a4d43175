#pragma once

#include <map>
#include <string>
#include <string_view>

struct CONNECTION_T;
struct dir_t;
class Filebuf;

// Pages of the administration interface and of the diagnostic URL commands.

// Appends the "interface.css" template to `page`. Returns 1 when appended, 0 when there is none.
// Reads the template section under its read lock; may block on the file system.
[[nodiscard]] int interface_stylesheet(CONNECTION_T *conn, Filebuf &page);

// Sends `page` as the whole response to the client: status 200, Content-Type "text/html",
// Cache-Control "no-cache" and its Content-Length; the log record gets status 200, the page size
// and the MIME type for the caller to write. Blocks on the client socket within its limits.
void interface_send_response(CONNECTION_T *conn, const Filebuf &page);

// Form arguments: name to value, names compared exactly, in name order. Reading an absent name
// with [] gives "" (and adds it). Values are decoded; they may hold any byte but NUL.
class CGIMap : public std::map<std::string, std::string, std::less<>> {
public:
    CGIMap() = default;
    // Parsed at once; null gives an empty map.
    explicit CGIMap(const char *text) { parse(text); }
    // Adds the "name=value" pieces of a query or form body separated by "&", both sides
    // form-decoded; a later pair replaces an earlier one of the same name. A piece without "="
    // joins the next piece's name ("a&b=1" gives "a&b"); a last one without "=" is dropped. The
    // name ends at the piece's last "=". Null does nothing; logs "cgi arguments: %s" at debug.
    void parse(const char *text);
    void parse(std::string_view text);
};

// The page of an FTP directory: breadcrumb, sort links, one row per entry (list may be null) and
// the action form. Every value is HTML-escaped; links are percent-encoded first. Sends it.
void show_dirlist(CONNECTION_T *conn, const dir_t *list);
// The "proxytest" page: on an HTTP-parent route the parent is asked to fetch a page from this
// proxy (proxy_test) and the request it made is shown, else that no parent is in use. Waits for
// the connect-back up to the General timeout. Sends it.
void show_proxytest(CONNECTION_T *conn);
// The "raw" page: the body, HTML-escaped, in a pre block. The body is left as it is. Sends it.
void show_filebuf(CONNECTION_T *conn, const Filebuf &body);
// The "score" command's page: the keyword score of the response body. Sends it.
void score_show(CONNECTION_T *conn, int score);

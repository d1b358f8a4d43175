#include "interface.h"

#include <ctime>
#include <string>

#include "dirlist.h"
#include "filebuf.h"
#include "header.h"
#include "log.h"
#include "misc.h"
#include "network.h"
#include "protocol.h"
#include "templates.h"

namespace {

constexpr const char *PAGE_DOCTYPE = "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n";

// Request host and path for a page title, HTML-escaped: both come from the client.
std::string title_place(const CONNECTION_T *conn) {
    const HEADER &req = *conn->request;
    return string_to_html(req.host, 0, 0) + string_to_html(req.path, 0, 0);
}

// A relative link to a listing entry: every byte but the unreserved ones percent-encoded, so a
// name with ":" is never read as a scheme; a directory's final "/" stays.
std::string entry_href(std::string_view name) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    const bool is_dir = !name.empty() && name.back() == '/';
    if (is_dir) name.remove_suffix(1);
    std::string out;
    for (char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    if (is_dir) out += '/';
    return out;
}

std::string html(std::string_view text) { return string_to_html(text, 0, 0); }

}  // namespace

int interface_stylesheet(CONNECTION_T *conn, Filebuf &page) { return template_section->insert(conn, page, "interface.css"); }

void interface_send_response(CONNECTION_T *conn, const Filebuf &page) {
    auto response = header_new();
    response->type = HEADER_RESPONSE;
    response->status = 200;
    response->flags = HEADER_HAS_LENGTH;
    response->content_length = page.size_get();
    response->content_type = "text/html";
    response->cache_control = "no-cache";

    LogEntry &log = conn->log_entry;
    log.status = 200;
    log.size = int64_t(page.size_get());
    log.mime = "text/html";

    // The header writer takes the client's keep-alive from conn; conn->response is left alone.
    (void)header_send(*response, conn, 0, 2);
    (void)http_send_body(conn, page);
}

void CGIMap::parse(const char *text) {
    if (text) parse(std::string_view(text));
}

void CGIMap::parse(std::string_view text) {
    if (loglevel & LOG_DEBUG) putlog(LOG_DEBUG, "cgi arguments: %s", std::string(text).c_str());
    size_t start = 0;
    size_t eq = std::string_view::npos;  // last "=" of the current piece
    for (size_t i = 0; i <= text.size(); i++) {
        if (i < text.size() && text[i] == '=') {
            eq = i;
            continue;
        }
        if (i < text.size() && text[i] != '&') continue;
        if (eq == std::string_view::npos) continue;  // joined with the next piece, or dropped at the end
        (*this)[url_decode(text.substr(start, eq - start))] = url_decode(text.substr(eq + 1, i - eq - 1));
        start = i + 1;
        eq = std::string_view::npos;
    }
}

void show_dirlist(CONNECTION_T *conn, const dir_t *list) {
    const HEADER &req = *conn->request;
    const std::string title = "Directory listing for ftp://" + html(req.host) + ":" + std::to_string(req.port) +
                              html(req.path);
    Filebuf page;
    page.Add(PAGE_DOCTYPE);
    page.Add("<html><head><title>");
    page.Add(title);
    page.Add("</title></head>\n<body>\n");
    (void)interface_stylesheet(conn, page);
    page.Add("<table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%\"><tr><td align=\"center\">\n");
    page.Add("<table class=\"ftphead\"><tr><td>");
    // The path arrives percent-encoded, and the breadcrumb encodes its links itself: encoding
    // it again would link to "%20" instead of a blank.
    page.Add(path_to_url(*percent_decode(req.path, PERCENT_PATH)));
    page.Add("</td></tr></table>\n<br>\n");
    page.Add("<table class=\"list\">\n<tr class=\"dialoghead\"><td></td>");
    for (const char *field : {"name", "size", "date"}) {
        page.Addf("<td>%s <a href=\"?order=descending&field=%s\"><img src=\"http://%s/template/uparrow\" "
                  "border=\"0\"></a><a href=\"?order=ascending&field=%s\"><img src=\"http://%s/template/"
                  "downarrow\" border=\"0\"></a></td>",
                  field, field, interfacehost, field, interfacehost);
    }
    page.Add("</tr>\n<form action=\"");
    page.Add(html(req.path));
    page.Add("\" method=\"GET\">\n");
    int row = 0;
    for (const dir_t *e = list; e; e = e->next, row++) {
        const std::string name = html(e->name);
        page.Addf("<tr class=\"%s\">", row % 2 == 0 ? "listeven" : "listodd");
        page.Add("<td><input type=\"checkbox\" name=\"filename\" value=\"");
        page.Add(name);
        page.Add("\"></td><td><a href=\"");
        page.Add(html(entry_href(e->name)));
        page.Add("\">");
        page.Add(name);
        page.Add("</a></td><td>");
        page.Add(e->is_dir ? std::string("DIR") : filesize(e->size));
        char date[64];
        struct tm tm = e->tm;
        // The weekday of the listed date, which the listing itself does not give.
        const time_t t = timegm(&tm);
        gmtime_r(&t, &tm);
        strftime(date, sizeof date, "%a, %d %b %Y %T GMT", &tm);
        page.Add("</td><td>");
        page.Add(date);
        page.Add("</td></tr>\n");
    }
    page.Add("<tr class=\"dialogfoot\"><td colspan=\"4\">\n");
    static constexpr const char *ACTIONS[][2] = {{"Delete:", "delete"},      {"Rename:", "rename"},
                                                 {"Mkdir:", "mkdir"},        {"Rmdir:", "rmdir"},
                                                 {"Regexp match:", "rematch"}, {"Raw command:", "raw"}};
    for (const auto &a : ACTIONS) page.Addf("%s <input type=\"radio\" name=\"action\" value=\"%s\">\n", a[0], a[1]);
    page.Add("</td></tr>\n<tr class=\"dialogfoot\"><td colspan=\"4\">Argument: <input type=\"text\" "
             "name=\"argument\" size=\"80\"> <input type=\"submit\" value=\"Submit\"></td></tr>\n");
    page.Add("</form>\n");
    page.Add("</td></tr></table></table></body></html>\n");
    interface_send_response(conn, page);
}

void show_filebuf(CONNECTION_T *conn, const Filebuf &body) {
    Filebuf page;
    page.Add(PAGE_DOCTYPE);
    page.Add("<html><head><title>Raw contents of ");
    page.Add(title_place(conn));
    page.Add("</title></head>\n<body>\n");
    (void)interface_stylesheet(conn, page);
    page.Add("<pre>\n");
    page.Add(html(body.view_get()));
    page.Add("</pre>\n</body></html>\n");
    interface_send_response(conn, page);
}

void score_show(CONNECTION_T *conn, int score) {
    const std::string place = title_place(conn);
    Filebuf page;
    page.Add(PAGE_DOCTYPE);
    page.Add("<html><head><title>Keyword score for ");
    page.Add(place);
    page.Add("</title></head>\n<body>\n");
    (void)interface_stylesheet(conn, page);
    page.Add("<table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%\"><tr><td align=\"center\">\n");
    page.Add("<table class=\"bigdialog\">\n<tr class=\"dialoghead\"><td align=\"center\">Keyword score for ");
    page.Add(place);
    page.Add("</td></tr>\n");
    page.Addf("<tr><td align=\"center\">%d</td></tr>\n", score);
    page.Add("</table></td></tr></table></body></html>\n");
    interface_send_response(conn, page);
}

void show_proxytest(CONNECTION_T *conn) {
    // The title names what the client asked for, before proxy_test rewrites the request.
    const std::string place = title_place(conn);
    Filebuf page;
    page.Add(PAGE_DOCTYPE);
    page.Add("<html><head><title>Proxy test for ");
    page.Add(place);
    page.Add("</title></head>\n<body>\n");
    (void)interface_stylesheet(conn, page);
    page.Add("<table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%\"><tr><td align=\"center\">\n");
    page.Add("<table class=\"centerdialog\">\n");
    if (conn->forward_type != FORWARD_HTTP) {
        page.Add("<tr><td>Not forwarding through HTTP proxy</td></tr>\n");
    } else {
        const auto back = proxy_test(conn);
        const std::string parent = html(conn->peer_host) + ":" + std::to_string(conn->peer_port);
        if (back) {
            page.Add("<tr><td>Headers received from ");
            page.Add(parent);
            page.Add("</td></tr>\n<tr><td><pre>");
            page.Add(html(back->raw));
            page.Add("</pre></td></tr>\n");
        } else {
            page.Add("<tr><td>");
            page.Add(parent);
            page.Add(" failed to connect back</td></tr>\n");
        }
    }
    page.Add("</table> </td></tr></table> </body></html>\n");
    interface_send_response(conn, page);
}

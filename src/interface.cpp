#include "interface.h"

#include <string>

#include "filebuf.h"
#include "header.h"
#include "log.h"
#include "misc.h"
#include "network.h"
#include "templates.h"

namespace {

constexpr const char *PAGE_DOCTYPE = "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n";

// Request host and path for a page title, HTML-escaped: both come from the client.
std::string title_place(const CONNECTION_T *conn) {
    const HEADER &req = *conn->request;
    return string_to_html(req.host, 0, 0) + string_to_html(req.path, 0, 0);
}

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

    // The header writer reads the client's keep-alive through conn->response; the page's own
    // header stands in for the server's while it is written.
    HEADER *previous = conn->response;
    conn->response = response.get();
    header_send(*response, conn, 0, 2);
    conn->response = previous;
    (void)http_send_body(conn, page);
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

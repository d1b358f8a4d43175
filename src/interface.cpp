#include "interface.h"

#include <memory>

#include "filebuf.h"
#include "header.h"
#include "log.h"
#include "network.h"
#include "templates.h"

namespace {

constexpr const char *PAGE_MIME_TYPE = "text/html";

}  // namespace

int interface_stylesheet(CONNECTION_T *conn, Filebuf &page) {
    return template_section->insert(conn, page, "interface.css");
}

void interface_send_response(CONNECTION_T *conn, const Filebuf &page) {
    auto response = header_new();
    response->type = HEADER_RESPONSE;
    response->status = 200;
    response->flags = HEADER_HAS_LENGTH;
    response->content_length = page.size_get();
    response->content_type = PAGE_MIME_TYPE;
    response->cache_control = "no-cache";

    LogEntry &log = conn->log_entry;
    log.status = 200;
    log.size = int64_t(page.size_get());
    log.mime = PAGE_MIME_TYPE;

    if (conn->flags & CONN_CLIENT_GONE) return;
    // The header writer reads the response being sent from the connection.
    HEADER *previous = conn->response;
    conn->response = response.get();
    header_send(*response, conn, 0, 2);
    conn->response = previous;
    (void)http_send_body(conn, page);
}

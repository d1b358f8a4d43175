#pragma once

struct CONNECTION_T;
class Filebuf;

// Pieces of the administration interface that the filters' explanation pages and the diagnostic
// pages of URL commands share.

// Appends the template "interface.css" to page. 1 when appended, 0 when there is no such template.
// May read a configured template file.
[[nodiscard]] int interface_stylesheet(CONNECTION_T *conn, Filebuf &page);

// Sends page to the client as a complete response: status 200, Content-Type "text/html",
// Cache-Control "no-cache" and Content-Length, then the body (nothing for HEAD). The log record
// gets status 200, the page size and the MIME type for the caller to write. Blocks on the client
// socket within its limits; nothing is sent to a client that is gone.
void interface_send_response(CONNECTION_T *conn, const Filebuf &page);

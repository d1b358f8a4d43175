#pragma once

struct CONNECTION_T;
class Filebuf;

// Pages of the administration interface and of the diagnostic URL commands.

// Appends the "interface.css" template to `page`. Returns 1 when appended, 0 when there is none.
// Reads the template section under its read lock; may block on the file system.
[[nodiscard]] int interface_stylesheet(CONNECTION_T *conn, Filebuf &page);

// Sends `page` as the whole response to the client: status 200, Content-Type "text/html",
// Cache-Control "no-cache" and its Content-Length; the log record gets status 200, the page size
// and the MIME type for the caller to write. Blocks on the client socket within its limits.
void interface_send_response(CONNECTION_T *conn, const Filebuf &page);

// The "score" command's page: the keyword score of the response body. Sends it itself.
void score_show(CONNECTION_T *conn, int score);

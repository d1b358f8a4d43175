#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "filebuf.h"
#include "header.h"
#include "misc.h"

constexpr int FETCH_CONNECT_TIMEOUT_SECS = 60;  // for the connection to the server
constexpr int FETCH_HEADER_TIMEOUT_SECS = 60;   // for the response header
constexpr int FETCH_READ_TIMEOUT_SECS = 60;     // for each read of the body
constexpr int FETCH_BODY_SECS = 300;            // for the whole body, so a trickling server ends too
constexpr uint64_t FETCH_BODY_MAX = 64ull * 1024 * 1024;  // larger bodies are refused, not cut
constexpr size_t FETCH_CHUNK_LINE_MAX = 1024;   // chunk-size line or trailer line
constexpr int FETCH_INTERIM_MAX = 8;            // 1xx responses skipped before the real one

// The User-Agent line a fetch sends when the caller gives no lines of its own.
constexpr const char *FETCH_USER_AGENT = "Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90)";

// The result of a fetch: the parsed response header and its whole body (empty when there was
// none). Both are owned by the record.
struct HTTPRESPONSE {
    std::unique_ptr<HEADER> header;
    std::unique_ptr<Filebuf> body;
};

// Fetches `url` with one GET on a new direct connection, for the proxy's own use (no client, no
// forwarding rules). The request carries `lines` (or, when null, the single fixed User-Agent
// line), a Host line and "Connection: keep-alive"; a URL with a user or a password adds Basic
// authorization. Only plain http is spoken: any other scheme, https included, is refused and
// logged, so nothing meant for a TLS port goes out in the clear. Returns the response, or null
// when no complete response arrived: no connection, no parsable header within
// FETCH_HEADER_TIMEOUT_SECS, or a body cut short, malformed or over FETCH_BODY_MAX (a partial body
// is never returned). The caller checks the status. The connection is always closed afterwards.
// Blocks, each wait bounded; takes no lock of its own.
[[nodiscard]] std::unique_ptr<HTTPRESPONSE> http_fetch(const URL &url, const std::vector<HTTP_HEADER> *lines = nullptr);

// The fetcher of configuration loads: 1 with the body of a 200 response, else 0 with `why` set
// (refused scheme, no name, failed connection, time-out, or the status received) after logging
// it at LOG_ERROR.
[[nodiscard]] int http_fetch_config(const URL &url, std::string &body, std::string &why);

#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/types.h>

// Client-side TLS towards servers. One context serves the whole process: it is built on first
// use with the system trust store from OpenSSL's default paths (SSL_CERT_FILE and SSL_CERT_DIR
// are honoured), and every session on it verifies the server's certificate chain.

struct SslFree {
    void operator()(SSL *ssl) const;
};
using ssl_ptr = std::unique_ptr<SSL, SslFree>;

// The process-wide client context, or null when it cannot be built (logged once per attempt).
// Thread-safe; the context lives as long as the process.
[[nodiscard]] SSL_CTX *ssl_client_context();

// A session on the client context for descriptor `fd`, in connect state, that sends `host` as
// server name (unless it is an address literal) and accepts only a certificate naming `host`.
// Null when the context or the session cannot be made, or `host` is empty or holds a NUL.
[[nodiscard]] ssl_ptr ssl_client_session(int fd, std::string_view host);

// The reason the last handshake on `ssl` failed, for a log line ("certificate verify failed:
// hostname mismatch"); takes and clears this thread's OpenSSL error queue.
[[nodiscard]] std::string ssl_failure_text(const SSL *ssl);

// OpenSSL 3 locks its own shared state, so there are no callbacks to install; kept so start-up
// has one place that prepares the library before the first thread uses it.
void SSL_thread_setup();

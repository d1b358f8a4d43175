/*
 * Client-side TLS on one process-wide context, built on first use, with the default trust store
 * and peer verification. Each session binds a descriptor to it and pins the expected server name
 * or address. After a failed handshake, ssl_failure_text merges the verify result and the thread's
 * OpenSSL error queue into one log text.
 */
#include "ssl.h"

#include <mutex>
#include <string>

#include <arpa/inet.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "log.h"

namespace {

std::mutex ctx_lock;  // guards client_ctx while it is built; never held across putlog
SSL_CTX *client_ctx = nullptr;

bool is_address_literal(const std::string &host) {
    unsigned char addr[16];
    return inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

SSL_CTX *build_client_context(std::string &why) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        why = "SSL_CTX_new failed";
        return nullptr;
    }
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        why = "the default trust store cannot be loaded";
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Sockets retry a write with the same bytes from a possibly moved queue.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return ctx;
}

}  // namespace

void SslFree::operator()(SSL *ssl) const { SSL_free(ssl); }

SSL_CTX *ssl_client_context() {
    std::string why;
    {
        std::lock_guard guard(ctx_lock);
        // A failed build leaves client_ctx null, so the next call tries again; the reason waits in
        // why until the lock is released.
        if (!client_ctx) client_ctx = build_client_context(why);
        if (client_ctx) return client_ctx;
    }
    // Drops what the failed build left on this thread's error queue, so a later ssl_failure_text
    // does not report it.
    ERR_clear_error();
    putlog(LOG_ERROR, "TLS client context unavailable: %s", why.c_str());
    return nullptr;
}

ssl_ptr ssl_client_session(int fd, std::string_view host) {
    // A NUL inside host would cut the name at c_str(), so a shorter name than asked for would be
    // checked.
    if (host.empty() || host.find('\0') != host.npos) return nullptr;
    SSL_CTX *ctx = ssl_client_context();
    if (!ctx) return nullptr;
    ssl_ptr ssl(SSL_new(ctx));
    if (!ssl) return nullptr;
    const std::string name(host);
    if (SSL_set_fd(ssl.get(), fd) != 1) return nullptr;
    SSL_set_connect_state(ssl.get());
    if (is_address_literal(name)) {
        // Names are never sent for addresses; the certificate must list the address itself.
        X509_VERIFY_PARAM *param = SSL_get0_param(ssl.get());
        if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) return nullptr;
    } else {
        if (SSL_set_tlsext_host_name(ssl.get(), name.c_str()) != 1) return nullptr;
        if (SSL_set1_host(ssl.get(), name.c_str()) != 1) return nullptr;
    }
    return ssl;
}

std::string ssl_failure_text(const SSL *ssl) {
    std::string text;
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) text = X509_verify_cert_error_string(verify);
    unsigned long e;
    // Each queued error follows the verify text, joined by "; ", and the queue is left empty.
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text.empty() ? "connection closed during the handshake" : text;
}

void SSL_thread_setup() { OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr); }

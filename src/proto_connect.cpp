#include "proto_connect.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "general.h"
#include "header.h"
#include "log.h"
#include "network.h"
#include "proto_http.h"
#include "protocol.h"
#include "socket.h"
#include "stats.h"
#include "templates.h"

namespace {

constexpr std::string_view ESTABLISHED = "HTTP/1.1 200 Connection Established\r\n\r\n";

// The access and extended records of the request, and the end of both connections' use.
void connect_finish(CONNECTION_T *conn) {
    conn->keepalive_client = 0;
    conn->keepalive_server = 0;
    conn->server.reset();
    conn->response.reset();
    conn->log_entry.Write();
    conn->log_entry.apache_Write();
}

// The parent's answer to a CONNECT, read within the General timeout; null when none came or it
// does not parse. Bytes without a status line are no answer: the parser takes them for an old
// origin's body with status 200, which here would open a tunnel nobody agreed to.
std::unique_ptr<HEADER> parent_answer_read(CONNECTION_T *conn) {
    std::string block;
    if (header_get(conn, HTTP_FROM_SERVER, general_section->timeout_get(conn), block) != 1 || block.empty())
        return nullptr;
    auto answer = http_header_parse_response(block);
    if (answer && answer->version == 0) return nullptr;
    return answer;
}

void response_drop(CONNECTION_T *conn) { conn->response.reset(); }

// Asks the parent for the tunnel of the CONNECT in `req`, answering one authentication challenge.
// 1 when the parent answered 200; 0 when it answered otherwise (`answer` holds it, any challenge
// dropped); -1 when it said nothing usable.
int parent_tunnel_ask(CONNECTION_T *conn, HEADER &req, std::unique_ptr<HEADER> &answer, const char *auth_line) {
    header_send(req, conn, 1, 1);
    for (;;) {
        auto got = parent_answer_read(conn);
        if (!got) return -1;
        answer = std::move(got);
        keepalive_check_server(conn, *answer);
        if (answer->status == 200) return 1;
        if (answer->status != 407) return 0;
        if ((conn->flags & CONN_PROXY_AUTH_TRIED) || proxy_authenticate(conn, req, answer) != 1) {
            answer->proxy_authenticate.clear();
            return 0;
        }
        answer.reset();
        if (loglevel & LOG_DEBUG) putlog(LOG_DEBUG, auth_line, req.host.c_str(), req.port);
        conn->flags |= CONN_PROXY_AUTH_TRIED;
    }
}

}  // namespace

int proxy_connect(CONNECTION_T *conn) {
    auto tunnel = header_new();
    tunnel->type = HEADER_CONNECT;
    tunnel->method = "CONNECT";
    tunnel->protocol = "connect";
    tunnel->host = conn->request->host;
    tunnel->port = conn->request->port;
    tunnel->version = 2;
    std::unique_ptr<HEADER> answer;
    const int rc = parent_tunnel_ask(conn, *tunnel, answer,
                                     "request: authentication required by proxy server for CONNECT to %s:%d");
    return rc == 1 ? 1 : -1;
}

int protocol_connect(CONNECTION_T *conn) {
    HEADER &req = *conn->request;
    LogEntry &log = conn->log_entry;
    putlog(LOG_REQUEST, "CONNECT %s:%d", req.host.c_str(), req.port);
    statincr_connectrequests(conn->user_stats.get());

    if (!conn->server || !conn->client) {
        putlog(LOG_REQUEST, "error: failed CONNECT to %s:%d", req.host.c_str(), req.port);
        if (conn->client) (void)template_section->send("noconnect", conn, 503);
        connect_finish(conn);
        return 0;
    }
    if (conn->forward_type == FORWARD_HTTP) {
        const int rc = parent_tunnel_ask(conn, req, conn->response,
                                         "request: authentication required by server for CONNECT to %s:%d");
        if (rc != 1) {
            // An unanswered challenge ends here too: the client gets no tunnel and no parent's page.
            if (rc < 0)
                putlog(LOG_REQUEST, "error: failed CONNECT to %s:%d", req.host.c_str(), req.port);
            else
                putlog(LOG_ERROR, "request: failed CONNECT to %s:%d", req.host.c_str(), req.port);
            response_drop(conn);
            (void)template_section->send("noconnect", conn, 503);
            connect_finish(conn);
            return 0;
        }
        response_drop(conn);
    }

    if (conn->forward_type == FORWARD_DIRECT && net_listener_reached(conn->server->fd_get())) {
        // A tunnel into our own listener can carry another CONNECT to it, and so on: each level
        // holds a worker and two descriptors for as long as the client likes.
        putlog(LOG_SECURITY, "denied CONNECT request from %s to this proxy's own port %d", conn->client_ip.c_str(),
               req.port);
        (void)template_section->send("noaccess", conn, 404);
        connect_finish(conn);
        return 0;
    }
    Socket &client = *conn->client;
    if (client.Write(ESTABLISHED.data(), int(ESTABLISHED.size())) < 0) {
        putlog(LOG_REQUEST, "request: client gone before CONNECT to %s:%d was established", req.host.c_str(),
               req.port);
        conn->flags |= CONN_CLIENT_GONE;
        connect_finish(conn);
        return 0;
    }
    log.status = 200;
    if (loglevel & LOG_DEBUG) putlog(LOG_DEBUG, "request: established CONNECT to %s:%d", req.host.c_str(), req.port);
    log.size = net_proxy(conn, -1, false);
    connect_finish(conn);
    return 0;
}

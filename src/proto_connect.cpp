#include "proto_connect.h"

#include <cstdint>
#include <string_view>

#include "header.h"
#include "log.h"
#include "network.h"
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

}  // namespace

int protocol_connect(CONNECTION_T *conn) {
    const HEADER &req = *conn->request;
    LogEntry &log = conn->log_entry;
    putlog(LOG_REQUEST, "CONNECT %s:%d", req.host.c_str(), req.port);
    statincr_connectrequests(conn->user_stats.get());

    // An HTTP parent must be asked for the tunnel first; without that exchange the parent would
    // receive the client's raw bytes, so the route is refused instead.
    if (conn->forward_type == FORWARD_HTTP || !conn->server || !conn->client) {
        putlog(LOG_REQUEST, "error: failed CONNECT to %s:%d", req.host.c_str(), req.port);
        if (conn->client) (void)template_section->send("noconnect", conn, 503);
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

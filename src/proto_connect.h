#pragma once

struct CONNECTION_T;

// Serves a CONNECT request once the route is open (conn->server connected, straight to the origin,
// through SOCKS or through an already opened parent tunnel): answers
// "HTTP/1.1 200 Connection Established" and relays bytes both ways, without an idle limit, until
// either side closes. Bytes the client sent after its request header are relayed first; whatever
// the server says first reaches the client right after the answer. The bytes relayed are the log
// record's size; the access and extended records are written here. The server connection is
// closed (never pooled) and keepalive_client cleared, so the client connection ends afterwards.
// Blocks the worker for the life of the tunnel. Always returns 0.
int protocol_connect(CONNECTION_T *conn);

// Opens a tunnel through the FORWARD_TUNNEL parent on the connected conn->server to the request's
// host and port: CONNECT as to a parent, one authentication challenge answered, answers read within
// the General timeout. 1 when the parent answered 200, else -1. The connection's request and
// response records are not touched: the CONNECT and the parent's answers are records of its own.
[[nodiscard]] int proxy_connect(CONNECTION_T *conn);

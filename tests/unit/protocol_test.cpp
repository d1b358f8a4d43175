#include "protocol.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <ntlm.h>

#include "base64_codec.h"
#include "header.h"
#include "network.h"

namespace {

std::unique_ptr<CONNECTION_T> with_request(std::string_view block) {
    std::unique_ptr<CONNECTION_T> conn(connection_new());
    conn->request = http_header_parse_request(block);
    EXPECT_TRUE(conn->request) << block;
    return conn;
}

struct ClientCase {
    std::string_view request;
    int want;
};
constexpr ClientCase CLIENT_KEEPALIVE[] = {
    {"GET http://h/ HTTP/1.1\r\n\r\n", 1},
    {"GET http://h/ HTTP/1.0\r\n\r\n", 0},
    {"GET http://h/ HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 1},
    {"GET http://h/ HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n", 1},
    {"GET http://h/ HTTP/1.1\r\nConnection: close\r\n\r\n", 0},
    {"GET http://h/ HTTP/1.1\r\nProxy-Connection: close\r\nConnection: keep-alive\r\n\r\n", 0},
    {"CONNECT h:443 HTTP/1.1\r\n\r\n", 0},
    // Length and chunked together: the body may hide a second request, so nothing is read after it.
    {"POST http://h/ HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 0},
};

TEST(KeepaliveClient, Table) {
    for (const auto &c : CLIENT_KEEPALIVE) {
        SCOPED_TRACE(std::string(c.request));
        auto conn = with_request(c.request);
        conn->keepalive_client = 7;
        keepalive_check_client(conn.get());
        EXPECT_EQ(conn->keepalive_client, c.want);
    }
}

struct ServerCase {
    std::string_view method;
    std::string_view response;
    int want_server;
    int want_client;  // the client's keep-alive starts at 1
};
constexpr ServerCase SERVER_KEEPALIVE[] = {
    {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", 1, 1},
    {"GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 1, 1},
    {"GET", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\n", 0, 1},
    {"GET", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\nConnection: keep-alive\r\n\r\n", 1, 1},
    {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\n", 0, 1},
    {"GET", "HTTP/1.1 200 OK\r\n\r\n", 0, 0},                      // runs to the close
    {"GET", "HTTP/1.1 204 No Content\r\n\r\n", 1, 1},              // no body at all
    {"GET", "HTTP/1.1 304 Not Modified\r\n\r\n", 1, 1},
    {"HEAD", "HTTP/1.1 200 OK\r\n\r\n", 1, 1},
    {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 0, 1},
    {"GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", 0, 0},
};

TEST(KeepaliveServer, Table) {
    for (const auto &c : SERVER_KEEPALIVE) {
        SCOPED_TRACE(std::string(c.method) + " " + std::string(c.response));
        auto conn = with_request(std::string(c.method) + " http://h/ HTTP/1.1\r\n\r\n");
        if (c.method == "HEAD") conn->flags |= CONN_HEAD;
        auto resp = http_header_parse_response(c.response);
        ASSERT_TRUE(resp);
        conn->response = std::move(resp);
        conn->keepalive_client = 1;
        keepalive_check_server(conn.get(), *conn->response);
        EXPECT_EQ(conn->keepalive_server, c.want_server);
        EXPECT_EQ(conn->keepalive_client, c.want_client);
        conn->response.reset();
    }
}

TEST(EncodedContent, TheProxysOwnRequestMeansTheClientTakesNone) {
    auto conn = with_request("GET http://h/ HTTP/1.1\r\nAccept-Encoding: br, GZIP;q=1\r\n\r\n");
    EXPECT_EQ(accepts_encoded_content(conn.get()), 1);
    conn->flags |= CONN_ENCODING_REQUESTED;
    EXPECT_EQ(accepts_encoded_content(conn.get()), 0);
    auto plain = with_request("GET http://h/ HTTP/1.1\r\nAccept-Encoding: identity\r\n\r\n");
    EXPECT_EQ(accepts_encoded_content(plain.get()), 0);
}

int handler_one(CONNECTION_T *) { return 11; }
int handler_two(CONNECTION_T *) { return 22; }

// The pool key of a routed request holds the route and its credentials: a parent connection
// that NTLM authenticated for one rule's user must never be found for another's.
TEST(PoolKey, HoldsTheRouteAndItsCredentials) {
    struct Route {
        const char *what;
        int type;
        const char *user, *password, *domain;
        const char *host;  // destination in the key
        int port;
    };
    const Route routes[] = {
        {"direct", FORWARD_DIRECT, "", "", "", "origin.test", 80},
        {"parent without credentials", FORWARD_HTTP, "", "", "", "parent.test", 3128},
        {"parent as alice", FORWARD_HTTP, "alice", "pw", "", "parent.test", 3128},
        {"parent as bob", FORWARD_HTTP, "bob", "pw", "", "parent.test", 3128},
        {"parent as alice, other password", FORWARD_HTTP, "alice", "other", "", "parent.test", 3128},
        {"parent as alice in a domain", FORWARD_HTTP, "alice", "pw", "LAB", "parent.test", 3128},
        {"SOCKS5 as alice", FORWARD_SOCKS5, "alice", "pw", "", "origin.test", 80},
    };
    std::vector<ServerPoolKey> keys;
    for (const auto &r : routes) {
        SCOPED_TRACE(r.what);
        auto conn = with_request("GET http://origin.test/ HTTP/1.1\r\n\r\n");
        conn->forward_type = r.type;
        if (r.type != FORWARD_DIRECT) {
            conn->peer_host = "parent.test";
            conn->peer_port = 3128;
        }
        conn->peer_user = r.user;
        conn->peer_password = r.password;
        conn->peer_domain = r.domain;
        ServerPoolKey k = protocol_pool_key(conn.get());
        EXPECT_EQ(k.host, r.host);
        EXPECT_EQ(k.port, r.port);
        EXPECT_EQ(k.forward_type, r.type);
        EXPECT_EQ(k.route_host, r.type == FORWARD_DIRECT ? "" : "parent.test");
        EXPECT_EQ(k.route_user, r.type == FORWARD_DIRECT ? "" : r.user);
        EXPECT_EQ(k.route_password, r.type == FORWARD_DIRECT ? "" : r.password);
        EXPECT_EQ(k.route_domain, r.type == FORWARD_DIRECT ? "" : r.domain);
        keys.push_back(std::move(k));
    }
    // Every route is its own key.
    for (size_t i = 0; i < keys.size(); i++)
        for (size_t j = i + 1; j < keys.size(); j++) {
            const ServerPoolKey &a = keys[i], &b = keys[j];
            SCOPED_TRACE(std::string(routes[i].what) + " / " + routes[j].what);
            EXPECT_FALSE(a.host == b.host && a.port == b.port && a.forward_type == b.forward_type &&
                         a.route_user == b.route_user && a.route_password == b.route_password &&
                         a.route_domain == b.route_domain);
        }
}

TEST(ProtocolRegistry, AddRemoveExecute) {
    Protocols p;
    EXPECT_EQ(p.Execute("gopher", nullptr), -1);
    EXPECT_EQ(p.Add(handler_one, "gopher"), 1);
    EXPECT_EQ(p.Add(handler_one, "wais"), 0);  // one scheme per handler
    EXPECT_EQ(p.Add(handler_two, "gopher"), 1);
    EXPECT_EQ(p.Execute("gopher", nullptr), 11);  // the first entry wins
    EXPECT_EQ(p.Execute("Gopher", nullptr), -1);  // schemes compare exactly
    EXPECT_EQ(p.Remove(handler_one), 1);
    EXPECT_EQ(p.Remove(handler_one), 0);
    EXPECT_EQ(p.Execute("gopher", nullptr), 22);
}

}  // namespace

namespace {

// A challenge message of `len` bytes whose domain string header points at `domain_off`/`domain_len`.
std::string ntlm_challenge_text(size_t len, uint32_t domain_off, uint16_t domain_len) {
    std::string msg(len, '\0');
    if (len >= offsetof(tSmbNtlmAuthChallenge, buffer)) {
        memcpy(msg.data(), "NTLMSSP", 8);
        msg[8] = 2;
        const size_t h = offsetof(tSmbNtlmAuthChallenge, uDomain);
        msg[h] = char(domain_len & 0xff);
        msg[h + 1] = char(domain_len >> 8);
        msg[h + 2] = char(domain_len & 0xff);
        msg[h + 3] = char(domain_len >> 8);
        for (int i = 0; i < 4; i++) msg[h + 4 + i] = char((domain_off >> (8 * i)) & 0xff);
    }
    return to64frombits(msg);
}

}  // namespace

TEST(NtlmChallenge, DecodedLengthMustFitTheChallengeStructure) {
    const size_t fixed = offsetof(tSmbNtlmAuthChallenge, buffer);
    const size_t room = fixed + NTLM_MSG_BUFSIZE;
    struct Case {
        const char *what;
        std::string text;
        int want;
    };
    const Case cases[] = {
        {"empty", "", -1},
        {"not base64", "!!!!", -1},
        {"too short", ntlm_challenge_text(fixed - 1, 0, 0), -1},
        {"fixed part only", ntlm_challenge_text(fixed, uint32_t(fixed), 0), int(fixed)},
        {"the structure's room", ntlm_challenge_text(room, uint32_t(fixed), 8), int(room)},
        {"one byte more", ntlm_challenge_text(room + 1, uint32_t(fixed), 8), -1},
        {"domain beyond the message", ntlm_challenge_text(fixed + 4, uint32_t(fixed), 8), int(fixed + 4)},
        {"domain offset far out", ntlm_challenge_text(fixed + 8, 0xFFFFFFF0u, 8), int(fixed + 8)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned char> out;
        EXPECT_EQ(ntlm_challenge_decode(c.text, out), c.want);
        if (c.want > 0) {
            EXPECT_EQ(out.size(), size_t(c.want));
            // A domain header left in the message points inside it; otherwise it is zeroed.
            tSmbStrHeader h;
            memcpy(&h, out.data() + offsetof(tSmbNtlmAuthChallenge, uDomain), sizeof h);
            EXPECT_LE(size_t(h.offset) + h.len, out.size());
        }
    }
}

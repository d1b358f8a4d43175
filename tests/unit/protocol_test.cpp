/*
 * Unit tests for the proxy's protocol helpers: client and server keep-alive decisions, acceptance
 * of encoded content, the server pool key of routed requests, a scheme-to-handler registry, and
 * NTLM challenge decoding and message building. The keep-alive and pool-key tests build a
 * connection through with_request, set the fields under test by hand, call one function and check
 * what it wrote. The NTLM tests lay out raw messages at byte offsets taken from the tSmbNtlmAuth*
 * structures, convert them to and from base64, and read string headers back the way the parent
 * would.
 */
#include "protocol.h"

#include <algorithm>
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

// Parses block as a request and puts it on a fresh connection; a failed parse is recorded as a
// test failure with the block printed, but the connection is still returned with a null request,
// so callers must not assume request is set.
std::unique_ptr<CONNECTION_T> with_request(std::string_view block) {
    // The unique_ptr takes ownership of the connection that connection_new returns.
    std::unique_ptr<CONNECTION_T> conn(connection_new());
    conn->request = http_header_parse_request(block);
    EXPECT_TRUE(conn->request) << block;
    return conn;
}

// One row of the client keep-alive table: the request text and the value keepalive_client must
// hold afterwards.
struct ClientCase {
    std::string_view request;
    int want;
};
// HTTP/1.1 keeps alive by default and 1.0 does not unless Connection or Proxy-Connection asks for
// it; a close in either header wins even when the other says keep-alive, and CONNECT always gets
// 0.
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
        // 7 is a value no row expects, so every row proves keepalive_check_client wrote the field
        // instead of leaving it.
        conn->keepalive_client = 7;
        keepalive_check_client(conn.get());
        EXPECT_EQ(conn->keepalive_client, c.want);
    }
}

// One row of the server table: the request method, the response text, and the expected
// keepalive_server and keepalive_client.
struct ServerCase {
    std::string_view method;
    std::string_view response;
    int want_server;
    int want_client;  // the client's keep-alive starts at 1
};
// The server side stays alive only when the body's end is known: a length, chunked, a bodiless
// status (204, 304) or a HEAD request; a body that runs to the close, or an unknown transfer
// coding, also clears the client's keep-alive, while length plus chunked clears only the server's.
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
        // The HEAD row sets CONN_HEAD as well as putting HEAD in the request line, so it counts as
        // a bodiless response.
        if (c.method == "HEAD") conn->flags |= CONN_HEAD;
        auto resp = http_header_parse_response(c.response);
        ASSERT_TRUE(resp);
        conn->response = std::move(resp);
        // Starting the client at 1 makes a 0 in want_client show that the server check cleared it.
        conn->keepalive_client = 1;
        keepalive_check_server(conn.get(), *conn->response);
        EXPECT_EQ(conn->keepalive_server, c.want_server);
        EXPECT_EQ(conn->keepalive_client, c.want_client);
        // Drops the response before the connection is destroyed at the end of the iteration.
        conn->response.reset();
    }
}

// A mixed-case list such as "br, GZIP;q=1" still counts as accepting encoded content;
// CONN_ENCODING_REQUESTED turns the answer to 0 for the same request, and a list of only identity
// gives 0.
TEST(EncodedContent, TheProxysOwnRequestMeansTheClientTakesNone) {
    auto conn = with_request("GET http://h/ HTTP/1.1\r\nAccept-Encoding: br, GZIP;q=1\r\n\r\n");
    EXPECT_EQ(accepts_encoded_content(conn.get()), 1);
    conn->flags |= CONN_ENCODING_REQUESTED;
    EXPECT_EQ(accepts_encoded_content(conn.get()), 0);
    auto plain = with_request("GET http://h/ HTTP/1.1\r\nAccept-Encoding: identity\r\n\r\n");
    EXPECT_EQ(accepts_encoded_content(plain.get()), 0);
}

// The two handlers return distinct values so Execute's result shows which of them ran.
int handler_one(CONNECTION_T *) { return 11; }
int handler_two(CONNECTION_T *) { return 22; }

// The pool key of a routed request holds the route and its credentials: a parent connection
// that NTLM authenticated for one rule's user must never be found for another's.
TEST(PoolKey, HoldsTheRouteAndItsCredentials) {
    // host and port are the key's expected destination: the origin for direct and SOCKS5 routes,
    // the parent for an HTTP parent.
    struct Route {
        const char *what;
        int type;
        const char *user, *password, *domain;
        const char *host;  // destination in the key
        int port;
    };
    // The parent rows differ in one credential at a time, so the pairwise check below proves user,
    // password and domain each belong to the key.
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
        // Only routed connections get a parent; the direct row keeps its peer credentials set, yet
        // its route fields must come out empty.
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
        // For a direct route every route_* field is empty whatever credentials the connection
        // carries.
        EXPECT_EQ(k.route_host, r.type == FORWARD_DIRECT ? "" : "parent.test");
        EXPECT_EQ(k.route_user, r.type == FORWARD_DIRECT ? "" : r.user);
        EXPECT_EQ(k.route_password, r.type == FORWARD_DIRECT ? "" : r.password);
        EXPECT_EQ(k.route_domain, r.type == FORWARD_DIRECT ? "" : r.domain);
        keys.push_back(std::move(k));
    }
    // Every route is its own key.
    for (size_t i = 0; i < keys.size(); i++)
        for (size_t j = i + 1; j < keys.size(); j++) {
            // Two keys count as equal when destination, type and all three credentials match;
            // route_host is left out of this comparison.
            const ServerPoolKey &a = keys[i], &b = keys[j];
            SCOPED_TRACE(std::string(routes[i].what) + " / " + routes[j].what);
            EXPECT_FALSE(a.host == b.host && a.port == b.port && a.forward_type == b.forward_type &&
                         a.route_user == b.route_user && a.route_password == b.route_password &&
                         a.route_domain == b.route_domain);
        }
}

// A parent may authenticate the connection with the client's own Proxy-Authorization, which goes
// along only to an HTTP parent: the key keeps it exactly there.
TEST(PoolKey, HoldsTheClientsOwnParentCredentialsOnlyTowardsAnHttpParent) {
    for (const int type : {FORWARD_DIRECT, FORWARD_HTTP, FORWARD_SOCKS5, FORWARD_TUNNEL}) {
        // The trace prints the forward type as its integer value.
        SCOPED_TRACE(type);
        auto conn = with_request("GET http://origin.test/ HTTP/1.1\r\nProxy-Authorization: Negotiate a\r\n\r\n");
        conn->forward_type = type;
        if (type != FORWARD_DIRECT) {
            conn->peer_host = "parent.test";
            conn->peer_port = 3128;
        }
        // Only FORWARD_HTTP copies the client's Proxy-Authorization value into
        // route_authorization; direct, SOCKS5 and tunnel routes leave it empty.
        EXPECT_EQ(protocol_pool_key(conn.get()).route_authorization, type == FORWARD_HTTP ? "Negotiate a" : "");
    }
}

// Execute returns -1 for an unknown scheme; Add returns 0 for a handler already registered under
// any scheme but accepts a second handler for a taken scheme; Execute runs the earliest entry and
// compares schemes case-sensitively; Remove returns 1, then 0, after which the next entry takes
// over.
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
    // A message shorter than the fixed part stays all zero bytes, with no signature at all; longer
    // ones get the 8-byte signature including its NUL, message type 2 and the domain header.
    std::string msg(len, '\0');
    if (len >= offsetof(tSmbNtlmAuthChallenge, buffer)) {
        memcpy(msg.data(), "NTLMSSP", 8);
        msg[8] = 2;
        // The header holds a 16-bit length and a 16-bit maximum length, both little-endian, then a
        // 32-bit little-endian offset; a domain_len of 8 writes 8, 0, 8, 0.
        const size_t h = offsetof(tSmbNtlmAuthChallenge, uDomain);
        msg[h] = char(domain_len & 0xff);
        msg[h + 1] = char(domain_len >> 8);
        msg[h + 2] = char(domain_len & 0xff);
        msg[h + 3] = char(domain_len >> 8);
        for (int i = 0; i < 4; i++) msg[h + 4 + i] = char((domain_off >> (8 * i)) & 0xff);
    }
    // The decoder takes base64 text, so the raw bytes are encoded here.
    return to64frombits(msg);
}

}  // namespace

// ntlm_challenge_decode returns the decoded length or -1; lengths from the fixed part up to fixed
// + NTLM_MSG_BUFSIZE are accepted, and a domain header pointing outside the message does not
// refuse it.
TEST(NtlmChallenge, DecodedLengthMustFitTheChallengeStructure) {
    const size_t fixed = offsetof(tSmbNtlmAuthChallenge, buffer);
    // room is the largest message the structure can hold; the "one byte more" row must be refused.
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
        // Only accepted rows have output whose domain header can be inspected.
        if (c.want > 0) {
            EXPECT_EQ(out.size(), size_t(c.want));
            // A domain header left in the message points inside it; otherwise it is zeroed.
            tSmbStrHeader h;
            // memcpy reads the header without assuming the vector's bytes are aligned for
            // tSmbStrHeader.
            memcpy(&h, out.data() + offsetof(tSmbNtlmAuthChallenge, uDomain), sizeof h);
            // The sum is taken in size_t, so the offset 0xFFFFFFF0 plus length 8 cannot wrap
            // around in 32 bits and pass.
            EXPECT_LE(size_t(h.offset) + h.len, out.size());
        }
    }
}

namespace {

// The bytes of a base64 NTLM message.
std::string ntlm_decoded(const std::string &text) {
    // Every 4 base64 characters decode to at most 3 bytes, plus 4 spare; 8 characters give a
    // buffer of 10.
    std::string out(text.size() / 4 * 3 + 4, '\0');
    const int64_t n = from64tobits(out.data(), out.size(), text);
    EXPECT_GE(n, 0) << text;
    // A negative count is already flagged above; the result then shrinks to empty instead of
    // resizing to a huge size.
    out.resize(size_t(std::max<int64_t>(n, 0)));
    return out;
}

// The string a message's field header at `header_at` points to, as the parent reads it.
std::string ntlm_field(const std::string &msg, size_t header_at) {
    // The marker strings make a bad header fail the comparison instead of reading past the
    // message.
    if (header_at + sizeof(tSmbStrHeader) > msg.size()) return "<no header>";
    const auto *p = reinterpret_cast<const unsigned char *>(msg.data() + header_at);
    // Length comes from bytes 0–1 little-endian; the maximum length in bytes 2–3 is ignored.
    const size_t len = size_t(p[0] | p[1] << 8);
    // p[7] is widened to uint32_t before the 24-bit shift so a high byte at or above 0x80 is not
    // shifted into an int's sign bit.
    const size_t off = size_t(p[4] | p[5] << 8 | p[6] << 16 | uint32_t(p[7]) << 24);
    // Written as len > size - off so off + len cannot overflow.
    if (off > msg.size() || len > msg.size() - off) return "<outside the message>";
    return msg.substr(off, len);
}

// Appends a zero after each byte, giving UTF-16LE only for ASCII text; "ab" becomes four bytes.
std::string utf16(std::string_view s) {
    std::string out;
    for (const char c : s) {
        out += c;
        out += '\0';
    }
    return out;
}

// A decoded challenge whose domain, in UTF-16, is `domain`.
std::vector<unsigned char> ntlm_challenge(std::string_view domain) {
    // Unlike ntlm_challenge_text this returns the decoded bytes, with the UTF-16 domain placed
    // right after the fixed part.
    const size_t fixed = offsetof(tSmbNtlmAuthChallenge, buffer);
    const std::string text = utf16(domain);
    std::vector<unsigned char> msg(fixed + text.size(), 0);
    memcpy(msg.data(), "NTLMSSP", 8);
    msg[8] = 2;
    const size_t h = offsetof(tSmbNtlmAuthChallenge, uDomain);
    msg[h] = msg[h + 2] = (unsigned char)(text.size() & 0xff);
    msg[h + 1] = msg[h + 3] = (unsigned char)(text.size() >> 8);
    // Only the low offset byte is written; the other three stay zero from the vector's
    // initialisation.
    msg[h + 4] = (unsigned char)fixed;
    memcpy(msg.data() + fixed, text.data(), text.size());
    return msg;
}

// negotiated is the expected result of both ntlm_credentials_fit and ntlm_negotiate_text; answered
// is that of ntlm_answer_text against a challenge carrying parent_domain.
struct NtlmCase {
    const char *what;
    std::string user, domain, password, parent_domain;
    bool negotiated;  // the negotiation is made
    bool answered;    // the answer is made (the negotiation's domain has no part in it)
};

}  // namespace

// libntlm cuts whatever does not fit its message buffer; every field either goes whole or no
// message is made at all.
TEST(NtlmMessages, CredentialsGoWholeOrNoMessageIsMade) {
    // A domain of NTLM_MSG_BUFSIZE - 1 characters still fits the negotiation; one more refuses it,
    // yet that row is still answered because the answer takes no user-side domain.
    const std::string room_domain(NTLM_MSG_BUFSIZE - 1, 'd');
    const NtlmCase cases[] = {
        {"short", "alice", "CORP", "pw", "PARENT", true, true},
        {"user of 160", std::string(160, 'u'), "", "pw", "", true, true},
        {"user of 161", std::string(161, 'u'), "", "pw", "", false, false},
        {"user of 244", std::string(244, 'u'), "", "pw", "", false, false},
        {"user of 245", std::string(245, 'u'), "", "pw", "", false, false},
        {"user of 256", std::string(256, 'u'), "", "pw", "", false, false},
        {"user of 600", std::string(600, 'u'), "", "pw", "", false, false},
        {"user of 160, parent's domain of 160", std::string(160, 'u'), "", "pw", std::string(160, 'P'), true, true},
        {"parent's domain of 161", "alice", "", "pw", std::string(161, 'P'), true, false},
        {"parent's domain of 400", "alice", "", "pw", std::string(400, 'P'), true, false},
        {"domain filling the negotiation", "a", room_domain, "pw", "", true, true},
        {"domain one past the negotiation", "a", room_domain + "d", "pw", "", false, true},
        {"user@domain of 160 each", std::string(160, 'u') + "@" + std::string(160, 'd'), "", "pw", "P", true, true},
        {"user@domain, domain of 161", "bob@" + std::string(161, 'd'), "", "pw", "", false, false},
        {"password of 128", "alice", "", std::string(128, 'p'), "", true, true},
        {"password of 129", "alice", "", std::string(129, 'p'), "", false, false},
        {"NUL in the user", std::string("al\0ice", 6), "", "pw", "", false, false},
        {"NUL in the password", "alice", "", std::string("p\0w", 3), "", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const bool fits = ntlm_credentials_fit(c.user, c.domain, c.password);
        EXPECT_EQ(fits, c.negotiated);
        // The "untouched" marker shows that a refused message leaves the output string as it was.
        std::string text = "untouched";
        // The short-circuit calls ntlm_negotiate_text only when the credentials fit.
        EXPECT_EQ(fits && ntlm_negotiate_text(c.user, c.domain, text), c.negotiated);
        if (c.negotiated) {
            const std::string msg = ntlm_decoded(text);
            // With no separate domain, a user of the form name@domain is split at the first '@':
            // the part before is the user, the part after the domain.
            const size_t at = c.user.find('@');
            EXPECT_EQ(ntlm_field(msg, offsetof(tSmbNtlmAuthRequest, user)), c.user.substr(0, at));
            EXPECT_EQ(ntlm_field(msg, offsetof(tSmbNtlmAuthRequest, domain)),
                      c.domain.empty() && at != c.user.npos ? c.user.substr(at + 1) : c.domain);
        } else {
            EXPECT_EQ(text, "untouched");
        }

        text = "untouched";
        EXPECT_EQ(ntlm_answer_text(ntlm_challenge(c.parent_domain), c.user, c.password, text), c.answered);
        if (!c.answered) {
            EXPECT_EQ(text, "untouched");
            continue;
        }
        const std::string msg = ntlm_decoded(text);
        const size_t at = c.user.find('@');
        // Answer fields are UTF-16; the workstation field carries the same name as the user, and
        // the domain comes from the user's '@' part, else from the challenge.
        EXPECT_EQ(ntlm_field(msg, offsetof(tSmbNtlmAuthResponse, uUser)), utf16(c.user.substr(0, at)));
        EXPECT_EQ(ntlm_field(msg, offsetof(tSmbNtlmAuthResponse, uWks)), utf16(c.user.substr(0, at)));
        EXPECT_EQ(ntlm_field(msg, offsetof(tSmbNtlmAuthResponse, uDomain)),
                  utf16(at != c.user.npos ? c.user.substr(at + 1) : c.parent_domain));
        // The LM and NT responses are 24 bytes each.
        EXPECT_EQ(ntlm_field(msg, offsetof(tSmbNtlmAuthResponse, lmResponse)).size(), 24u);
        EXPECT_EQ(ntlm_field(msg, offsetof(tSmbNtlmAuthResponse, ntResponse)).size(), 24u);
    }
}

// The NT response must depend on every password character the limit lets through.
TEST(NtlmMessages, PasswordAtTheLimitCountsToItsLastCharacter) {
    // Two passwords of NTLM_PASSWORD_MAX characters differ only in their last one; different NT
    // responses prove nothing is cut before the limit.
    std::string a(NTLM_PASSWORD_MAX, 'p'), b = a;
    b.back() = 'q';
    std::string ta, tb;
    ASSERT_TRUE(ntlm_answer_text(ntlm_challenge(""), "alice", a, ta));
    ASSERT_TRUE(ntlm_answer_text(ntlm_challenge(""), "alice", b, tb));
    EXPECT_NE(ntlm_field(ntlm_decoded(ta), offsetof(tSmbNtlmAuthResponse, ntResponse)),
              ntlm_field(ntlm_decoded(tb), offsetof(tSmbNtlmAuthResponse, ntResponse)));
}

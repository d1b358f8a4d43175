#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "serverpool.h"

class Filebuf;
struct CONNECTION_T;
struct HEADER;

// Bodies of unknown length are buffered up to the general rule's maxdbuffer, or this much when it
// is 0; forced buffering of request bodies stops here too. Beyond it a body is streamed, so no
// message can exhaust memory.
constexpr uint64_t BUFFER_CEILING = 64ull * 1024 * 1024;

// Runs the access point (PROC_FIRST) and, unless a processor left a response, the request-body
// point (PROC_REQMOD). Returns 0 when a processor answered the client (the answer is sent here and
// the response record freed; with the request body not read whole it says the connection closes),
// 1 to go on; then a buffered body goes out with its own length.
// Without an access section the connection gets every right, as that section's default rule gives.
[[nodiscard]] int process_request(CONNECTION_T *conn, Filebuf *body);
// Response checks (PROC_RESPCHECK) and changes (PROC_RESPMOD) of a buffered body. 0 when a check
// refused the body (the refusing module answered the client), 1 to send it.
[[nodiscard]] int process_response(CONNECTION_T *conn, Filebuf *body);
// 1 when the response body must be buffered whole (for decoding, de-chunking, processors or output
// compression), 0 to stream it. May clear CONN_PROCESSING. Reads conn->response and conn->request.
[[nodiscard]] int buffer_check(CONNECTION_T *conn);
// Starts the buffering wait of the general rule; returns the deadline (0: none).
time_t buffertimeout_set(CONNECTION_T *conn);
// While a body is buffered into a new cache object and the deadline has passed, answers the client
// with the download-status page and lets the transfer go on into the cache alone.
void buffertimeout_check(CONNECTION_T *conn);
// Counts `len` bytes read from the server against the request's download allowance. Returns 0,
// or -1 (with CONN_TRANSFER_FAILED set) when they pass it, so the relay stops.
[[nodiscard]] int transfer_account(CONNECTION_T *conn, int len);
// Sets keepalive_client from the request's version and Connection/Proxy-Connection lines.
void keepalive_check_client(CONNECTION_T *conn);
// Sets keepalive_server from `resp`, the server's answer to the request on conn; one whose body
// runs to the close also clears keepalive_client. Answers without a body (to HEAD; 1xx, 204, 304)
// keep both sides.
void keepalive_check_server(CONNECTION_T *conn, const HEADER &resp);
// True when the response to the current request carries no body whatever its header says.
[[nodiscard]] bool response_has_no_body(const CONNECTION_T *conn);
// 1 within the download allowance; 0 after sending "downloadlimit" (status 200).
[[nodiscard]] int transfer_limit_check(CONNECTION_T *conn);
// 1 when the client accepts gzip or deflate and the proxy did not itself ask the server for a coding.
[[nodiscard]] int accepts_encoded_content(CONNECTION_T *conn);

// Gets a server connection for the request: a pooled one (not for CONNECT nor a request with a
// body) or a new one by the route in forward_type, with TLS when CONN_SERVER_TLS is set. Returns
// the descriptor (0 or more) with conn->server set, or -1 (failure), -2 (connect failed), -3 (name
// not resolved) with conn->server null. Blocks for at most the connect time-out.
[[nodiscard]] int protocol_start(CONNECTION_T *conn);
// Drops the server socket, flushes the client's queue, then protocol_start.
[[nodiscard]] int protocol_reconnect(CONNECTION_T *conn);
// Reads the server's next response header into `block` within timeout seconds. A reused
// connection closed or reset before any byte of the answer is replaced and the request sent again,
// once, as long as nothing of its body was streamed; never after a time-out. Returns 1,
// HEADER_REFUSED for a header too large or malformed (nothing answered yet), or 0 after answering
// the client (or when nothing can be answered). A
// response that does not begin with "HTTP/" is an HTTP/0.9 answer: `block` then holds no header
// and every byte stays in the server socket as the start of the body.
[[nodiscard]] int header_get_reconnect(CONNECTION_T *conn, int timeout, std::string &block);
// The server-pool key of the current request's server connection: scheme, destination (the
// parent for FORWARD_HTTP), TLS, route and URL credentials.
[[nodiscard]] ServerPoolKey protocol_pool_key(const CONNECTION_T *conn);
// Writes `req` to the server: as to a parent for FORWARD_HTTP, else as to an origin. Its
// Accept-Encoding is held back for the send unless a coding is asked of the server, and is as it
// was afterwards.
void request_header_send(CONNECTION_T *conn, HEADER &req);

// Answers a parent proxy's 407 in `resp` (null: 0) to `req`, the request header sent to the parent
// on conn->server, and sends `req` again: NTLM when the challenge is exactly "NTLM", Basic when it
// begins with "Basic" (letter case ignored), with the route's peer credentials. Returns 1 when the
// exchange was sent (the caller sends the body and reads the next answer), 0 when it cannot be
// answered. Once NTLM or Basic is tried, the 407's body has been read and its record holds none. Waits on the parent
// within the General timeout; the NTLM challenge within 1 s.
[[nodiscard]] int proxy_authenticate(CONNECTION_T *conn, HEADER &req, std::unique_ptr<HEADER> &resp);
[[nodiscard]] int send_basic_response(CONNECTION_T *conn, HEADER &req, HEADER *resp);
// The NTLM handshake: negotiation and answer carry method GET and no body; the request's method,
// length and flags are restored before the final send. The parent's challenge replaces `resp` and
// stays there when the exchange stops after it. libntlm runs only under ntlm_lock.
[[nodiscard]] int send_ntlm_response(CONNECTION_T *conn, HEADER &req, std::unique_ptr<HEADER> &resp);
// Decodes the base64 text of a parent's NTLM challenge into `out`. Returns the byte count, or -1
// for bad base64, or a message shorter than the challenge's fixed part or longer than libntlm's
// challenge structure holds. A domain string header pointing outside the message is zeroed.
[[nodiscard]] int ntlm_challenge_decode(std::string_view text, std::vector<unsigned char> &out);
// Password characters libntlm hashes into the NT response; the rest would be ignored.
constexpr size_t NTLM_PASSWORD_MAX = 128;
// Whether parent credentials go whole into the NTLM negotiation and answer, as far as they can be
// known before the parent's challenge: no NUL, the password within NTLM_PASSWORD_MAX, name and
// domain within the negotiation's room, and the name and the domain after its "@" within the
// 160 characters libntlm converts for the answer.
[[nodiscard]] bool ntlm_credentials_fit(std::string_view user, std::string_view domain, std::string_view password);
// The negotiation message for the credentials, in base64. Returns false, with `text` untouched,
// when they do not fit (ntlm_credentials_fit without a password). Takes ntlm_lock.
[[nodiscard]] bool ntlm_negotiate_text(const std::string &user, const std::string &domain, std::string &text);
// The answer to a challenge from ntlm_challenge_decode, in base64. Returns false, with `text`
// untouched, when the credentials do not fit, the parent's domain is past what libntlm converts,
// or any field of the answer is not byte for byte what went in. Takes ntlm_lock.
[[nodiscard]] bool ntlm_answer_text(const std::vector<unsigned char> &challenge, const std::string &user,
                                    const std::string &password, std::string &text);

// The connect-back test of an HTTP parent: listens on the server connection's local address,
// asks the parent through conn->server for a page there (the request record is rewritten to it)
// and waits up to the General timeout for the parent to connect. Returns the request the parent
// made (the caller owns it), null when none came or it does not parse; conn->response is left
// empty. Leaves keepalive_server 0 in every case: the parent's own answer to the test request is
// never read.
[[nodiscard]] std::unique_ptr<HEADER> proxy_test(CONNECTION_T *conn);

using protocol_fn = int (*)(CONNECTION_T *);

// Handlers by scheme. Filled at start-up only; read without a lock afterwards.
class Protocols {
public:
    // 0 when the handler is registered already (for any scheme), else appended and 1.
    int Add(protocol_fn handler, std::string_view scheme);
    // 1 when the handler's first entry was removed, else 0.
    int Remove(protocol_fn handler);
    // The result of the first handler whose scheme equals `scheme` exactly, else -1.
    [[nodiscard]] int Execute(std::string_view scheme, CONNECTION_T *conn) const;

private:
    struct ENTRY {
        std::string scheme;
        protocol_fn handler;
    };
    std::vector<ENTRY> entries;
};

extern Protocols protocols;

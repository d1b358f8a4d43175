#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "misc.h"
#include "section.h"

struct CONNECTION_T;
struct sockaddr_in;

// Bits of Forward::protocol_mask: the request kinds a rule serves.
constexpr int FORWARD_MASK_HTTP = 1;
constexpr int FORWARD_MASK_FTP = 2;
constexpr int FORWARD_MASK_CONNECT = 4;

constexpr int FORWARD_PORT_DEFAULT = 3128;         // a rule's port -1 for parents and SOCKS servers
constexpr int FORWARD_TUNNEL_PORT_DEFAULT = 443;   // a rule's port -1 for CONNECT tunnels

// ICP messages (RFC 2186), for the peer queries of forward_do and for the ICP server.
constexpr int ICP_OP_INVALID = 0;
constexpr int ICP_OP_QUERY = 1;
constexpr int ICP_OP_HIT = 2;
constexpr int ICP_OP_MISS = 3;
constexpr int ICP_OP_ERR = 4;
constexpr int ICP_OP_SECHO = 10;
constexpr int ICP_OP_DECHO = 11;
constexpr int ICP_OP_MISS_NOFETCH = 21;
constexpr int ICP_OP_DENIED = 22;
constexpr int ICP_OP_HIT_OBJ = 23;

constexpr int ICP_VERSION = 3;                    // version of the queries we send
constexpr size_t ICP_PACKET_MAX = 65546;          // bytes of a message buffer, header included
constexpr size_t ICP_HEADER_SIZE = 20;            // fixed header of every message
constexpr size_t ICP_PAYLOAD_MAX = ICP_PACKET_MAX - ICP_HEADER_SIZE;

// One ICP message. The header fields are held in host byte order (send and receive convert);
// the payload holds the bytes after the header exactly as on the wire: for a QUERY the
// requester's IPv4 address (4 bytes, network order) then the NUL-terminated URL, for a reply the
// NUL-terminated URL. Only the first length - ICP_HEADER_SIZE payload bytes mean anything.
// The payload is left uninitialised: make one with std::make_unique_for_overwrite<icp_packet>()
// (or as a plain local) rather than value-initialising 64 KiB per message.
struct icp_packet {
    uint8_t opcode;
    uint8_t version;
    uint16_t length;           // message bytes, header included
    uint32_t request_number;
    uint32_t options;
    uint32_t option_data;
    uint32_t sender_address;   // IPv4 address, host order (127.0.0.1 is 0x7f000001)
    char payload[ICP_PAYLOAD_MAX];
};

// The log name of an opcode ("ICP_OP_HIT"); "ICP_OP_UNKNOWN" for any value not listed above.
[[nodiscard]] const char *icp_opcode_name(int opcode);

// Sends `packet` to `to` as one datagram of packet->length bytes (its length field). Does not
// block (a full socket buffer fails the send). Returns the bytes sent, or -1 with errno set, also
// (EINVAL) for a length below ICP_HEADER_SIZE or beyond the buffer. Logs nothing.
[[nodiscard]] int icp_packet_send(int socket, const sockaddr_in *to, const icp_packet *packet);

// Receives exactly one datagram without waiting and fills `packet` and `from` (the sender; may be
// null). One receive is one message: bytes of two datagrams are never joined. Returns the
// message size (= its length field) or -1 when nothing could be read (errno set) or the datagram
// is dropped: shorter than ICP_HEADER_SIZE or with a length field below it ("error: ICP packet
// too short" at LOG_ICP), a length field that differs from the datagram's size, or a datagram
// larger than ICP_PACKET_MAX (both logged at LOG_ICP). On -1 `packet` holds nothing meaningful.
[[nodiscard]] int icp_packet_receive(int socket, sockaddr_in *from, icp_packet *packet);

// Forward::icp_type: how a peer is asked by ICP.
constexpr int ICP_TYPE_NONE = 0;
constexpr int ICP_TYPE_PARENT = 1;
constexpr int ICP_TYPE_SIBLING = 2;

constexpr time_t ICP_PEER_DOWN_SECS = 30;  // a peer that did not answer is not asked for this long

// Candidate scores from ICP replies; without CARP a candidate without ICP scores 1.
constexpr unsigned PRIORITY_NO_ICP = 1;
constexpr unsigned PRIORITY_PARENT_MISS = 10;
constexpr unsigned PRIORITY_PARENT_HIT = 100;
constexpr unsigned PRIORITY_SIBLING_HIT = 1000;

// What the ICP server made of one received message.
enum class IcpQueryOutcome {
    REPLY_OPCODE,      // INVALID or a reply (HIT, MISS, ERR, MISS_NOFETCH, DENIED, HIT_OBJ): never answered
    UNHANDLED_OPCODE,  // any other opcode that is not a QUERY
    NO_PAYLOAD,        // a QUERY of 24 bytes or less, or without a NUL after its URL
    INVALID_URL,       // a QUERY whose URL does not parse
    HIT,
    MISS,
};

// Answers whether an object of the normalised URL is cached (1) or not (0).
using icp_exists_fn = std::function<int(std::string_view url)>;

// Builds the ICP server's reply to `query` (a message icp_packet_receive accepted) into `reply`,
// echoing version, request number, options, option data and sender address. INVALID and the reply
// opcodes give REPLY_OPCODE with `reply` untouched: nothing is to be sent, since answering an
// answer lets two servers (or one datagram forged with the server's own address) bounce
// messages forever. Any other message but a well-formed QUERY gets ICP_OP_INVALID with the bare
// header; a QUERY whose URL parses gets
// ICP_OP_HIT or ICP_OP_MISS by `exists` of its normalised form, with the URL as it arrived
// (NUL-terminated) as payload. `url` receives the normalised URL for HIT and MISS. Pure apart
// from `exists`; logs nothing.
[[nodiscard]] IcpQueryOutcome icp_reply_build(const icp_packet &query, const icp_exists_fn &exists,
                                              icp_packet &reply, std::string &url);

// The ICP server thread (started through thread_create_internal; the argument is unused). Ends at
// once when the cache section's ICP port is 0, or after "ICP: failed to start ICP thread" when it
// cannot bind it; otherwise answers queries on that UDP port from the cache for the life of the
// process, logging each at LOG_ICP; INVALID and reply opcodes are logged and get no answer. Waits
// for datagrams without limit.
void *icp_thread(void *);

// One forward rule: a peer that requests may be sent through.
struct Forward {
    int enabled = 0;
    std::string peer_name;
    StringList profile_list;
    std::string proxy_host;  // empty: the rule ends the walk
    std::string user;
    std::string password;
    std::string domain;
    int port = -1;
    int icp_type = 0;
    int peer_icp_port = 0;
    int forward_type = 0;  // FORWARD_HTTP .. FORWARD_TUNNEL
    int protocol_mask = 0;
    mutable time_t status = 0;  // when its ICP peer last failed to answer; under the peer-status mutex
};

// The compiled rules: never changed once built but for each rule's status, so a request keeps
// using the list it took even while update() swaps in a new one.
using ForwardRules = std::shared_ptr<const std::vector<Forward>>;

constexpr uint8_t ICP_NO_REPLY = 255;  // proxy_candidate::reply.opcode while no reply came

// The header of the reply a candidate gave; the URL it echoes is not kept.
struct icp_reply {
    uint8_t opcode = ICP_NO_REPLY;
    uint8_t version = 0;
    uint16_t length = 0;
    uint32_t request_number = 0;
    uint32_t sender_address = 0;
};

// One candidate of a request; lives for one forward_do call.
struct proxy_candidate {
    unsigned request_number = 0;  // of the query sent to it
    unsigned priority = 0;
    icp_reply reply;
    const Forward *forward = nullptr;
};

// The "forward" section: whether requests go direct or through a parent proxy, a SOCKS server or
// a parent reached by CONNECT.
class ForwardSection : public Section {
public:
    ForwardSection();
    // Rebuilds the rules aside in item order and swaps them in; write lock held.
    void update() override;

    // Chooses the route of the request on `conn` and leaves it in forward_type, peer_host,
    // peer_port and the peer credentials. Returns 0. Takes the read lock only to take the rules;
    // an ICP exchange may block for up to the ICP time-out, with no section lock held.
    int forward_do(CONNECTION_T *conn);
    // Scores the candidates (by ICP or CARP) and picks one, or null for a direct route. Sets the
    // access log's peer code, and CONN_PEER_SELECTED when CARP chose a peer. May block as
    // peer_select_icp does; the caller holds no section lock.
    [[nodiscard]] const Forward *proxy_select(CONNECTION_T *conn, std::vector<proxy_candidate> &candidates);
    // Asks every ICP candidate whose peer is not marked down, in one exchange on its own UDP
    // socket, and scores them by their replies (a sibling HIT 1000, a parent HIT 100, a parent
    // MISS 10). Blocks for up to the cache section's ICP time-out; a peer that does not answer
    // is logged and marked down. No section lock may be held.
    void peer_select_icp(CONNECTION_T *conn, std::vector<proxy_candidate> &candidates);
    // Sets each candidate's priority to the CARP hash of the request's URL and its proxy_host.
    void peer_select_carp(CONNECTION_T *conn, std::vector<proxy_candidate> &candidates);

    // The rules in force; the list stays valid for as long as the caller holds it. Takes the read lock.
    [[nodiscard]] ForwardRules rules_get() { return rules.get(); }

    // A rule's status, read and written under the peer-status mutex: set_status with `down`
    // non-zero stamps the current time, with 0 marks the peer up.
    [[nodiscard]] time_t get_status(const Forward *rule);
    void set_status(const Forward *rule, int down);
    // Whether the ICP peer of `rule` is asked at `now`: not while it has been down for less than
    // ICP_PEER_DOWN_SECS; a peer down for longer is marked up first.
    [[nodiscard]] bool peer_icp_askable(const Forward *rule, time_t now);

    Field *enabled = nullptr;
    Field *carp = nullptr;
    Field *carp_modulus = nullptr;

private:
    RuleSnapshot<std::vector<Forward>> rules{*this};
    std::mutex status_lock;  // guards every Forward::status; never held across I/O or putlog
};

extern ForwardSection *forward_section;

// The CARP score of `url` for the array member named `member` (32-bit arithmetic, bytes taken
// as signed, no load factors); taken modulo `modulus` when it is not 0.
[[nodiscard]] uint32_t carp_hash(std::string_view url, std::string_view member, uint32_t modulus = 0);

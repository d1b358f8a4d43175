#include "forward.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <shared_mutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/random.h>

#include "cache.h"
#include "failsafe.h"
#include "general.h"
#include "header.h"
#include "log.h"
#include "main.h"
#include "mem.h"
#include "misc.h"
#include "network.h"
#include "profiles.h"

ForwardSection *forward_section = nullptr;

namespace {

constexpr size_t FORWARD_OPTIONS = 3;
constexpr size_t FORWARD_FIELDS = 12;

// The protocol_mask bit a request needs, or 0 when any rule serves it.
int request_kind_bit(const HEADER &req) {
    if (req.type == HEADER_CONNECT) return FORWARD_MASK_CONNECT;
    if (strcasecmp(req.protocol.c_str(), "http") == 0) return FORWARD_MASK_HTTP;
    if (strcasecmp(req.protocol.c_str(), "ftp") == 0) return FORWARD_MASK_FTP;
    return 0;
}

// The name this proxy answers to, so a rule never sends requests back to the proxy itself.
std::string own_name_get() {
    if (proxyhost[0]) return proxyhost;
    return general_section ? general_section->hostname_get() : std::string();
}

// CARP's string hash: every byte counts as a signed value, as the protocol's reference does.
uint32_t carp_string_hash(std::string_view s) {
    uint32_t h = 0;
    for (char c : s) h += std::rotl(h, 19) + uint32_t(int32_t(static_cast<signed char>(c)));
    return h;
}

constexpr uint32_t CARP_MULTIPLIER = 0x62531966;

constexpr size_t ICP_QUERY_URL_MAX = 1023;      // longest URL a query carries; a longer one is not asked about
constexpr size_t ICP_QUERY_URL_OFFSET = 4;      // the requester's address comes first in a query's payload

// A request number nobody off the path can guess, so a forged reply cannot steer traffic.
bool icp_request_number(uint32_t &number) {
    if (RAND_bytes(reinterpret_cast<unsigned char *>(&number), sizeof number) == 1) return true;
    return getrandom(&number, sizeof number, 0) == ssize_t(sizeof number);
}

// An IPv4 text as a host-order address; 0 when it is not one.
uint32_t ipv4_host_order(const std::string &text) {
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1 ? ntohl(a.s_addr) : 0;
}

// The URL a query asks about: without the port when it is the scheme's default.
std::string icp_query_url(const HEADER &req) {
    if (req.port != protocol_port(req.protocol)) return req.url;
    std::string url = req.protocol;
    url += "://";
    url += req.host;
    url += req.path;
    return url;
}

// A candidate asked in one exchange, with the address its reply must come from.
struct IcpAsked {
    size_t index;       // into the candidate list
    uint32_t address;   // host order
    uint16_t port;      // host order
    bool sent = false;
    bool answered = false;
};

}  // namespace

uint32_t carp_hash(std::string_view url, std::string_view member, uint32_t modulus) {
    const uint32_t url_hash = carp_string_hash(url);
    uint32_t member_hash = carp_string_hash(member);
    if (!member.empty()) member_hash = std::rotl(member_hash * CARP_MULTIPLIER, 21);
    const uint32_t combined = std::rotl((url_hash ^ member_hash) * CARP_MULTIPLIER, 21);
    return modulus ? combined % modulus : combined;
}

ForwardSection::ForwardSection() : Section("forward", 0) {
    FW_ASSERT(fields.size() >= FORWARD_OPTIONS);
    enabled = &fields[0];
    carp = &fields[1];
    carp_modulus = &fields[2];
}

void ForwardSection::update() {
    auto built = std::make_shared<std::vector<Forward>>();
    if (!subsections.empty()) {
        for (const Item &item : subsections[0].items) {
            const auto &f = item.fields;
            FW_ASSERT(f.size() >= FORWARD_FIELDS);
            Forward r;
            r.enabled = f[0].int_value;
            r.peer_name = f[1].value_text;
            r.profile_list = f[2].string_list;
            r.proxy_host = f[3].value_text;
            r.user = f[4].value_text;
            r.password = f[5].value_text;
            r.domain = f[6].value_text;
            r.port = f[7].int_value;
            r.icp_type = f[8].int_value;
            r.peer_icp_port = f[9].int_value;
            r.forward_type = f[10].int_value;
            r.protocol_mask = f[11].int_value;
            built->push_back(std::move(r));
        }
    }
    // Requests still holding the old list keep writing their peers' statuses there; the new
    // rules start with every peer up.
    rules.publish(std::move(built));
}

time_t ForwardSection::get_status(const Forward *rule) {
    std::lock_guard guard(status_lock);
    return rule->status;
}

void ForwardSection::set_status(const Forward *rule, int down) {
    const time_t now = down ? time(nullptr) : 0;
    std::lock_guard guard(status_lock);
    rule->status = now;
}

bool ForwardSection::peer_icp_askable(const Forward *rule, time_t now) {
    std::lock_guard guard(status_lock);
    if (rule->status == 0) return true;
    if (now - rule->status < ICP_PEER_DOWN_SECS) return false;
    rule->status = 0;
    return true;
}

void ForwardSection::peer_select_icp(CONNECTION_T *conn, std::vector<proxy_candidate> &candidates) {
    const HEADER &req = *conn->request;
    const std::string url = icp_query_url(req);
    // A query is never cut short: a URL that does not fit asks no peer and every ICP candidate
    // keeps 0, which is not the peers' fault, so none is marked down.
    if (url.size() > ICP_QUERY_URL_MAX || url.size() + 1 > ICP_PAYLOAD_MAX - ICP_QUERY_URL_OFFSET) return;

    // Per-thread message buffers: two 64 KiB messages per request would be an mmap and munmap each.
    thread_local std::unique_ptr<icp_packet[]> packets;
    if (!packets) packets = std::make_unique_for_overwrite<icp_packet[]>(2);
    icp_packet &query = packets[0];
    icp_packet &reply = packets[1];
    query.opcode = ICP_OP_QUERY;
    query.version = ICP_VERSION;
    query.length = uint16_t(ICP_HEADER_SIZE + ICP_QUERY_URL_OFFSET + url.size() + 1);
    query.options = 0;
    query.option_data = 0;
    query.sender_address = ipv4_host_order(conn->local_ip);
    const uint32_t requester = htonl(ipv4_host_order(conn->client_ip));
    std::memcpy(query.payload, &requester, sizeof requester);
    std::memcpy(query.payload + ICP_QUERY_URL_OFFSET, url.c_str(), url.size() + 1);

    std::vector<IcpAsked> asked;
    int outstanding = 0;
    {
        FileDescriptor sock;  // closed on every way out of this block
        const time_t now = time(nullptr);
        for (size_t i = 0; i < candidates.size(); i++) {
            proxy_candidate &c = candidates[i];
            if (c.forward->icp_type == ICP_TYPE_NONE || !peer_icp_askable(c.forward, now)) continue;
            // A number that is no port would be cut to another one: that peer is not asked.
            if (c.forward->peer_icp_port < 1 || c.forward->peer_icp_port > 65535) continue;
            c.reply.opcode = ICP_NO_REPLY;
            asked.push_back({i, ipv4_host_order(c.forward->proxy_host), uint16_t(c.forward->peer_icp_port)});
            if (sock.get() < 0) {
                sock = FileDescriptor(s_socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
                if (sock.get() < 0) {
                    putlog(LOG_ERROR, "forwarding: error: no ICP socket for %s: %s", c.forward->proxy_host.c_str(),
                           strerror(errno));
                    continue;
                }
                sockaddr_in any{};
                any.sin_family = AF_INET;
                any.sin_addr.s_addr = htonl(INADDR_ANY);
                if (bind(sock.get(), reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
                    putlog(LOG_ERROR, "forwarding: error: no ICP socket for %s: %s", c.forward->proxy_host.c_str(),
                           strerror(errno));
                    sock = FileDescriptor();
                    continue;
                }
            }
            uint32_t number = 0;
            if (asked.back().address == 0 || !icp_request_number(number)) continue;
            c.request_number = number;
            query.request_number = number;
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(asked.back().address);
            to.sin_port = htons(asked.back().port);
            if (icp_packet_send(sock.get(), &to, &query) < 0) continue;
            asked.back().sent = true;
            outstanding++;
        }

        const int timeout_ms = cache_section ? cache_section->icptimeout_get() : 0;
        const int64_t deadline = clock_ms() + std::max(timeout_ms, 0);
        while (outstanding > 0) {
            if (fd_wait(sock.get(), POLLIN, deadline) != 1) break;
            sockaddr_in from{};
            if (icp_packet_receive(sock.get(), &from, &reply) < 0) {
                putlog(LOG_ICP, "error: failed to receive ICP packet");
                continue;
            }
            char from_text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &from.sin_addr, from_text, sizeof from_text);
            const int from_port = ntohs(from.sin_port);
            putlog(LOG_ICP, "response opcode from %s:%d: %s", from_text, from_port, icp_opcode_name(reply.opcode));
            // Only the peer asked, from the address and port asked, with the number it was given,
            // answers for itself, and only once: anything else could be forged or repeated.
            auto match = std::find_if(asked.begin(), asked.end(), [&](const IcpAsked &a) {
                return a.sent && !a.answered && a.address == ntohl(from.sin_addr.s_addr) && a.port == from_port &&
                       candidates[a.index].request_number == reply.request_number;
            });
            if (match == asked.end()) {
                putlog(LOG_ICP, "error: received unknown ICP response number");
                continue;
            }
            match->answered = true;
            proxy_candidate &c = candidates[match->index];
            c.reply.opcode = reply.opcode;
            c.reply.version = reply.version;
            c.reply.length = reply.length;
            c.reply.request_number = reply.request_number;
            c.reply.sender_address = reply.sender_address;
            outstanding--;
        }
    }

    for (const IcpAsked &a : asked) {
        proxy_candidate &c = candidates[a.index];
        if (!a.answered) {
            putlog(LOG_FORWARD, "error: no ICP response received from %s", c.forward->proxy_host.c_str());
            set_status(c.forward, 1);
        } else if (c.forward->icp_type == ICP_TYPE_SIBLING && c.reply.opcode == ICP_OP_HIT) {
            c.priority = PRIORITY_SIBLING_HIT;
        } else if (c.forward->icp_type == ICP_TYPE_PARENT && c.reply.opcode == ICP_OP_HIT) {
            c.priority = PRIORITY_PARENT_HIT;
        } else if (c.forward->icp_type == ICP_TYPE_PARENT && c.reply.opcode == ICP_OP_MISS) {
            c.priority = PRIORITY_PARENT_MISS;
        }
    }
}

void ForwardSection::peer_select_carp(CONNECTION_T *conn, std::vector<proxy_candidate> &candidates) {
    const uint32_t modulus = uint32_t(atomic_read(&carp_modulus->uint_value));
    for (auto &c : candidates) c.priority = carp_hash(conn->request->url, c.forward->proxy_host, modulus);
}

const Forward *ForwardSection::proxy_select(CONNECTION_T *conn, std::vector<proxy_candidate> &candidates) {
    const bool use_carp = atomic_read(&carp->int_value) != 0;
    if (conn->request->type != HEADER_CONNECT) {
        if (use_carp)
            peer_select_carp(conn, candidates);
        else
            peer_select_icp(conn, candidates);
    }
    unsigned best = 0;
    for (auto &c : candidates) {
        if (!use_carp && c.forward->icp_type == ICP_TYPE_NONE) c.priority = PRIORITY_NO_ICP;
        if (c.priority > best) best = c.priority;
    }
    if (use_carp) {
        const uint32_t modulus = uint32_t(atomic_read(&carp_modulus->uint_value));
        // The proxy is a member of the array too: when its own score wins it serves the request.
        if (carp_hash(conn->request->url, own_name_get(), modulus) >= best) return nullptr;
        conn->flags |= CONN_PEER_SELECTED;
    } else if (best == 0) {
        return nullptr;
    }
    if (loglevel & LOG_DEBUG) putlog(LOG_DEBUG, "forwarding: highest peer priority: %u", best);
    size_t count = 0;
    for (const auto &c : candidates)
        if (c.priority == best) count++;
    size_t pick = size_t(rand()) % count;
    for (const auto &c : candidates) {
        if (c.priority != best || pick-- != 0) continue;
        int code = PEER_DEFAULT_PARENT;
        if (use_carp)
            code = PEER_CARP;
        else if (c.forward->icp_type == ICP_TYPE_PARENT)
            code = c.reply.opcode == ICP_OP_HIT ? PEER_PARENT_HIT : PEER_FIRST_PARENT_MISS;
        else if (c.forward->icp_type == ICP_TYPE_SIBLING)
            code = PEER_SIBLING_HIT;
        conn->log_entry.set_peercode(code);
        return c.forward;
    }
    return nullptr;
}

int ForwardSection::forward_do(CONNECTION_T *conn) {
    if (conn->bypass_bits & BYPASS_FORWARD) return 0;
    if (atomic_read(&enabled->int_value) == 0) return 0;
    const HEADER &req = *conn->request;
    const std::string own_name = own_name_get();
    const int kind = request_kind_bit(req);
    // The list is held, not the lock: an ICP exchange waits on the network.
    const ForwardRules held = rules_get();

    std::vector<proxy_candidate> candidates;
    for (const Forward &r : *held) {
        if (!r.enabled || r.proxy_host == own_name) continue;
        if (kind != 0 && !(r.protocol_mask & kind)) continue;
        if (!profile_find(conn->active_profiles, r.profile_list)) continue;
        if (r.proxy_host.empty()) break;
        if (r.forward_type == FORWARD_HTTP &&
            ((conn->flags & CONN_HTTPS) || ((conn->flags & CONN_REVALIDATING) && r.icp_type != ICP_TYPE_NONE)))
            continue;
        proxy_candidate c;
        c.forward = &r;
        candidates.push_back(c);
    }
    if (candidates.empty()) return 0;
    const Forward *chosen = proxy_select(conn, candidates);
    if (!chosen) return 0;
    conn->forward_type = chosen->forward_type;
    conn->peer_host = chosen->proxy_host;
    if (!chosen->user.empty()) {
        conn->peer_user = chosen->user;
        conn->peer_credentials_used = true;
    }
    if (!chosen->password.empty()) conn->peer_password = chosen->password;
    if (!chosen->domain.empty()) conn->peer_domain = chosen->domain;
    conn->peer_port = chosen->port != -1                        ? chosen->port
                      : chosen->forward_type == FORWARD_TUNNEL ? FORWARD_TUNNEL_PORT_DEFAULT
                                                               : FORWARD_PORT_DEFAULT;
    putlog(LOG_FORWARD, "forwarding to %s:%d", conn->peer_host.c_str(), conn->peer_port);
    return 0;
}

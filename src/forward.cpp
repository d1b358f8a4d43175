#include "forward.h"

#include <cstdlib>
#include <shared_mutex>
#include <strings.h>

#include "general.h"
#include "header.h"
#include "log.h"
#include "main.h"
#include "mem.h"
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

}  // namespace

ForwardSection::ForwardSection() : Section("forward", 0) {
    FW_ASSERT(fields.size() >= FORWARD_OPTIONS);
    enabled = &fields[0];
    carp = &fields[1];
    carp_modulus = &fields[2];
}

void ForwardSection::update() {
    std::vector<Forward> built;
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
            built.push_back(std::move(r));
        }
    }
    rules.swap(built);
}

time_t ForwardSection::get_status(const Forward *rule) {
    std::lock_guard guard(status_lock);
    return rule->status;
}

void ForwardSection::set_status(const Forward *rule, int down) {
    std::lock_guard guard(status_lock);
    rule->status = down ? time(nullptr) : 0;
}

const Forward *ForwardSection::proxy_select(CONNECTION_T *conn, std::vector<proxy_candidate> &candidates,
                                            unsigned &best_priority) {
    // Peers asked by ICP are scored by their replies; until such a query is made they keep 0.
    unsigned best = 0;
    for (auto &c : candidates) {
        if (c.forward->icp_type == 0) c.priority = 1;
        if (c.priority > best) best = c.priority;
    }
    best_priority = best;
    if (best == 0) return nullptr;
    size_t count = 0;
    for (const auto &c : candidates)
        if (c.priority == best) count++;
    size_t pick = size_t(rand()) % count;
    for (const auto &c : candidates) {
        if (c.priority != best) continue;
        if (pick-- == 0) {
            conn->log_entry.set_peercode(PEER_DEFAULT_PARENT);
            return c.forward;
        }
    }
    return nullptr;
}

int ForwardSection::forward_do(CONNECTION_T *conn) {
    if (conn->bypass_bits & BYPASS_FORWARD) return 0;
    if (atomic_read(&enabled->int_value) == 0) return 0;
    const HEADER &req = *conn->request;
    const std::string own_name = own_name_get();
    const int kind = request_kind_bit(req);

    std::string host;
    int port = 0;
    unsigned best = 0;
    {
        std::shared_lock guard(*this);
        std::vector<proxy_candidate> candidates;
        for (const Forward &r : rules) {
            if (!r.enabled || r.proxy_host == own_name) continue;
            if (kind != 0 && !(r.protocol_mask & kind)) continue;
            if (!profile_find(conn->active_profiles, r.profile_list)) continue;
            if (r.proxy_host.empty()) break;
            if (r.forward_type == FORWARD_HTTP &&
                ((conn->flags & CONN_HTTPS) || ((conn->flags & CONN_REVALIDATING) && r.icp_type != 0)))
                continue;
            candidates.push_back({0, 0, &r});
        }
        if (candidates.empty()) return 0;
        const Forward *chosen = proxy_select(conn, candidates, best);
        if (!chosen) return 0;
        conn->forward_type = chosen->forward_type;
        conn->peer_host = chosen->proxy_host;
        if (!chosen->user.empty()) {
            conn->peer_user = chosen->user;
            conn->peer_credentials_used = true;
        }
        if (!chosen->password.empty()) conn->peer_password = chosen->password;
        if (!chosen->domain.empty()) conn->peer_domain = chosen->domain;
        conn->peer_port = chosen->port != -1 ? chosen->port
                          : chosen->forward_type == FORWARD_TUNNEL ? FORWARD_TUNNEL_PORT_DEFAULT
                                                                   : FORWARD_PORT_DEFAULT;
        host = conn->peer_host;
        port = conn->peer_port;
    }
    if (loglevel & LOG_DEBUG) putlog(LOG_DEBUG, "forwarding: highest peer priority: %u", best);
    putlog(LOG_FORWARD, "forwarding to %s:%d", host.c_str(), port);
    return 0;
}

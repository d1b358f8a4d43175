#pragma once

#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "misc.h"
#include "section.h"

struct CONNECTION_T;

// Bits of Forward::protocol_mask: the request kinds a rule serves.
constexpr int FORWARD_MASK_HTTP = 1;
constexpr int FORWARD_MASK_FTP = 2;
constexpr int FORWARD_MASK_CONNECT = 4;

constexpr int FORWARD_PORT_DEFAULT = 3128;         // a rule's port -1 for parents and SOCKS servers
constexpr int FORWARD_TUNNEL_PORT_DEFAULT = 443;   // a rule's port -1 for CONNECT tunnels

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

// One candidate of a request; lives for one forward_do call.
struct proxy_candidate {
    unsigned request_number = 0;
    unsigned priority = 0;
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
    // peer_port and the peer credentials. Returns 0. Takes the read lock for the walk only and
    // never waits on the network.
    int forward_do(CONNECTION_T *conn);
    // Picks one of the candidates (the read lock held), or null for a direct route; best_priority
    // is the highest score, for the caller to log once unlocked. Sets the access log's peer code.
    [[nodiscard]] const Forward *proxy_select(CONNECTION_T *conn, std::vector<proxy_candidate> &candidates,
                                              unsigned &best_priority);

    [[nodiscard]] time_t get_status(const Forward *rule);
    void set_status(const Forward *rule, int down);

    Field *enabled = nullptr;
    Field *carp = nullptr;
    Field *carp_modulus = nullptr;

private:
    std::vector<Forward> rules;
    std::mutex status_lock;
};

extern ForwardSection *forward_section;

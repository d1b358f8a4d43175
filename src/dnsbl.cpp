#include "dnsbl.h"

#include <mutex>
#include <shared_mutex>

#include <arpa/inet.h>

#include "header.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "network.h"
#include "policy.h"
#include "registry.h"
#include "urlcommand.h"

DnsblSection *dnsbl_section = nullptr;

namespace {

constexpr size_t DNSBL_OPTIONS = 4;
constexpr const char *DNSBL_TEMPLATE_DEFAULT = "blocked";

// What one check needs of the options, copied so no lock is held across DNS or the page.
struct DnsblOptions {
    std::string template_name;
    std::string zone;
};

}  // namespace

std::string_view dnsbl_domain(std::string_view host) {
    host = host_trailing_dot_strip(host);
    int dots = 0;
    for (size_t i = host.size(); i-- > 1;) {
        if (host[i] == '.' && ++dots == 2) return host.substr(i + 1);
    }
    return host;
}

DnsblSection::DnsblSection() : Section("dnsbl", 0) {
    // The section file's shape is checked at start-up; a short option list is a broken schema.
    FW_ASSERT(fields.size() >= DNSBL_OPTIONS);
    enabled = &fields[0];
    template_name = &fields[1];
    zone = &fields[2];
    listed_addresses = &fields[3];
    (void)processors.Add(dnsbl_reqcheck, PROC_REQCHECK);
}

int DnsblSection::check_and_block(CONNECTION_T *conn) {
    if (!conn->request || (conn->bypass_bits & BYPASS_DNSBL)) return 0;
    DnsblOptions opt;
    {
        std::shared_lock guard(*this);
        if (enabled->int_value != 1 || zone->value_text.empty() || listed_addresses->ip_ranges.empty()) return 0;
        opt.template_name = template_name->value_text;
        opt.zone = zone->value_text;
    }
    const std::string_view host = host_trailing_dot_strip(conn->request->host);
    std::string query(dnsbl_domain(host));
    query += '.';
    query += opt.zone;
    // A longer name cannot be asked for; cutting it would ask about some other domain.
    if (query.size() > DNS_NAME_MAX) {
        putlog(LOG_DEBUG, "dnsbl: query name of %zu characters not asked", query.size());
        return 0;
    }
    const auto answer = net_dns(query.c_str(), false);
    if (!answer) return 0;
    char address[INET_ADDRSTRLEN] = "";
    if (!inet_ntop(AF_INET, answer->addr, address, sizeof address)) return 0;
    {
        // The list may have been emptied (the check switched off) during the look-up, and an empty
        // range list holds every address.
        std::shared_lock guard(*this);
        if (enabled->int_value != 1 || listed_addresses->ip_ranges.empty() ||
            !listed_addresses->ip_ranges.has(address))
            return 0;
    }

    const PolicyVariable variables[] = {{"FILTER", "URL BlackList"}, {"DNSBL_IP", address}};
    if (policy_refusal_send(conn, {opt.template_name, DNSBL_TEMPLATE_DEFAULT, 404, variables, "dnsbl", address}) ==
        PolicyPage::BUILTIN) {
        putlog(LOG_ERROR, "dnsbl: template %s does not exist, sending %s", opt.template_name.c_str(),
               DNSBL_TEMPLATE_DEFAULT);
    }
    putlog(LOG_DNSBL, "domain %s is blacklisted", std::string(host).c_str());
    return 1;
}

int dnsbl_reqcheck(CONNECTION_T *conn, Filebuf *) { return dnsbl_section ? dnsbl_section->check_and_block(conn) : 0; }

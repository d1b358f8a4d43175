#pragma once

#include <string>
#include <string_view>

#include "section.h"

struct CONNECTION_T;
class Filebuf;

// The domain a blacklist zone is asked about: the text after the host's second dot from the
// right (a dot in the first position does not count); a host with fewer dots is taken whole, so
// a dotted IPv4 host gives its last two numbers. The host's one trailing dot is dropped first.
[[nodiscard]] std::string_view dnsbl_domain(std::string_view host);

// The "dnsbl" section: refuses requests whose domain a DNS blacklist zone lists. Options only;
// they are read on every check, so update() has nothing to build.
class DnsblSection : public Section {
public:
    // Takes the option fields and registers dnsbl_reqcheck at the request-check point.
    DnsblSection();
    void update() override {}

    // 1 when the request's domain is listed and the "blocked" page (or the configured template)
    // went out with status 404, FILTER, DNSBL_IP and the log record's filter set; 0 when it
    // passes. The options are copied under the read lock; the look-up (through the DNS cache,
    // bounded there), the page and the log line come after it is released. Blocks on DNS.
    [[nodiscard]] int check_and_block(CONNECTION_T *conn);

    // Option fields, kept for the whole run; read them under the section lock.
    Field *enabled = nullptr;         // the check runs only when this is exactly 1
    Field *template_name = nullptr;   // template for a listed site; empty: "blocked"
    Field *zone = nullptr;            // zone the domains are looked up under; empty: no check
    Field *listed_addresses = nullptr;  // answers that mean listed; empty: no check
};

// Made by start-up, never freed.
extern DnsblSection *dnsbl_section;

// The request-check processor: check_and_block's result. The buffer is not read.
int dnsbl_reqcheck(CONNECTION_T *conn, Filebuf *buf);

#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "misc.h"
#include "policy_section.h"
#include "regexp.h"

struct CONNECTION_T;
class Filebuf;

// One URL-filter rule: profiles, a host and a path pattern and the address ranges (field 5) of the
// request's host. Copies share the compiled patterns and the entry.
struct Filter : PolicyUrlRule {
    IpRangeList address_ranges;

    // The default rule: enabled, no conditions.
    Filter() = default;
    // A rule from an entry of either list; the ranges come parsed by their field.
    explicit Filter(const PolicyEntry &entry);
};

// The options (the template is option 2) and the rules.
using FilterRules = PolicyRules<Filter>;
// A check's result: the blocking rule (null: the request passes) and the rules it belongs to.
using FilterVerdict = PolicyVerdict<Filter>;

// The request check by host, path and server address ("url-filtering").
class FilterSection : public PolicySection<Filter> {
public:
    // Registers filter_reqcheck at PROC_REQCHECK.
    FilterSection();
    // Builds and publishes the rules as every policy section does; write lock held.
    void update() override;
    // The rule that blocks the request, or null. Takes the read lock only to take the rules; may
    // resolve the request's host once (blocking on DNS, bounded) with no lock held.
    [[nodiscard]] FilterVerdict check(CONNECTION_T *conn);
    // 1 when the request is blocked and answered, 0 when it passes. Holds no lock while it resolves,
    // logs or sends.
    [[nodiscard]] int check_and_block(CONNECTION_T *conn);
    // Answers with the "filter" page: which rule would block the request, or "None".
    void check_show(CONNECTION_T *conn);

private:
    // Whether the published rules can block anything: an enabled section with a deny list to
    // scan, or the allow-first order whose default blocks. Set by update() with the write lock
    // held and read without it, so a request the rules cannot block skips the lock. A request
    // racing a load sees the old or the new state, as it would through the lock.
    std::atomic<bool> in_use{false};
};

// The processor at PROC_REQCHECK; `buf` is not read. Returns check_and_block.
int filter_reqcheck(CONNECTION_T *conn, Filebuf *buf);

// Made by start-up, never freed.
extern FilterSection *filter_section;

#pragma once

#include <cstddef>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "misc.h"
#include "policy_section.h"

struct CONNECTION_T;
class Filebuf;

constexpr size_t URLBL_DOMAIN_MAX = 511;  // longest listed domain; a longer line is skipped
constexpr size_t URLBL_PATH_MAX = 1023;   // longest listed path prefix; a longer line is skipped

// Domain to path prefixes; an empty list lists the whole domain. Byte-wise order.
using URLBLDomains = std::map<std::string, std::vector<std::string>, std::less<>>;
// Category name to its domains. Byte-wise order.
using URLBLDatabase = std::map<std::string, URLBLDomains, std::less<>>;

// Reads one list file into a category's domains: a "domains" file (`is_urls` false: each line
// lists its whole domain) or a "urls" file (host, then a path prefix from the first "/"; a line
// without "/" lists the whole domain; a domain listed whole ignores its prefixes). Lines are read
// whole; a trailing CR and trailing blanks go, domains are lower-cased, blank lines are skipped,
// and a line whose domain or path is too long is skipped whole. Returns the lines skipped as too long.
size_t urlbl_read(std::istream &in, bool is_urls, URLBLDomains &domains);

// The category's listing of host and path: true when a domain suffix of `host` made of whole
// labels (the last label alone, then the last two, ... up to the whole host) is listed with no
// prefixes or with a prefix that begins `path`, compared ignoring ASCII case over its length.
[[nodiscard]] bool urlbl_lists(const URLBLDomains &domains, std::string_view host, std::string_view path);

// One rule: profiles and the categories it covers.
struct URLBL {
    int enabled = 1;
    std::string comment;
    StringList profile_list;
    StringList categories;
    std::string template_name;  // empty: the section's option
    std::vector<std::string> sorted_categories;  // the names, unique, in byte-wise order
    bool in_allow_list = false;

    URLBL() = default;
    explicit URLBL(const PolicyEntry &entry);
};

// What update() and load() build: the options (the template is option 3), the rules and the
// database, never changed once built.
struct URLBLRules : PolicyRules<URLBL> {
    std::shared_ptr<const URLBLDatabase> database;
};

// A check's result: the blocking rule (null: the request passes) and the rules it belongs to.
using URLBLVerdict = PolicyVerdict<URLBL, URLBLRules>;

// The request check by categories of listed sites ("urlblacklist").
class URLBLSection : public PolicySection<URLBL, URLBLRules> {
public:
    // Registers urlbl_reqcheck at PROC_REQCHECK; the database starts empty.
    URLBLSection();
    // Builds new rules from the options and both lists, keeping the database; write lock held.
    void update() override;
    // Reads the directory tree of option 2 into a new database (with no lock held) and swaps it in
    // under the write lock; logs the outcome after releasing it. Blocks on the file system.
    void load();
    // The blocking rule, or null. Every match, in either list, sets CATEGORY and FILTER, the log
    // record's filter fields and logs "match found in %s category". Holds no lock while it logs.
    [[nodiscard]] URLBLVerdict check(CONNECTION_T *conn);
    // 1 when the request is blocked and answered, 0 when it passes.
    [[nodiscard]] int check_and_block(CONNECTION_T *conn);
};

// The processor at PROC_REQCHECK; `buf` is not read. Returns check_and_block.
int urlbl_reqcheck(CONNECTION_T *conn, Filebuf *buf);

// Made by start-up, never freed.
extern URLBLSection *urlbl_section;

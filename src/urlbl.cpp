/*
 * Checks a request's host and path against category lists of sites. load() reads each subdirectory
 * of the configured directory into a new database with no lock held, then publishes a copy of the
 * current rules carrying it. update() rebuilds the rules and carries the database over. check()
 * takes the published set once and accepts a rule when it is enabled, its profiles match and one
 * of its categories, tried in name order, lists the raw or normalized path. A match records the
 * category in the connection's variables and log record, and check_and_block answers a blocking
 * verdict through policy_block.
 */
#include "urlbl.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

#include "failsafe.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "network.h"
#include "policy.h"
#include "profiles.h"
#include "registry.h"
#include "urlcommand.h"

URLBLSection *urlbl_section = nullptr;

namespace {

constexpr size_t URLBL_OPTIONS = 4;
constexpr size_t URLBL_TEMPLATE_OPTION = 3;
constexpr size_t URLBL_RULE_FIELDS = 5;
// A category directory whose path is longer than this is skipped by load().
constexpr size_t URLBL_FILE_PATH_MAX = 1023;

// Closes the directory on every return from load().
struct DirClose {
    void operator()(DIR *d) const { closedir(d); }
};

// '\r' counts as blank, so lines of CRLF files lose their CR.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool prefix_begins(std::string_view prefix, std::string_view path) {
    // An empty prefix begins every path.
    return path.size() >= prefix.size() && string_equal_nocase(path.substr(0, prefix.size()), prefix);
}

bool domain_lists(const URLBLDomains &domains, std::string_view suffix, std::string_view path) {
    // The suffix must equal a key byte for byte; std::less<> lets the view be looked up without
    // making a string. An empty list lists the whole domain.
    const auto it = domains.find(suffix);
    if (it == domains.end()) return false;
    if (it->second.empty()) return true;
    for (const auto &p : it->second)
        if (prefix_begins(p, path)) return true;
    return false;
}

// Reads one list file of a category; a missing file lists nothing and says nothing. One that is
// there but cannot be read, whole or in part, is logged: the category holds what was read of it.
void list_file_read(const std::string &path, bool is_urls, URLBLDomains &domains) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno != ENOENT) putlog(LOG_ERROR, "URL blacklist: cannot read %s: %s", path.c_str(), strerror(errno));
        return;
    }
    const size_t skipped = urlbl_read(in, is_urls, domains);
    // bad() reports a read error, not the normal end of file; what was read before it stays
    // listed.
    if (in.bad()) putlog(LOG_ERROR, "URL blacklist: reading %s failed, the rest of it is not listed", path.c_str());
    if (skipped)
        putlog(LOG_URLBL, "%s: %zu lines skipped, longer than a listed domain or path may be", path.c_str(),
               skipped);
}

// The rules before the first update(): none, and an empty database.
std::shared_ptr<const URLBLRules> rules_empty() {
    auto empty = std::make_shared<URLBLRules>();
    // The database is never null, so check() can dereference it before any load().
    empty->database = std::make_shared<URLBLDatabase>();
    return empty;
}

}  // namespace

size_t urlbl_read(std::istream &in, bool is_urls, URLBLDomains &domains) {
    size_t skipped = 0;
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && is_blank(line.back())) line.pop_back();
        if (line.empty()) continue;
        // Only a urls line is split; in a domains file a "/" stays in the domain.
        // "Example.com/ads" in a urls file gives key "example.com" and prefix "/ads".
        const size_t slash = is_urls ? line.find('/') : std::string::npos;
        std::string_view domain = std::string_view(line).substr(0, slash);
        const std::string_view prefix = slash == std::string::npos ? std::string_view() : std::string_view(line).substr(slash);
        // The length test comes before the empty-domain test, so an over-long line counts as
        // skipped whatever it holds.
        if (domain.size() > URLBL_DOMAIN_MAX || prefix.size() > URLBL_PATH_MAX) {
            skipped++;
            continue;
        }
        // A line starting with "/" has no domain and lists nothing.
        if (domain.empty()) continue;
        std::string key(domain);
        string_tolower(key);
        if (!is_urls) {
            // clear() makes the domain whole, dropping any prefixes it had.
            domains[std::move(key)].clear();
            continue;
        }
        const auto it = domains.find(key);
        if (it == domains.end())
            domains.emplace(std::move(key), std::vector<std::string>{std::string(prefix)});
        else if (!it->second.empty())
            it->second.emplace_back(prefix);
    }
    return skipped;
}

bool urlbl_lists(const URLBLDomains &domains, std::string_view host, std::string_view path) {
    // Labels are split at runs of "."; when the host has no empty label each suffix is a tail of it.
    std::vector<std::string_view> labels;
    size_t length = 0;
    for (size_t i = 0; i < host.size();) {
        const size_t dot = std::min(host.find('.', i), host.size());
        if (dot > i) {
            labels.push_back(host.substr(i, dot - i));
            length += dot - i;
        }
        i = dot + 1;
    }
    if (labels.empty()) return false;
    const bool is_tidy = length + labels.size() - 1 == host.size();
    std::string joined;
    size_t tail = 0;
    for (size_t k = 1; k <= labels.size(); k++) {
        const std::string_view label = labels[labels.size() - k];
        // Each label after the last adds its bytes and the dot before it.
        tail += label.size() + (k > 1 ? 1 : 0);
        if (is_tidy) {
            if (domain_lists(domains, host.substr(host.size() - tail), path)) return true;
        } else {
            joined = k == 1 ? std::string(label) : std::string(label) + "." + joined;
            if (domain_lists(domains, joined, path)) return true;
        }
    }
    return false;
}

URLBL::URLBL(const PolicyEntry &entry) {
    const auto &f = entry.item.fields;
    FW_ASSERT(f.size() >= URLBL_RULE_FIELDS);
    enabled = f[0].int_value;
    comment = f[1].value_text;
    profile_list = f[2].string_list;
    categories = f[3].string_list;
    template_name = f[4].value_text;
    in_allow_list = entry.allow;
    // Visiting the rule's own categories in name order finds what a walk over every category of
    // the database in name order would, without the walk.
    sorted_categories.assign(categories.begin(), categories.end());
    // Sorting and removing duplicates means each named category is checked once.
    std::sort(sorted_categories.begin(), sorted_categories.end());
    sorted_categories.erase(std::unique(sorted_categories.begin(), sorted_categories.end()),
                            sorted_categories.end());
}

URLBLSection::URLBLSection() : PolicySection("urlblacklist", URLBL_OPTIONS, URLBL_TEMPLATE_OPTION, rules_empty()) {
    (void)processors.Add(urlbl_reqcheck, PROC_REQCHECK);
}

void URLBLSection::update() {
    auto fresh = rules_build();
    // update() runs with the write lock held, so the current database is read here and carried
    // over; without this a rules reload would empty the lists until the next load().
    fresh->database = rules.locked_get()->database;
    rules.publish(std::move(fresh));
}

void URLBLSection::load() {
    std::string directory;
    {
        // The lock is held only to copy the path; the directory is read without it.
        std::shared_lock guard(*this);
        directory = fields[2].value_text;
    }
    std::unique_ptr<DIR, DirClose> dir(s_opendir(directory.c_str()));
    if (!dir) {
        putlog(LOG_URLBL, "failed to load URL blacklist from %s", directory.c_str());
        return;
    }
    auto db = std::make_shared<URLBLDatabase>();
    int categories = 0;
    while (const dirent *e = readdir(dir.get())) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = directory + "/" + std::string(name);
        if (path.size() > URLBL_FILE_PATH_MAX) continue;
        struct stat st {};
        // stat follows links; entries that are not directories, or cannot be examined, are not
        // categories.
        if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        categories++;
        URLBLDomains &domains = (*db)[std::string(name)];
        domains.clear();
        // The domains file is read first, so a domain it lists whole ignores the prefixes the urls
        // file gives it.
        list_file_read(path + "/domains", false, domains);
        list_file_read(path + "/urls", true, domains);
    }
    // The directory is closed before the write lock is taken.
    dir.reset();
    {
        std::unique_lock guard(*this);
        // The rules in force are copied under the write lock, so an update() made since the path
        // was read is kept; only the database is replaced.
        auto fresh = std::make_shared<URLBLRules>(*rules.locked_get());
        fresh->database = std::move(db);
        rules.publish(std::move(fresh));
    }
    // Logged after the lock is released.
    putlog(LOG_URLBL, "loaded %d categories", categories);
}

URLBLVerdict URLBLSection::check(CONNECTION_T *conn) {
    // One snapshot serves the whole check: the shared pointer keeps its rules and database alive
    // with no lock held.
    URLBLVerdict v{rules_get()};
    // Without a parsed request no rule is chosen and the request passes.
    if (!conn->request) return v;
    const HEADER &req = *conn->request;
    const URLBLDatabase &db = *v.rules->database;
    UrlPathNormal normal_path(req.path);
    // A server resolves escapes and dot segments itself: a deny rule lists the path in either
    // spelling, an allow rule only in both, so no spelling slips past a listed prefix.
    auto lists = [&](const URLBL &rule, const URLBLDomains &domains) {
        const bool raw = urlbl_lists(domains, req.host, req.path);
        // A deny rule stops at a raw match and an allow rule at a raw miss; otherwise the
        // normalized path decides. A deny rule listing "/ads" thus blocks "/x/../ads" if its
        // normalized form is "/ads".
        if (raw != rule.in_allow_list) return raw;
        const std::string_view normal = normal_path.get();
        // When normalizing changed nothing, the second lookup is skipped.
        return normal == req.path ? raw : urlbl_lists(domains, req.host, normal);
    };
    auto matches = [&](const URLBL &rule) {
        if (!rule.enabled || !profile_find(conn->active_profiles, rule.profile_list)) return false;
        for (const auto &name : rule.sorted_categories) {
            const auto c = db.find(name);
            // A category missing from the database lists nothing.
            if (c == db.end() || !lists(rule, c->second)) continue;
            // The first listing category in name order is the one recorded.
            conn->variables["CATEGORY"] = name;
            conn->variables["FILTER"] = "URL BlackList";
            conn->log_entry.filter_name = "urlbl";
            conn->log_entry.filtering_reason = name;
            putlog(LOG_URLBL, "match found in %s category", name.c_str());
            return true;
        }
        return false;
    };
    // decide() is told whether the check applies: not when the connection's bypass bits include
    // BYPASS_URLBL.
    v.decide(!(conn->bypass_bits & BYPASS_URLBL), matches);
    return v;
}

int URLBLSection::check_and_block(CONNECTION_T *conn) {
    const URLBLVerdict v = check(conn);
    // No rule: the request passes and nothing is sent.
    if (!v.rule) return 0;
    const HEADER &req = *conn->request;
    putlog(LOG_URLBL, "blocked %s%s", req.host.c_str(), req.path.c_str());
    // The match already set the variables and the log record; a default-rule block has none.
    policy_block(conn, v.rule->template_name, v.rules->template_name, {nullptr, "blacklisted", nullptr, {}});
    return 1;
}

// Returns 0, letting the request pass, until start-up has made the section.
int urlbl_reqcheck(CONNECTION_T *conn, Filebuf *) { return urlbl_section ? urlbl_section->check_and_block(conn) : 0; }

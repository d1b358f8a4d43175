#include "profiles.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "general.h"
#include "header.h"
#include "log.h"
#include "main.h"
#include "mem.h"
#include "misc.h"
#include "network.h"

ProfileSection *profile_section = nullptr;

namespace {

constexpr size_t PROFILE_FIELDS = 21;

ProfileRange range_get(const Field &f) { return {f.active ? 1 : 0, f.int_value, f.int_value2}; }

void window_set(const ProfileRange &r, tm_field &start, tm_field &end) {
    start = {r.present, r.from};
    end = {r.present, r.to};
}

// A pattern set as a condition holds when it is found in the subject.
bool found(const RegexPtr &re, std::string_view subject) { return reg_exec(re.get(), subject) == 0; }

bool commands_named(const url_command_list &commands, const StringList &names) {
    for (const url_command_t &c : commands)
        if (names.has(c.name)) return true;
    return false;
}

// Whether every condition of the rule holds, tested in a fixed order; the first that fails ends
// the test. `proxy_host` is fetched once per pass, and only when some rule asks for it.
bool rule_matches(const Profile &p, const CONNECTION_T &conn, const struct tm &now, std::string &proxy_host,
                  bool &proxy_host_known) {
    if (!p.enabled) return false;
    if (!profile_find(conn.active_profiles, p.profile_list)) return false;
    const HEADER *req = conn.request.get();
    const HEADER *resp = conn.response.get();
    if (!p.ports.empty() && !(req && p.ports.has(req->port))) return false;
    if (p.mime_re && !(resp && !resp->content_type.empty() && found(p.mime_re, resp->content_type))) return false;
    if (p.request_header_re && !(req && found(p.request_header_re, req->raw))) return false;
    if (p.response_header_re && !(resp && found(p.response_header_re, resp->raw))) return false;
    if (p.protocol_re && !(req && !req->protocol.empty() && found(p.protocol_re, req->protocol))) return false;
    if (p.host_re && !(req && !req->host.empty() && found(p.host_re, req->host))) return false;
    if (p.path_re && !(req && found(p.path_re, req->path))) return false;
    if (!p.url_commands.empty() && !commands_named(conn.commands, p.url_commands)) return false;
    if (p.proxy_host_re) {
        if (!proxy_host_known) {
            proxy_host = proxyhost[0] ? std::string(proxyhost) : general_section->hostname_get();
            proxy_host_known = true;
        }
        if (!found(p.proxy_host_re, proxy_host)) return false;
    }
    if (p.range_mode)
        return in_alltimerange(now, p.time_start, p.time_end) == 1;
    return in_absolutetimerange(now, p.time_start, p.time_end) == 1;
}

}  // namespace

int profile_find(const StringList &labels, const StringList &list) {
    if (list.empty()) return 1;
    bool has_negated = false;
    for (const std::string &entry : list) {
        std::string_view name(entry);
        const bool negated = !name.empty() && name.front() == '!';
        if (negated) {
            name.remove_prefix(1);
            has_negated = true;
        }
        if (labels.has(name)) return negated ? 0 : 1;
    }
    return has_negated ? 1 : 0;
}

Profile::Profile(const Item &item) {
    const auto &f = item.fields;
    // The section file's shape is checked at start-up; a short entry is a broken schema.
    FW_ASSERT(f.size() >= PROFILE_FIELDS);
    enabled = f[0].int_value;
    comment = f[1].value_text;
    verbose = f[2].int_value;
    profile_list = f[3].string_list;
    protocol_regex = f[4].value_text;
    host_regex = f[5].value_text;
    path_regex = f[6].value_text;
    mime_regex = f[7].value_text;
    ports = f[8].port_ranges;
    url_commands = f[9].string_list;
    proxy_host_regex = f[10].value_text;
    request_header_regex = f[11].value_text;
    response_header_regex = f[12].value_text;
    month_range = range_get(f[13]);
    day_range = range_get(f[14]);
    weekday_range = range_get(f[15]);
    hour_range = range_get(f[16]);
    minute_range = range_get(f[17]);
    range_mode = f[18].int_value;
    add_profiles = f[19].string_list;
    remove_profiles = f[20].string_list;
    compile();
}

void Profile::compile() {
    time_start = {};
    time_end = {};
    window_set(month_range, time_start.mon, time_end.mon);
    window_set(day_range, time_start.mday, time_end.mday);
    window_set(weekday_range, time_start.wday, time_end.wday);
    window_set(hour_range, time_start.hour, time_end.hour);
    window_set(minute_range, time_start.min, time_end.min);
    protocol_re = reg_rule_compile(protocol_regex);
    host_re = reg_rule_compile(host_regex);
    path_re = reg_rule_compile(path_regex);
    mime_re = reg_rule_compile(mime_regex);
    proxy_host_re = reg_rule_compile(proxy_host_regex);
    request_header_re = reg_rule_compile(request_header_regex);
    response_header_re = reg_rule_compile(response_header_regex);
}

ProfileSection::ProfileSection() : Section("profiles", 0) {}

void ProfileSection::update() {
    auto fresh = std::make_shared<ProfileRuleSet>();
    std::vector<Profile> &built = fresh->rules;
    if (!subsections.empty()) {
        built.reserve(subsections[0].items.size());
        for (const Item &item : subsections[0].items) built.emplace_back(item);
    }
    in_use.store(std::any_of(built.begin(), built.end(), [](const Profile &p) { return p.enabled != 0; }),
                 std::memory_order_relaxed);
    rules.publish(std::move(fresh));
}

void ProfileSection::profiles_update(CONNECTION_T *conn) {
    // Without a rule that could match, neither the rules nor the clock need be read.
    if (!in_use.load(std::memory_order_relaxed)) {
        pass_finish(conn, {});
        return;
    }
    profiles_update(conn, local_time(time(nullptr)));
}

void ProfileSection::profiles_update(CONNECTION_T *conn, const struct tm &now) {
    std::vector<ProfileChange> changes;
    std::string proxy_host;
    bool proxy_host_known = false;
    StringList &labels = conn->active_profiles;
    if (in_use.load(std::memory_order_relaxed)) {
        const auto set = rules_get();
        for (const Profile &p : set->rules) {
            if (!rule_matches(p, *conn, now, proxy_host, proxy_host_known)) continue;
            for (const std::string &name : p.add_profiles) {
                if (labels.has(name)) continue;
                labels.push_back(name);
                if (p.verbose == 1) changes.push_back({true, name});
            }
            for (const std::string &name : p.remove_profiles) {
                if (p.verbose == 1) changes.push_back({false, name});
                labels.remove(name);
            }
        }
    }
    pass_finish(conn, changes);
}

void ProfileSection::pass_finish(CONNECTION_T *conn, const std::vector<ProfileChange> &changes) {
    // Written over the field of the last pass, whose storage it keeps. A pass that leaves no label
    // in force must not keep labels an earlier pass logged.
    std::string &joined = conn->log_entry.profiles;
    joined.clear();
    for (const std::string &name : conn->active_profiles) {
        if (!joined.empty()) joined += ',';
        joined += name;
    }
    if (joined.empty()) joined = "-";
    for (const ProfileChange &c : changes) StringList::show_p(c.added ? "Added" : "Removed", c.name);
    // General rules are chosen by profile: once a request has settled its General values, a change
    // of labels must reach them, or time-outs and buffer limits would follow the old labels.
    if (conn->general.is_set) general_settings_refresh(conn);
}

#pragma once

#include <atomic>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "misc.h"
#include "regexp.h"
#include "section.h"

struct CONNECTION_T;
class Item;

// Whether the rule's profile list `list` matches the labels in force `labels`: an empty list
// matches; otherwise the first entry whose name (less a leading "!") is in force decides, 1 for a
// plain entry and 0 for a negated one; when no entry's name is in force, the list matches only if
// it holds a negated entry. Names compare exactly. Takes no lock: the caller holds the lock of the
// section the list belongs to.
[[nodiscard]] int profile_find(const StringList &labels, const StringList &list);

// One optional range of a rule's time window.
struct ProfileRange {
    int present = 0;
    int from = 0;
    int to = 0;
};

// One rule of the "profiles" section: conditions on the request, its response, the proxy and the
// local time, and the labels it adds and removes when they all hold.
struct Profile {
    int enabled = 0;
    std::string comment;
    int verbose = 0;
    StringList profile_list;
    std::string protocol_regex;
    std::string host_regex;
    std::string path_regex;
    std::string mime_regex;
    PortRangeList ports;
    StringList url_commands;
    std::string proxy_host_regex;
    std::string request_header_regex;
    std::string response_header_regex;
    ProfileRange month_range;
    ProfileRange day_range;
    ProfileRange weekday_range;
    ProfileRange hour_range;
    ProfileRange minute_range;
    int range_mode = 0;  // non-zero: each component within its own range; 0: between two points
    StringList add_profiles;
    StringList remove_profiles;
    tm_partial time_start;  // the window's bounds; the year is never active
    tm_partial time_end;
    // Compiled patterns (case-insensitive, found anywhere); null when the text is empty or does
    // not compile, which sets no condition.
    RegexPtr protocol_re, host_re, path_re, mime_re, proxy_host_re, request_header_re, response_header_re;

    Profile() = default;
    // Reads the 21 fields of a rule-list entry by position and compiles the patterns.
    explicit Profile(const Item &item);

    // Fills the time window from the ranges and compiles the patterns from their texts.
    void compile();
};

// Verbose lines a pass collected, written once the section lock is released.
struct ProfileChange {
    bool added;
    std::string name;
};

// The "profiles" section: rules that add labels to and remove them from a request's profiles.
// What update() builds, never changed once built: a pass keeps the set it took alive and matches
// without the section lock.
struct ProfileRuleSet {
    std::vector<Profile> rules;
};

class ProfileSection : public Section {
public:
    ProfileSection();
    // Rebuilds the rule list in item order, disabled rules included; write lock held.
    void update() override;

    // Applies every matching rule, in order, to the connection's labels at the current local time
    // and records the labels in the access-log record. Takes the read lock only to take the rules,
    // then matches (proxy-host patterns take the general section's read lock) and logs verbose
    // rules' changes with no lock held; refreshes the request's settled General values. Never
    // blocks on I/O.
    void profiles_update(CONNECTION_T *conn);
    // The same at the local time `now`.
    void profiles_update(CONNECTION_T *conn, const struct tm &now);

    // The rules in force; takes the read lock only to copy the pointer.
    [[nodiscard]] std::shared_ptr<const ProfileRuleSet> rules_get() { return rules.get(); }

private:
    // Records the labels in the access-log record, logs the verbose rules' changes and refreshes
    // the settled General values: the end of every pass, rules or none.
    static void pass_finish(CONNECTION_T *conn, const std::vector<ProfileChange> &changes);

    RuleSnapshot<ProfileRuleSet> rules{*this};
    // Whether the published set has a rule that could ever apply: set by update() with the write
    // lock held and read without it, so a request that meets no such rule skips the lock. A
    // request racing a load sees the old or the new state, as it would through the lock.
    std::atomic<bool> in_use{false};
};

extern ProfileSection *profile_section;

#include "dirlist.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include <poll.h>
#include <strings.h>

#include "filebuf.h"
#include "log.h"
#include "misc.h"
#include "regexp.h"

namespace {

constexpr size_t FIELDS_WITH_GROUP = 9;     // permissions links owner group size month day time name
constexpr size_t FIELDS_WITHOUT_GROUP = 8;  // the same without the group
constexpr time_t FUTURE_SLACK_SECS = 86400; // a time-of-day date may lie this far ahead (clock skew)

// A listed size: digits only. One that a signed 64-bit length cannot hold is still a size, but an
// unknown one (-1): bodies are relayed with signed counts, where it would wrap.
std::optional<int64_t> size_parse(std::string_view s) {
    if (s.empty() || s.find_first_not_of("0123456789") != s.npos) return std::nullopt;
    int64_t v = 0;
    const char *end = s.data() + s.size();
    auto [p, ec] = std::from_chars(s.data(), end, v);
    if (ec == std::errc::result_out_of_range) return -1;
    if (ec != std::errc() || p != end) return std::nullopt;
    return v;
}

// Whether the client has closed its side or the connection failed; never waits.
bool client_hung_up(int fd) {
    if (fd < 0) return false;
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

// The offset from UTC in force at t, in seconds; false when t cannot be converted.
bool zone_offset(time_t t, long &offset) {
    struct tm local {};
    if (!localtime_r(&t, &local)) return false;
    offset = local.tm_gmtoff;
    return true;
}

// tm read as local time, as mktime reads it. mktime looks at the zone file again on every call
// (a stat per listed entry); localtime_r does not. So the offset in force is taken from localtime_r
// and mktime decides only within a day of a change of offset, where a wall-clock time may be
// missing or doubled.
time_t local_time_of(struct tm tm) {
    struct tm fields = tm;
    const time_t as_utc = timegm(&fields);
    long offset = 0, before = 0, after = 0;
    if (as_utc != -1 && zone_offset(as_utc, offset) && zone_offset(as_utc - 86400, before) &&
        zone_offset(as_utc + 86400, after) && before == offset && after == offset)
        return as_utc - offset;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// Reads "month day time-or-year" into tm; false when it does not parse. A time of day gets
// `year` (years since 1900), or the year before when that lies more than a day after `now`.
bool date_parse(const std::string &month, const std::string &day, const std::string &third, time_t now, int year,
                struct tm &out) {
    const std::string text = month + " " + day + " " + third;
    struct tm tm {};
    const bool has_time = third.find(':') != std::string::npos;
    const char *end = strptime(text.c_str(), has_time ? "%b %d %H:%M" : "%b %d %Y", &tm);
    if (!end || *end != '\0') return false;
    if (has_time) {
        tm.tm_year = year;
        if (local_time_of(tm) > now + FUTURE_SLACK_SECS) tm.tm_year--;
    }
    out = tm;
    return true;
}

// The entry name of a line: the words from `first` on joined with single blanks, a link's target
// cut off, and nothing from the first CR or LF on.
std::string name_of(const std::vector<std::string> &words, size_t first, bool is_link) {
    std::string name;
    for (size_t i = first; i < words.size(); i++) {
        if (i > first) name += ' ';
        name += words[i];
    }
    if (is_link) {
        const size_t arrow = name.find("->", 1);
        if (arrow != std::string::npos) name.resize(name[arrow - 1] == ' ' ? arrow - 1 : arrow);
    }
    const size_t cut = name.find_first_of("\r\n");
    if (cut != std::string::npos) name.resize(cut);
    return name;
}

void unparsable(std::string_view line) {
    putlog(LOG_ERROR, "FTP: unparsable ftp dir entry: %s", std::string(line).c_str());
}

dir_t *first_of(dir_t *e) {
    while (e && e->prev) e = e->prev;
    return e;
}

// Links the entries in vector order and returns the first.
dir_t *relink(const std::vector<dir_t *> &v) {
    for (size_t i = 0; i < v.size(); i++) {
        v[i]->prev = i > 0 ? v[i - 1] : nullptr;
        v[i]->next = i + 1 < v.size() ? v[i + 1] : nullptr;
    }
    return v.empty() ? nullptr : v.front();
}

}  // namespace

dir_t *dir_list_add(dir_t *list, int is_dir, unsigned mode, std::string_view owner, std::string_view group,
                    uint64_t size, const struct tm &tm, std::string_view name) {
    auto entry = std::make_unique<dir_t>();
    entry->is_dir = is_dir;
    entry->mode = mode;
    entry->owner = owner;
    entry->group = group;
    entry->size = size;
    entry->tm = tm;
    entry->when = local_time_of(tm);
    entry->name = name;
    if (is_dir == 1 && (entry->name.empty() || entry->name.back() != '/')) entry->name += '/';
    dir_t *last = list;
    while (last && last->next) last = last->next;
    entry->prev = last;
    dir_t *added = entry.release();  // owned by the list from here on; dir_list_free releases it
    if (last) last->next = added;
    return added;
}

dir_t *dir_list_parse(std::string_view text, time_t now) {
    dir_t *first = nullptr;
    dir_t *last = nullptr;
    size_t fields = 0;  // 0 until the first line with words decides the format
    struct tm local_now {};
    localtime_r(&now, &local_now);
    while (!text.empty()) {
        const size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        text.remove_prefix(lf == text.npos ? text.size() : lf + 1);
        if (string_prefix_nocase(line, "total")) continue;
        if (line.size() >= DIR_LINE_MAX) {
            putlog(LOG_ERROR, "FTP: unparsable ftp dir entry of %zu bytes, limit %zu", line.size() + 1, DIR_LINE_MAX);
            continue;
        }
        std::string_view content = line;
        while (!content.empty() && (content.back() == '\r' || content.back() == ' ')) content.remove_suffix(1);
        const std::vector<std::string> words = string_break(content, ' ');
        if (words.size() == 1 && words[0].empty()) continue;
        if (fields == 0) {
            const auto arrow = std::find(words.begin(), words.end(), "->");
            fields = size_t(arrow - words.begin());
        }
        const bool with_group = fields > FIELDS_WITHOUT_GROUP;
        const size_t need = with_group ? FIELDS_WITH_GROUP : FIELDS_WITHOUT_GROUP;
        if (fields < FIELDS_WITHOUT_GROUP || words.size() < need) {
            unparsable(line);
            continue;
        }
        const size_t at_size = with_group ? 4 : 3;
        const auto size = size_parse(words[at_size]);
        struct tm tm {};
        if (!size || !date_parse(words[at_size + 1], words[at_size + 2], words[at_size + 3], now, local_now.tm_year, tm)) {
            unparsable(line);
            continue;
        }
        const std::string &perms = words[0];
        const std::string name = name_of(words, need - 1, perms[0] == 'l');
        last = dir_list_add(last, perms[0] == 'd' ? 1 : 0, mode_parse(perms), words[2],
                            with_group ? std::string_view(words[3]) : std::string_view("unknown"),
                            uint64_t(std::max<int64_t>(*size, 0)), tm, name);
        last->is_link = perms[0] == 'l' ? 1 : 0;
        last->size_known = *size >= 0;
        if (!first) first = last;
    }
    return first;
}

dir_t *dir_list_parse(const Filebuf &listing) { return dir_list_parse(listing.view_get(), time(nullptr)); }

dir_t *dir_list_filter(dir_t *list, const char *pattern) {
    DirFilterResult result;
    return dir_list_filter(list, pattern, DirFilterBudget(), result);
}

dir_t *dir_list_filter(dir_t *list, const char *pattern, const DirFilterBudget &budget, DirFilterResult &result) {
    result = DirFilterResult();
    list = first_of(list);
    const RegexPtr re = reg_compile(pattern, REG_POSIX_ICASE);
    if (!re) return list;
    std::vector<dir_t *> kept;
    for (dir_t *e = list; e;) {
        if (std::chrono::steady_clock::now() >= budget.deadline) result.end = DirFilterEnd::TIMED_OUT;
        else if (result.names % DIR_FILTER_CHECK_NAMES == 0 && client_hung_up(budget.client_fd))
            result.end = DirFilterEnd::CLIENT_GONE;
        if (result.end != DirFilterEnd::DONE) {
            // The links still name freed entries, so the rest is freed along `next` only.
            for (dir_t *k : kept) std::default_delete<dir_t>()(k);
            while (e) {
                dir_t *next = e->next;
                std::default_delete<dir_t>()(e);
                e = next;
            }
            return nullptr;
        }
        dir_t *next = e->next;
        const int rc = reg_exec(re.get(), e->name);
        result.names++;
        if (rc == REG_POSIX_LIMIT) result.limited++;
        if (rc == 0)
            kept.push_back(e);
        else
            std::default_delete<dir_t>()(e);
        e = next;
    }
    return relink(kept);
}

dir_t *dir_list_sort(dir_t *list, int order, int field) {
    list = first_of(list);
    if (field != DIR_SORT_NAME && field != DIR_SORT_SIZE && field != DIR_SORT_DATE) return list;
    std::vector<dir_t *> v;
    for (dir_t *e = list; e; e = e->next) v.push_back(e);
    const bool descending = order == 1;
    std::stable_sort(v.begin(), v.end(), [&](const dir_t *a, const dir_t *b) {
        switch (field) {
        case DIR_SORT_NAME: {
            const int c = strcasecmp(a->name.c_str(), b->name.c_str());
            return descending ? c > 0 : c < 0;
        }
        case DIR_SORT_SIZE:
            if (a->is_dir != b->is_dir) return descending ? a->is_dir < b->is_dir : a->is_dir > b->is_dir;
            return descending ? a->size > b->size : a->size < b->size;
        default: return descending ? a->when > b->when : a->when < b->when;
        }
    });
    return relink(v);
}

void dir_list_free(dir_t *entry) {
    for (dir_t *e = first_of(entry); e;) {
        dir_t *next = e->next;
        std::default_delete<dir_t>()(e);
        e = next;
    }
}

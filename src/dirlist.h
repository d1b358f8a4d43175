#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

class Filebuf;

// FTP directory listings: the text of a LIST command in the Unix long style, parsed into a doubly
// linked list of entries, filtered, sorted and freed. A list is handled through its first entry;
// functions that change a list return its new first entry. A list belongs to the one request that
// parsed it.

// One listing entry. The entry owns its strings; the list owns its entries (dir_list_free).
struct dir_t {
    dir_t *next = nullptr;  // neighbours; null at the ends
    dir_t *prev = nullptr;
    int is_dir = 0;         // 1 when the permission text begins with "d"
    unsigned mode = 0;      // permission bits of the permission text
    std::string owner;
    std::string group;      // "unknown" in the eight-field format
    uint64_t size = 0;      // bytes; 0 when the size is unknown
    // false when the listed size does not fit a signed 64-bit length: no body length can be taken
    // from it, so the size is unknown rather than wrapped
    bool size_known = true;
    struct tm tm {};        // the date as listed
    time_t when = 0;        // tm taken as local time
    std::string name;       // a directory's name ends with "/"
    int is_link = 0;        // 1 when the permission text begins with "l": size and date are the link's
};

// A listing line longer than this, line end included, is unparsable: real entries, a link's target
// and all, stay far below it, and a line of one-letter words would otherwise become millions of
// separate words.
constexpr size_t DIR_LINE_MAX = 8192;

// Sort fields of dir_list_sort.
constexpr int DIR_SORT_NAME = 1;
constexpr int DIR_SORT_SIZE = 2;
constexpr int DIR_SORT_DATE = 3;

// Parses a listing. Lines beginning with "total" are skipped; the format (nine fields with group,
// eight without) is chosen on the first line with words; every line that does not fit it is
// logged "FTP: unparsable ftp dir entry: %s" and skipped, a line over DIR_LINE_MAX before it is
// split into words (and logged by its length). A size of digits too large for a signed
// 64-bit length leaves the entry with an unknown size (size_known false). Time-of-day dates take
// the year of `now` (local time), or the year before when that would put them more than a day
// after `now`.
// Returns the first entry of a new list, or null when no line parsed.
[[nodiscard]] dir_t *dir_list_parse(std::string_view text, time_t now);
[[nodiscard]] dir_t *dir_list_parse(const Filebuf &listing);
// Appends a new entry to the list of `list` (null starts a list) and returns it. `when` is set
// from tm; a directory (is_dir exactly 1) gets a trailing "/" on its name when it has none.
dir_t *dir_list_add(dir_t *list, int is_dir, unsigned mode, std::string_view owner, std::string_view group,
                    uint64_t size, const struct tm &tm, std::string_view name);
// Frees every entry whose name does not match `pattern` (case-insensitive). A pattern that does
// not compile leaves the list as it is. Returns the new first entry (null when none is left).
[[nodiscard]] dir_t *dir_list_filter(dir_t *list, const char *pattern);

// Names filtered between two looks at the client: a look is a system call, a name at most one
// match limit's worth of work.
constexpr uint64_t DIR_FILTER_CHECK_NAMES = 16;

// What may end a filter early: the pattern comes from the client, so its cost is bounded by the
// request's time budget, and it stops once nobody waits for the page.
struct DirFilterBudget {
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    int client_fd = -1;  // looked at with a zero-timeout poll for a hang-up; -1: not looked at
};

enum class DirFilterEnd { DONE, TIMED_OUT, CLIENT_GONE };

// What a budgeted filter did.
struct DirFilterResult {
    DirFilterEnd end = DirFilterEnd::DONE;
    uint64_t names = 0;    // names matched before the filter ended
    uint64_t limited = 0;  // of these, names whose match gave up on a limit: dropped as not matching
};

// dir_list_filter within `budget`. Ended early, it frees the whole list and returns null, so no
// partial listing can pass for the filtered one. Blocks on nothing.
[[nodiscard]] dir_t *dir_list_filter(dir_t *list, const char *pattern, const DirFilterBudget &budget,
                                     DirFilterResult &result);
// Stable sort: order 0 ascending, 1 descending; field DIR_SORT_NAME (case-insensitive),
// DIR_SORT_SIZE (directories first when ascending, last when descending) or DIR_SORT_DATE; any
// other field leaves the order. Returns the new first entry.
[[nodiscard]] dir_t *dir_list_sort(dir_t *list, int order, int field);
// Frees the whole list `entry` belongs to. Null does nothing.
void dir_list_free(dir_t *entry);

struct DirListFree {
    void operator()(dir_t *list) const { dir_list_free(list); }
};
// Owner of a whole list through its first entry.
using DirListPtr = std::unique_ptr<dir_t, DirListFree>;

#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "misc.h"

class CGIMap;
class Filebuf;
class TiXmlDocument;
class TiXmlElement;
class XmlElement;

// The section names, in the order start-up constructs the sections.
constexpr std::array<std::string_view, 19> SECTION_NAMES = {
    "access",    "url-filtering", "cache",          "general",        "dnsbl",
    "network",   "header-filtering", "templates",   "cookies-filtering", "rewrite",
    "cProfiles", "ftp",           "profiles",       "mime-filtering", "redirect",
    "keywords-filtering", "forward", "clamav",      "urlblacklist"};

// The longest value a configuration form may give one field; a longer one is a form error.
constexpr size_t FORM_VALUE_MAX = 64 * 1024;
// Form keys "F0" to "F999" exist, so a field vector edited by forms has at most this many fields.
constexpr size_t FORM_FIELDS_MAX = 1000;
// The form error of an entry id that names no entry the form may change.
constexpr std::string_view FORM_NO_ENTRY = "Entry ID doesn't exist";

// Value parsers. Each throws ConfigError for a malformed text and logs nothing.
// Leading white space, an optional sign and decimal digits, nothing after; "" gives 0 and a
// value beyond 32 bits gives INT_MAX or INT_MIN.
[[nodiscard]] int string_to_int(std::string_view text);
// As string_to_int, unsigned 32-bit: a leading minus wraps ("-1" is 4294967295) and a value
// beyond 32 bits gives 4294967295.
[[nodiscard]] uint32_t string_to_uint(std::string_view text);
// Leading white space and a floating-point number, nothing after; "" gives 0.
[[nodiscard]] double string_to_double(std::string_view text);
// A size: optional blanks, decimal digits, then optionally blanks and one unit word (k, kb,
// kbit: 1024; m, mb, mbit: 2^20; g, gb, gbit: 2^30; any case); words after the unit are
// ignored. A size that does not fit 32 bits is refused, never wrapped.
[[nodiscard]] uint32_t string_to_filesize(std::string_view text);
// As string_to_filesize, refusing only sizes beyond 64 bits.
[[nodiscard]] uint64_t string_to_longfilesize(std::string_view text);
// A dotted IPv4 address (leading spaces skipped, an empty part counts as 0) as a number whose
// most significant byte is the first part.
[[nodiscard]] uint32_t address_to_int(std::string_view text);

// An inclusive range of IPv4 addresses; a low bound above the high one holds nothing.
struct IpRange {
    std::string low_text;
    uint32_t low = 0;
    std::string high_text;
    uint32_t high = 0;

    IpRange() = default;
    // "a", "a-b", "-b" or "a-"; an empty side is the lowest or highest address, the empty
    // text is every address. Throws ConfigError.
    explicit IpRange(std::string_view text);
    // True when the address text is in the range; false for a text that is not an address.
    [[nodiscard]] bool has(std::string_view address) const noexcept;
};

// Comma-separated address ranges; an empty list holds every address.
class IpRangeList {
public:
    std::string text;  // the source text of the last parse
    std::vector<IpRange> ranges;

    IpRangeList() = default;
    // Throws ConfigError at the first bad range.
    explicit IpRangeList(std::string_view text);
    // Appends the ranges of `text`; on ConfigError the list is left as it was.
    void parse(std::string_view text);
    void clear();
    [[nodiscard]] bool empty() const { return ranges.empty(); }
    // True for every text when the list is empty, else when some range holds the address; a
    // text that is not an address is in no range. Never throws.
    [[nodiscard]] bool has(std::string_view address) const noexcept;
};

// An inclusive range of ports, each bound 1 to 65535.
struct PortRange {
    int low = 0;
    int high = 0;

    PortRange() = default;
    // "p" or "p-q"; throws ConfigError.
    explicit PortRange(std::string_view text);
    [[nodiscard]] bool has(int port) const { return port >= low && port <= high; }
};

// Comma-separated port ranges; an empty list holds every port.
class PortRangeList {
public:
    std::vector<PortRange> ranges;

    PortRangeList() = default;
    explicit PortRangeList(std::string_view text);
    // Appends the ranges of `text`; on ConfigError the list is left as it was.
    void parse(std::string_view text);
    void clear() { ranges.clear(); }
    [[nodiscard]] bool empty() const { return ranges.empty(); }
    [[nodiscard]] bool has(int port) const;
};

// One listener a rule names: "*" for any address or a dotted IPv4 address as the listener
// reports it, a colon and a port 1 to 65535. A blank, a port name or a non-canonical address
// would never match the listener, which turns a deny rule into no rule, so they are refused.
struct LocalAddress {
    std::string address;  // "*" or the dotted address
    int port = 0;

    LocalAddress() = default;
    // Throws ConfigError.
    explicit LocalAddress(std::string_view text);
    [[nodiscard]] bool has(std::string_view ip, int local_port) const {
        return local_port == port && (address == "*" || address == ip);
    }
};

// The scores a category rule takes: "min-max", split at the last "-" so that a negative low bound
// can be written, an empty side being 0 ("-5" is 0 to 5, "5-" is 5 to 0); or one number for both
// bounds. Each number is decimal with an optional minus sign and fits an int; nothing else is taken,
// since a rule whose range does not parse would apply to no site.
struct ScoreRange {
    int min = 0;
    int max = 0;

    ScoreRange() = default;
    // Throws ConfigError, also for an empty text.
    explicit ScoreRange(std::string_view text);
};

// Kinds of field value; the code is the position in the schema keyword table.
enum class FieldType : int {
    INT = 0,
    UINT = 1,
    BOOL = 2,
    STRING = 3,
    STRING_SELECT_ONE = 4,
    STRING_SELECT_MANY = 5,
    STRING_LIST = 6,
    IP_RANGE_LIST = 7,
    PORT_RANGE_LIST = 8,
    RESERVED = 9,  // no schema keyword produces it
    STRING_RANGE = 10,
    INT_RANGE = 11,
    FILE_SIZE = 12,
    MULTILINE_STRING = 13,
    LONG_FILE_SIZE = 14,
    DOUBLE = 15,
    LOCAL_ADDRESS_LIST = 16,  // comma-separated LocalAddress texts, kept in string_list
    SCORE_RANGE = 17,         // a ScoreRange text or empty, kept in value_text
};

// A configuration value of the document that does not parse for its field.
struct ConfigFlaw {
    std::string section;
    std::string element;  // the rule list's name for an entry, empty for an option
    std::string field;
    std::string nature;
    std::string value;

    // The "flawed XML file, ..." line.
    [[nodiscard]] std::string message() const;
    // Logs message() at LOG_ERROR and stops the process through the fatal assertion.
    [[noreturn]] void error_log() const;
};

// One typed value of a section's options or of a rule-list entry. Derived sections read
// fields by position and may keep pointers to the parsed members for the whole run: loads and
// form actions assign values in place.
class Field {
public:
    bool schema_enabled = true;  // a disabled field is not loaded, shown or read from forms
    std::string name;
    FieldType type = FieldType::STRING;
    std::string title;  // form label, named in form errors
    std::string help;
    int input_size = 20;
    int range_min = 0;  // INT_RANGE bounds, inclusive
    int range_max = 0;
    bool optional = false;  // carries an active flag
    bool active = false;
    int int_value = 0;  // INT, BOOL, choice index or mask, first STRING_RANGE index, INT_RANGE low
    int int_value2 = 0;  // second STRING_RANGE index, INT_RANGE high
    uint32_t uint_value = 0;  // UINT, FILE_SIZE
    uint64_t long_value = 0;  // LONG_FILE_SIZE
    std::string value_text;  // what the document stores and the forms show
    StringList string_list;
    IpRangeList ip_ranges;
    PortRangeList port_ranges;
    StringSelectVector choices;
    StringSelectVector choices2;  // the "to" side of a STRING_RANGE
    double double_value = 0;

    // A field of a non-choice type with its schema default; INT, UINT, BOOL, FILE_SIZE,
    // LONG_FILE_SIZE and INT_RANGE (its bounds "min,max") parse it and throw ConfigError.
    Field(bool enabled, std::string name, std::string title, std::string help, std::string default_text,
          FieldType type, bool optional);
    // A choice-typed field (STRING_SELECT_ONE, STRING_SELECT_MANY, STRING_RANGE) with its list.
    Field(bool enabled, std::string name, std::string title, std::string help, const StringSelectVector &list,
          FieldType type, bool optional);

    // Schema keyword to type; an unknown keyword is a fatal assertion.
    [[nodiscard]] static FieldType type_get(std::string_view keyword);
    [[nodiscard]] static bool is_choice(FieldType type);

    // Clears active and the lists; a STRING_SELECT_MANY also loses its text, mask and selection.
    void zero();
    // The choice values joined by ",".
    [[nodiscard]] std::string possible_values() const;
    // What the type expects, for messages ("an integer", ...).
    [[nodiscard]] std::string nature() const;
    // Parses value_text into the typed members by the document rules. Throws ConfigError for a
    // text that fails; the typed members then keep their previous values.
    void document_parse();

    // Defined with the document code (xml.cpp):
    // Loads the field from the cursor's element named `name`. Returns 1 when loaded or left
    // alone (disabled or inactive), 0 when the text does not parse (value_text holds it, the
    // typed members are unchanged). Throws ConfigError when an optional field's element is
    // missing or its "active" attribute is neither true nor false.
    [[nodiscard]] int load(const XmlElement &cursor);
    // Appends this field as a child element of `parent`.
    void save(TiXmlElement *parent) const;
    // The flaw of a text that did not load, as the cursor names it.
    [[nodiscard]] ConfigFlaw flaw_get(const XmlElement &cursor) const;

    // Reads the field as form field `n` ("F<n>", "F<n>_active", "F<n>_<choice>", "F<n>_2").
    // Nothing for a hidden field; an optional one first takes its active flag and, inactive,
    // keeps its value. Throws ConfigError for an input that does not parse, names no choice,
    // is longer than FORM_VALUE_MAX or holds a NUL, or CR or LF outside a multi-line string; the field may
    // then be half changed, so callers read into a copy.
    void read(const CGIMap &args, int n);
    // Appends the read-only row of an entry box ("entryfieldodd" when `odd`, else
    // "entryfieldeven") and flips `odd`. Nothing for a hidden field, an inactive optional one or
    // an empty non-optional one. Title and value are HTML-escaped. Reads the general section's
    // line length (its read lock), so the caller holds no section lock.
    void display(Filebuf &page, bool &odd) const;
    // Appends the form row of field `n` with its current value, flipping `odd` as display does;
    // nothing for a hidden field. Every text is HTML-escaped, tool-tip texts for a script string.
    void dialog_display(Filebuf &page, const CGIMap &args, int n, bool &odd) const;
    // Logs the "flawed XML file" line for this field and stops the process.
    [[noreturn]] void error_log(const XmlElement &cursor) const;
};

// An ordered set of fields; a field's index is its identity.
class FieldVector : public std::vector<Field> {
public:
    // Builds a field list from the children of a "global" or template element of the section
    // file; a structural error or a default that does not parse stops the process.
    [[nodiscard]] static FieldVector parse(std::string_view section, const TiXmlElement *list,
                                           const std::map<std::string, StringSelectVector> &choice_lists);
    // Appends every field as a child element of `parent` (xml.cpp).
    void save(TiXmlElement *parent) const;
    // The read-only rows of the fields, the first shown one "entryfieldeven".
    void display(Filebuf &page) const;
    // The form rows of the fields, keyed by position.
    void dialog_display(Filebuf &page, const CGIMap &args) const;
    // Reads every field from the form; returns one "<title> must be <nature>" per field that
    // did not parse (the others are read all the same).
    [[nodiscard]] StringList read(const CGIMap &args);
};

class Subsection;
struct regex_posix_t;
struct CONNECTION_T;

// One rule-list entry. Every construction, copies and moves included, takes a fresh id from
// the process-wide counter, so no two entries ever share one.
class Item {
public:
    static std::atomic<int> count;

    int id;
    std::string section;
    std::string subsection;
    FieldVector fields;  // same count, order and types as the list's template

    // A new entry holding a copy of the list's template.
    explicit Item(const Subsection &list);
    Item(const Item &other);
    Item(Item &&other) noexcept;
    // Takes the other's values and a fresh id.
    Item &operator=(const Item &other);
    Item &operator=(Item &&other) noexcept;
    ~Item() = default;

    [[nodiscard]] int id_get() const { return id; }

    // Appends the read-only entry box: its rows, then the Edit, Delete and Clone links and, with
    // `shift_links`, the Up, Down, Top and Bottom links, all naming this entry's id. Holds no
    // lock and takes the general section's: callers show a copy.
    void display(Filebuf &page, bool shift_links) const;
    // FieldVector::read of the entry's fields.
    [[nodiscard]] StringList read(const CGIMap &args);
    // 1 when some field (hidden ones included) has a name that `name_re` matches and a text
    // that `value_re` matches, a null pattern matching everything; 0 otherwise and always 0 for
    // an entry without fields.
    [[nodiscard]] int match(const regex_posix_t *name_re, const regex_posix_t *value_re) const;
};

class ItemList : public std::list<Item> {
public:
    // The first entry with a reserved-type field whose text equals `text`, or null.
    [[nodiscard]] Item *find(std::string_view text);
};

// A named rule list of a section and the template its entries copy.
class Subsection {
public:
    bool schema_enabled = true;  // false hides the list from the forms only
    std::string section;
    std::string name;
    std::string comment;
    std::string desc;
    ItemList items;
    FieldVector fields;  // the template

    Subsection(bool enabled, std::string section, std::string name, std::string comment, std::string desc,
               FieldVector fields);
};

// Where item_iterator_get found an entry.
struct ItemPosition {
    bool found = false;
    Subsection *list = nullptr;  // null when not found
    ItemList::iterator it;
};

// The read side of a read-write section lock. Every request consults many sections, each with
// a short read hold, so a single reader count would be one cache line written by every worker:
// instead each thread counts its holds in a record of its own, one count per lock, so a request
// touches one or two lines of its thread's own whatever sections it reads. A writer raises its
// flag and waits for every thread's count of its lock to empty. Readers that meet a raised flag
// wait for the writer to finish, except a thread that already holds the read side, which may
// take it again. Threads beyond the records, and every reader of a lock beyond the counts a
// record has, share a plain read-write lock that the writer takes last. A hold is released by
// the thread that took it.
class SectionRwLock {
public:
    static constexpr size_t SLOTS = 128;  // threads with a record of their own
    static constexpr size_t LOCKS = 32;   // live locks whose readers count in the records

    SectionRwLock();
    ~SectionRwLock();
    SectionRwLock(const SectionRwLock &) = delete;
    SectionRwLock &operator=(const SectionRwLock &) = delete;

    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();

private:
    int index = -1;                       // this lock's count in every record; -1: none was free
    std::atomic<bool> is_writing{false};  // set while a writer drains or holds
    std::mutex writer;                    // held by the writer throughout; a blocked reader waits on it
    std::shared_mutex overflow;           // the read side of readers without a count
};

// Base of every configuration section: options and rule lists whose shape comes from the
// section file (sectionxml), and the one lock that guards them.
//
// Locking: a Section is a shared lockable. Readers hold std::shared_lock<Section> while they
// consult options and compiled rules; loads and form actions hold std::unique_lock<Section>
// and end with update() inside it. In mutex mode readers are serialised too. The lock is taken
// after documentlock and never held across I/O, logging or another section's lock (except
// where a caller's documented order says so).
class Section {
public:
    // Every constructed section by name, in byte-wise name order. Filled at start-up only and
    // read without a lock afterwards; a later section of the same name replaces the earlier.
    static std::map<std::string, Section *> map;

    // Reads the section's schema from sectionxml and enters it in map. Any structural error of
    // the section file, or a default that does not parse, stops the process.
    Section(std::string_view name, int lock_mode);
    Section(const Section &) = delete;
    Section &operator=(const Section &) = delete;
    // Rebuilds the section's compiled state from its fields and items, with the write lock
    // held. Builds the new state aside and swaps it in at the end; may throw ConfigError,
    // which leaves the old state.
    virtual void update() = 0;
    virtual ~Section();

    // Shared-lockable interface (for std::shared_lock and std::unique_lock).
    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();

    // Mutex mode only (a fatal assertion otherwise): the section mutex, and waits on the
    // caller's condition variable with it.
    [[nodiscard]] std::unique_lock<std::mutex> mutex_lock();
    // The section mutex when it is free at once, else a lock that owns nothing; never waits.
    [[nodiscard]] std::unique_lock<std::mutex> mutex_try_lock();
    void cond_wait(std::condition_variable &cond, std::unique_lock<std::mutex> &held);
    // Returns false when the deadline passed.
    bool cond_timedwait(std::condition_variable &cond, std::unique_lock<std::mutex> &held,
                        std::chrono::steady_clock::time_point deadline);

    // One value read under the read lock.
    [[nodiscard]] int atomic_read(const int *value);
    [[nodiscard]] int atomic_read(const unsigned int *value);
    [[nodiscard]] int atomic_read(const long *value);
    [[nodiscard]] int atomic_read(const unsigned long *value);

    [[nodiscard]] std::string name_get();
    [[nodiscard]] std::string comment_get();

    // Lookups; the caller holds the section lock.
    [[nodiscard]] Subsection *subsection_get(std::string_view list_name);
    [[nodiscard]] ItemPosition item_iterator_get(int id);
    [[nodiscard]] Item *item_get(int id);  // null when no entry has the id

    // Runs update() for a caller that holds the write lock. Returns the reason when it failed
    // (the old state stays), empty when it succeeded, for the caller to log once unlocked.
    [[nodiscard]] std::string update_locked();
    // Takes the write lock, runs update() and logs a failure after releasing it, then runs
    // update_io().
    void update_now();
    // The blocking part of a rebuild (reading files, making directories), which update() only
    // notes as due: run by whoever ran update() once every lock is released. Nothing by default.
    virtual void update_io() {}
    // True once update() has run.
    [[nodiscard]] bool updated_get();

    // Rewrites this section's element of the configuration document (xml.cpp). Takes the read
    // lock; the caller holds documentlock.
    void save(TiXmlDocument &doc);

    // Configuration forms. Each copies what it shows under the read lock and formats the copy
    // after releasing it; every text is HTML-escaped. The caller holds no section lock and not
    // documentlock.
    // The section page: the options form (with `errors` above it) unless "matchname" or
    // "matchvalue" asks for a search, then every shown rule list with the entries the search keeps.
    void interface(Filebuf &page, CGIMap &args, CONNECTION_T *conn, const StringList &errors);
    // The entry dialog of rule list "subsection": the form for entry "id", or for a new entry
    // without one; with `errors` the errors instead of the form. Nothing for a hidden or missing
    // list; "Entry ID doesn't exist" for an id of no entry of that list.
    void interface_dialog(Filebuf &page, CGIMap &args, CONNECTION_T *conn, const StringList &errors);
    // Applies "action" ("global", "add", "edit", "delete", "clone", "shift") and returns the form
    // errors, empty on success. A change is read into a copy that replaces the live values only
    // when every field parsed. Holds the write lock across the change and update(), whose failure
    // reason joins the errors; then runs update_io() and stores documentsynctime.
    [[nodiscard]] StringList interface_action(Filebuf &page, CGIMap &args, CONNECTION_T *conn);
    // The radio pair of an "enabled" first option, under the read lock. Not used by the forms.
    void display_enabled(Filebuf &page);

    const int lock_mode;  // 0 read-write lock, 1 mutex
    const std::string name;
    std::string comment;
    std::string desc;
    FieldVector fields;  // the options
    std::vector<Subsection> subsections;

private:
    SectionRwLock rwlock;
    std::mutex mutex;
    bool has_updated = false;  // guarded by the section lock
};

// A formatted interface message (at most 8095 characters). Nothing raises it.
class InterfaceError {
public:
    explicit InterfaceError(const char *format, ...) __attribute__((format(printf, 2, 3)));
    [[nodiscard]] const std::string &message_get() const { return message; }

private:
    std::string message;
};

// The immutable rule set a section publishes. update() builds a new set aside and publishes it with
// the owner's write lock held; a reader takes the set in force under the read lock and consults it
// after releasing it, so no rule is matched under the lock and a set held across a reload stays
// whole. Copies of the holder are not made: it lives in its section.
template <class Rules>
class RuleSnapshot {
public:
    // Starts with `first`, or an empty set.
    explicit RuleSnapshot(Section &owner, std::shared_ptr<const Rules> first = std::make_shared<const Rules>())
        : owner(owner), current(std::move(first)) {}
    RuleSnapshot(const RuleSnapshot &) = delete;
    RuleSnapshot &operator=(const RuleSnapshot &) = delete;

    // The set in force; takes the owner's read lock, which the caller must not hold.
    [[nodiscard]] std::shared_ptr<const Rules> get() const {
        std::shared_lock guard(owner);
        return current;
    }
    // The set in force, for a caller that holds the owner's lock.
    [[nodiscard]] const std::shared_ptr<const Rules> &locked_get() const { return current; }
    // Swaps in a new set; the owner's write lock held.
    void publish(std::shared_ptr<const Rules> fresh) { current = std::move(fresh); }

private:
    Section &owner;
    std::shared_ptr<const Rules> current;  // guarded by the owner's lock; never null
};

// Checks the schema of every section in SECTION_NAMES against the section file, as their
// constructors will, so a broken file stops start-up even before all sections exist.
void section_schema_check();

// Runs update() once for every section in map that has never run it (its element was
// missing from the configuration, or its load ended early).
void section_update_unbuilt();

/*
 * Holds the configuration model: each section reads its schema of options, choice lists, templates
 * and rule lists from the section XML when it is built. Fields parse and check typed text values,
 * and items are rule entries made of fields. Every section is guarded either by a plain mutex or
 * by SectionRwLock, a reader-writer lock whose readers only touch a counter of their own thread.
 * The web forms copy what they show under the read lock and render without it. A form change is
 * made under the write lock, then update() rebuilds the section's derived state, and a refused
 * rebuild puts the earlier options or rule list back before the lock is released.
 */
#include "section.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <optional>
#include <thread>
#include <utility>

#include <tinyxml.h>

#include "filebuf.h"
#include "general.h"
#include "interface.h"
#include "log.h"
#include "mem.h"
#include "misc.h"
#include "regexp.h"
#include "xml.h"

// Every constructed section by name; a later section with the same name takes over the entry, and
// the destructor removes only an entry that still points to itself.
std::map<std::string, Section *> Section::map;
// The source of item ids: every construction and every assignment of an Item draws the next value,
// so an id names one object, not one logical entry.
std::atomic<int> Item::count{0};

namespace {

// Schema keywords by type code; code 9 has none.
constexpr std::array<std::string_view, 18> TYPE_KEYWORDS = {
    "INT",        "UINT",     "BOOL",     "STRING",           "STRING_SELECT_ONE", "STRING_SELECT_MANY",
    "STRING_LIST", "IP_RANGE_LIST", "PORT_RANGE_LIST", "", "STRING_RANGE", "INT_RANGE",
    "FILE_SIZE",  "MULTILINE_STRING", "LONG_FILE_SIZE", "DOUBLE", "LOCAL_ADDRESS_LIST", "SCORE_RANGE"};

// Every size unit is a power of 1024, the bit spellings kbit, mbit and gbit included, so "1mbit"
// reads as 1048576.
constexpr uint64_t KIB = 1024;

// The six C white-space characters, tested directly so that the locale plays no part in parsing.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }


// A whole signed decimal token in the manner of strtol: leading white space, an optional
// sign, at least one digit and nothing after. The magnitude saturates instead of wrapping.
struct SignedNumber {
    bool negative = false;
    uint64_t magnitude = 0;
};

std::optional<SignedNumber> signed_parse(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && is_space(s[i])) i++;
    SignedNumber n;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) n.negative = s[i++] == '-';
    const size_t first = i;
    for (; i < s.size() && is_digit(s[i]); i++) {
        const uint64_t d = uint64_t(s[i] - '0');
        // Saturating at UINT64_MAX lets callers clamp or refuse a too-large number instead of
        // seeing a wrapped one: twenty nines yield UINT64_MAX.
        n.magnitude = n.magnitude > (UINT64_MAX - d) / 10 ? UINT64_MAX : n.magnitude * 10 + d;
    }
    // At least one digit is needed and nothing may follow the digits, not even blanks: " 12" and
    // "-7" are accepted, "12 " and "+" are not.
    if (i == first || i != s.size()) return std::nullopt;
    return n;
}

// A strtol-style number that must lie within [min, max].
std::optional<long> bounded_parse(std::string_view s, long min, long max) {
    const auto n = signed_parse(s);
    // Refusing magnitudes above LONG_MAX keeps the negation below from overflowing, for either
    // sign.
    if (!n || n->magnitude > uint64_t(LONG_MAX)) return std::nullopt;
    const long v = n->negative ? -long(n->magnitude) : long(n->magnitude);
    if (v < min || v > max) return std::nullopt;
    return v;
}

std::optional<uint32_t> address_parse(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    const StringList parts(text, '.');
    if (parts.size() != 4) return std::nullopt;
    uint32_t address = 0;
    for (const auto &p : parts) {
        long byte = 0;
        if (!p.empty()) {
            const auto v = bounded_parse(p, 0, 255);
            if (!v) return std::nullopt;
            byte = *v;
        }
        address = address << 8 | uint32_t(byte);
    }
    return address;
}

uint64_t filesize_parse(std::string_view text, uint64_t limit) {
    size_t i = 0;
    while (i < text.size() && is_space(text[i])) i++;
    const size_t first = i;
    uint64_t n = 0;
    for (; i < text.size() && is_digit(text[i]); i++) {
        const uint64_t d = uint64_t(text[i] - '0');
        // The overflow test is made per digit against the caller's limit, so the running value
        // never exceeds it before the unit is applied.
        if (n > (limit - d) / 10) throw ConfigError("file size too large");
        n = n * 10 + d;
    }
    if (i == first) throw ConfigError("file size is not a number");
    while (i < text.size() && is_space(text[i])) i++;
    size_t end = i;
    while (end < text.size() && !is_space(text[end])) end++;
    const std::string_view unit = text.substr(i, end - i);
    uint64_t factor;
    if (unit.empty())
        factor = 1;
    else if (string_equal_nocase(unit, "k") || string_equal_nocase(unit, "kb") || string_equal_nocase(unit, "kbit"))
        factor = KIB;
    else if (string_equal_nocase(unit, "m") || string_equal_nocase(unit, "mb") || string_equal_nocase(unit, "mbit"))
        factor = KIB * KIB;
    else if (string_equal_nocase(unit, "g") || string_equal_nocase(unit, "gb") || string_equal_nocase(unit, "gbit"))
        factor = KIB * KIB * KIB;
    else
        throw ConfigError("unknown file size unit");
    // A second bound covers the unit: with limit UINT32_MAX, "4G" throws because 4 > 4294967295 /
    // 1073741824 = 3, while "3G" gives 3221225472.
    if (n > limit / factor) throw ConfigError("file size too large");
    return n * factor;
}

const char *element_text(const TiXmlElement *e) {
    // Gives the text of an element's first child only when that child is a text node; a null
    // element, an empty one or one whose first child is an element all give null.
    if (!e) return nullptr;
    const TiXmlNode *first = e->FirstChild();
    const TiXmlText *text = first ? first->ToText() : nullptr;
    return text ? text->Value() : nullptr;
}

std::optional<FieldType> type_find(std::string_view keyword) {
    // The empty keyword is refused first, or it would match the empty entry of TYPE_KEYWORDS.
    if (keyword.empty()) return std::nullopt;
    for (size_t i = 0; i < TYPE_KEYWORDS.size(); i++)
        if (TYPE_KEYWORDS[i] == keyword) return FieldType(i);
    return std::nullopt;
}

// What a type expects, for the types whose phrase needs nothing but the type.
std::string plain_nature(FieldType type) {
    // The choice types and INT_RANGE fall to the default and return empty text; Field::nature
    // builds their phrase from the field's own choices or bounds.
    switch (type) {
    case FieldType::INT: return "an integer";
    case FieldType::UINT: return "a positive integer";
    case FieldType::BOOL: return "true or false";
    case FieldType::STRING: return "a string";
    case FieldType::STRING_LIST: return "a string list";
    case FieldType::IP_RANGE_LIST: return "an IP range list (see manual)";
    case FieldType::PORT_RANGE_LIST: return "a port range list (see manual)";
    case FieldType::FILE_SIZE:
    case FieldType::LONG_FILE_SIZE: return "a file size (for example 120, 10K, 1M)";
    case FieldType::MULTILINE_STRING: return "a multi-line string";
    case FieldType::DOUBLE: return "a floating point number";
    case FieldType::LOCAL_ADDRESS_LIST: return "a list of address:port pairs (* for any address)";
    case FieldType::SCORE_RANGE: return "two numbers joined by - or one number";
    default: return "";
    }
}

// A structural fault of the section file: says what is wrong, then the fatal assertion names
// the function that found it.
#define SCHEMA_REQUIRE(cond, ...)                                   \
    do {                                                            \
        if (!(cond)) [[unlikely]] {                                 \
            putlog(LOG_ERROR, __VA_ARGS__);                         \
            fatal_assertion(__FILE__, __LINE__, __func__);          \
        }                                                           \
    } while (0)

// The parts of one section's schema, moved into the Section by its constructor.
struct SectionSchema {
    std::string comment;
    std::string desc;
    FieldVector fields;
    std::vector<Subsection> subsections;
};

// Reads one section's schema from sectionxml; a structural fault stops the process.
SectionSchema schema_read(const std::string &name) {
    // Below the named section element, comment and desc must hold text, select holds named choice
    // lists, global the options, template named field lists, and subsection the rule lists.
    SCHEMA_REQUIRE(sectionxml != nullptr, "section file: not loaded while reading section %s", name.c_str());
    const TiXmlElement *root = sectionxml->FirstChildElement("section");
    SCHEMA_REQUIRE(root != nullptr, "section file: root element section missing");
    const TiXmlElement *s = root->FirstChildElement(name.c_str());
    SCHEMA_REQUIRE(s != nullptr, "section file: section %s missing", name.c_str());

    SectionSchema schema;
    const char *comment = element_text(s->FirstChildElement("comment"));
    SCHEMA_REQUIRE(comment != nullptr, "section file: section %s: comment missing", name.c_str());
    const char *desc = element_text(s->FirstChildElement("desc"));
    SCHEMA_REQUIRE(desc != nullptr, "section file: section %s: desc missing", name.c_str());
    schema.comment = comment;
    schema.desc = desc;

    std::map<std::string, StringSelectVector> choice_lists;
    // Each child of select is one choice list named by its element; each grandchild is one choice
    // whose value is its element name and whose title falls back to that name.
    if (const TiXmlElement *select = s->FirstChildElement("select")) {
        for (const TiXmlElement *list = select->FirstChildElement(); list; list = list->NextSiblingElement()) {
            StringSelectVector choices;
            for (const TiXmlElement *c = list->FirstChildElement(); c; c = c->NextSiblingElement()) {
                StringSelect choice;
                choice.value = c->Value();
                const char *title = element_text(c->FirstChildElement("comment"));
                choice.comment = title ? title : choice.value;
                const char *selected = element_text(c->FirstChildElement("value"));
                // A choice starts selected only when its value element reads true, in any letter
                // case.
                choice.selected = selected && string_equal_nocase(selected, "true");
                const char *help = element_text(c->FirstChildElement("desc"));
                choice.desc = help ? help : "";
                choices.push_back(std::move(choice));
            }
            choice_lists[list->Value()] = std::move(choices);
        }
    }

    const TiXmlElement *global = s->FirstChildElement("global");
    SCHEMA_REQUIRE(global != nullptr, "section file: section %s: global missing", name.c_str());
    // Choice-typed fields name their list in their value text, which is why the choice lists are
    // read before any field list.
    schema.fields = FieldVector::parse(name, global, choice_lists);
    // FORM_FIELDS_MAX bounds how many options one section may declare; going past it stops the
    // process here.
    SCHEMA_REQUIRE(schema.fields.size() <= FORM_FIELDS_MAX, "section file: section %s: %zu options, limit %zu",
                   name.c_str(), schema.fields.size(), FORM_FIELDS_MAX);

    std::map<std::string, FieldVector> templates;
    if (const TiXmlElement *t = s->FirstChildElement("template"))
        for (const TiXmlElement *e = t->FirstChildElement(); e; e = e->NextSiblingElement()) {
            FieldVector list = FieldVector::parse(name, e, choice_lists);
            SCHEMA_REQUIRE(list.size() <= FORM_FIELDS_MAX,
                           "section file: section %s, template %s: %zu fields, limit %zu", name.c_str(), e->Value(),
                           list.size(), FORM_FIELDS_MAX);
            // A later template with the same element name replaces an earlier one.
            templates[e->Value()] = std::move(list);
        }

    if (const TiXmlElement *lists = s->FirstChildElement("subsection")) {
        for (const TiXmlElement *e = lists->FirstChildElement(); e; e = e->NextSiblingElement()) {
            const char *list_comment = element_text(e->FirstChildElement("comment"));
            const char *list_template = element_text(e->FirstChildElement("template"));
            const char *list_desc = element_text(e->FirstChildElement("desc"));
            SCHEMA_REQUIRE(list_comment && list_template && list_desc,
                           "section file: section %s, rule list %s: comment, template and desc are required",
                           name.c_str(), e->Value());
            const char *enabled = element_text(e->FirstChildElement("enabled"));
            // A rule list with no enabled element is shown; when the element is there, only the
            // text true in any case shows it.
            const bool shown = !e->FirstChildElement("enabled") || (enabled && string_equal_nocase(enabled, "true"));
            const auto found = templates.find(list_template);
            // A rule list naming an unknown template gets an empty field list, so its entries
            // carry no fields.
            schema.subsections.emplace_back(shown, name, e->Value(), list_comment, list_desc,
                                            found != templates.end() ? found->second : FieldVector());
        }
    }
    return schema;
}

}  // namespace

// --- value parsers ---

int string_to_int(std::string_view text) {
    // Empty text reads as 0 rather than as an error, and out-of-range values clamp: "-99999999999"
    // gives INT_MIN and "3000000000" gives INT_MAX.
    if (text.empty()) return 0;
    const auto n = signed_parse(text);
    if (!n) throw ConfigError("not an integer");
    // INT_MIN's magnitude is INT_MAX + 1, hence the separate bound for negatives; negating through
    // int64_t keeps that one case from overflowing int.
    if (n->negative) return n->magnitude > uint64_t(INT_MAX) + 1 ? INT_MIN : int(-int64_t(n->magnitude));
    return n->magnitude > uint64_t(INT_MAX) ? INT_MAX : int(n->magnitude);
}

uint32_t string_to_uint(std::string_view text) {
    if (text.empty()) return 0;
    const auto n = signed_parse(text);
    if (!n) throw ConfigError("not an integer");
    if (n->magnitude > UINT32_MAX) return UINT32_MAX;
    // The magnitude is clamped first and a negative value then wraps modulo 2^32, so "-1" reads as
    // 4294967295.
    return n->negative ? uint32_t(0) - uint32_t(n->magnitude) : uint32_t(n->magnitude);
}

double string_to_double(std::string_view text) {
    if (text.empty()) return 0;
    // strtod needs a terminated string, hence the copy; comparing its strlen with its size refuses
    // text holding a NUL, where strtod would stop without notice.
    const std::string copy(text);
    char *end = nullptr;
    errno = 0;
    const double v = strtod(copy.c_str(), &end);
    if (end == copy.c_str() || *end != '\0' || copy.size() != strlen(copy.c_str()))
        throw ConfigError("not a floating point number");
    return v;
}

// The parse limit keeps the result within 32 bits, so the cast loses nothing.
uint32_t string_to_filesize(std::string_view text) { return uint32_t(filesize_parse(text, UINT32_MAX)); }

uint64_t string_to_longfilesize(std::string_view text) { return filesize_parse(text, UINT64_MAX); }

uint32_t address_to_int(std::string_view text) {
    const auto a = address_parse(text);
    if (!a) throw ConfigError("not an IPv4 address");
    return *a;
}

// --- range lists ---

IpRange::IpRange(std::string_view text) {
    const size_t dash = text.find('-');
    if (dash == text.npos) {
        if (text.empty()) {
            low_text = "0.0.0.0";
            high_text = "255.255.255.255";
        } else {
            low_text = high_text = std::string(text);
        }
    } else {
        low_text = dash == 0 ? std::string("0.0.0.0") : std::string(text.substr(0, dash));
        high_text = dash + 1 == text.size() ? std::string("255.255.255.255") : std::string(text.substr(dash + 1));
    }
    low = address_to_int(low_text);
    high = address_to_int(high_text);
}

bool IpRange::has(std::string_view address) const noexcept {
    const auto a = address_parse(address);
    // An address that does not parse lies outside every range.
    return a && *a >= low && *a <= high;
}

IpRangeList::IpRangeList(std::string_view source) { parse(source); }

void IpRangeList::parse(std::string_view source) {
    // Every piece is parsed before anything changes, so a bad piece throws with the list as it
    // was; only then are the ranges and the text appended.
    std::vector<IpRange> parsed;
    for (const auto &piece : StringList(source, ',')) parsed.emplace_back(piece);
    const bool was_empty = ranges.empty() && text.empty();
    ranges.insert(ranges.end(), parsed.begin(), parsed.end());
    text = was_empty ? std::string(source) : text + "," + std::string(source);
}

void IpRangeList::clear() {
    ranges.clear();
    text.clear();
}

bool IpRangeList::has(std::string_view address) const noexcept {
    // An empty list admits every address, even text that does not parse as one.
    if (ranges.empty()) return true;
    const auto a = address_parse(address);
    if (!a) return false;
    for (const auto &r : ranges)
        if (*a >= r.low && *a <= r.high) return true;
    return false;
}

PortRange::PortRange(std::string_view text) {
    const size_t dash = text.find('-');
    // With no dash, substr(0, npos) is the whole text and the single port is both ends, so "80"
    // gives 80-80; an empty side such as "-80" or a port outside 1 to 65535 is refused.
    const auto lo = bounded_parse(text.substr(0, dash), 1, 65535);
    const auto hi = dash == text.npos ? lo : bounded_parse(text.substr(dash + 1), 1, 65535);
    if (!lo || !hi) throw ConfigError("not a port range");
    low = int(*lo);
    high = int(*hi);
}

PortRangeList::PortRangeList(std::string_view text) { parse(text); }

void PortRangeList::parse(std::string_view text) {
    std::vector<PortRange> parsed;
    // As for addresses, all pieces are parsed before any is added, so a bad piece leaves the list
    // unchanged.
    for (const auto &piece : StringList(text, ',')) parsed.emplace_back(piece);
    ranges.insert(ranges.end(), parsed.begin(), parsed.end());
}

bool PortRangeList::has(int port) const {
    // An empty list admits every port.
    if (ranges.empty()) return true;
    for (const auto &r : ranges)
        if (r.has(port)) return true;
    return false;
}

LocalAddress::LocalAddress(std::string_view text) {
    // The last colon splits the host from the port.
    const size_t colon = text.rfind(':');
    if (colon == text.npos) throw ConfigError("no port");
    const std::string_view host = text.substr(0, colon);
    const std::string_view digits = text.substr(colon + 1);
    // bounded_parse takes a sign and leading blanks, which a port written here never has.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) throw ConfigError("not a port");
    const auto p = bounded_parse(digits, 1, 65535);
    if (!p) throw ConfigError("not a port");
    if (host != "*") {
        // The listener's address is compared as text, so only the form it is reported in can match.
        const auto a = address_parse(host);
        if (!a) throw ConfigError("not an IPv4 address");
        const std::string dotted = std::to_string(*a >> 24) + "." + std::to_string(*a >> 16 & 0xff) + "." +
                                   std::to_string(*a >> 8 & 0xff) + "." + std::to_string(*a & 0xff);
        if (dotted != host) throw ConfigError("not a dotted IPv4 address");
    }
    address = host;
    port = int(*p);
}

ScoreRange::ScoreRange(std::string_view text) {
    if (text.empty()) throw ConfigError("no score range");
    // The last dash splits the bounds and an empty side reads as 0: "5" is 5 to 5, "2-7" is 2 to 7
    // and "5-" is 5 to 0.
    const size_t dash = text.rfind('-');
    std::optional<int> lo, hi;
    if (dash == text.npos) {
        lo = hi = parse_int(text);
    } else {
        const std::string_view low = text.substr(0, dash), high = text.substr(dash + 1);
        lo = low.empty() ? 0 : parse_int(low);
        hi = high.empty() ? 0 : parse_int(high);
    }
    if (!lo || !hi) throw ConfigError("not a score range");
    min = *lo;
    max = *hi;
}

// --- flaws ---

std::string ConfigFlaw::message() const {
    return "flawed XML file, section " + section + ", element " + element + ": " + field + " must be " + nature +
           ", but it is given value " + value;
}

void ConfigFlaw::error_log() const {
    putlog(LOG_ERROR, "flawed XML file, section %s, element %s: %s must be %s, but it is given value %s",
           section.c_str(), element.c_str(), field.c_str(), nature.c_str(), value.c_str());
    // A flaw in the configuration document stops the process once its message is logged.
    fatal_assertion(__FILE__, __LINE__, __func__);
}

// --- fields ---

Field::Field(bool enabled, std::string field_name, std::string field_title, std::string field_help,
             std::string default_text, FieldType field_type, bool is_optional)
    : schema_enabled(enabled), name(std::move(field_name)), type(field_type), title(std::move(field_title)),
      help(std::move(field_help)), optional(is_optional), value_text(std::move(default_text)) {
    // Choice types must use the other constructor, which takes their choice list instead of
    // default text.
    FW_ASSERT(!is_choice(type));
    // The default text is parsed once here; a bad default throws ConfigError, which
    // FieldVector::parse turns into a fatal log line.
    switch (type) {
    case FieldType::INT: int_value = string_to_int(value_text); break;
    case FieldType::UINT: uint_value = string_to_uint(value_text); break;
    case FieldType::BOOL: int_value = string_equal_nocase(value_text, "true") ? 1 : 0; break;
    case FieldType::FILE_SIZE: uint_value = string_to_filesize(value_text); break;
    case FieldType::LONG_FILE_SIZE: long_value = string_to_longfilesize(value_text); break;
    case FieldType::INT_RANGE: {
        // For INT_RANGE the default gives the bounds, not a value: "0,100" makes later pairs valid
        // from 0 to 100 inclusive.
        const Couple bounds(value_text);
        range_min = string_to_int(bounds.first());
        range_max = string_to_int(bounds.second());
        break;
    }
    case FieldType::STRING:
    case FieldType::STRING_LIST:
    case FieldType::IP_RANGE_LIST:
    case FieldType::PORT_RANGE_LIST:
    case FieldType::LOCAL_ADDRESS_LIST:
    // The text input width for the one-line kinds; every other kind keeps the width the member
    // starts with.
    case FieldType::SCORE_RANGE: input_size = 80; break;
    default: break;
    }
}

Field::Field(bool enabled, std::string field_name, std::string field_title, std::string field_help,
             const StringSelectVector &list, FieldType field_type, bool is_optional)
    : schema_enabled(enabled), name(std::move(field_name)), type(field_type), title(std::move(field_title)),
      help(std::move(field_help)), input_size(0), optional(is_optional), choices(list), choices2(list) {
    FW_ASSERT(is_choice(type));
}

FieldType Field::type_get(std::string_view keyword) {
    const auto t = type_find(keyword);
    // An unknown keyword stops the process here; FieldVector::parse logs its name first so the
    // cause appears in the log.
    FW_ASSERT(t.has_value());
    return *t;
}

bool Field::is_choice(FieldType t) {
    return t == FieldType::STRING_SELECT_ONE || t == FieldType::STRING_SELECT_MANY || t == FieldType::STRING_RANGE;
}

void Field::zero() {
    // Resets the active flag and every list member; STRING_SELECT_MANY also drops its text, mask
    // and selection, while other kinds keep their scalar values.
    active = false;
    string_list.clear();
    ip_ranges.clear();
    port_ranges.clear();
    if (type == FieldType::STRING_SELECT_MANY) {
        value_text.clear();
        int_value = 0;
        choices.reset();
    }
}

// The choice values comma-joined, such as "a,b,c", for the phrase shown when a value is refused.
std::string Field::possible_values() const {
    std::string out;
    for (const auto &c : choices) {
        if (!out.empty()) out += ',';
        out += c.value;
    }
    return out;
}

std::string Field::nature() const {
    switch (type) {
    case FieldType::STRING_SELECT_ONE: return "a string among these values : " + possible_values();
    case FieldType::STRING_SELECT_MANY: return "a list of strings among these values : " + possible_values();
    case FieldType::STRING_RANGE: return "a couple of strings among these values : " + possible_values();
    case FieldType::INT_RANGE:
        // The INT_RANGE phrase names the bounds taken from the default, for example "between 0 and
        // 100 inclusive".
        return "a couple of integers between " + std::to_string(range_min) + " and " + std::to_string(range_max) +
               " inclusive";
    default: return plain_nature(type);
    }
}

void Field::document_parse() {
    // Converts value_text into the typed members of the field's kind, throwing ConfigError on text
    // the kind refuses; read() ends here for most kinds once it has stored the text.
    const std::string &text = value_text;
    switch (type) {
    case FieldType::INT: int_value = string_to_int(text); break;
    case FieldType::UINT: uint_value = string_to_uint(text); break;
    case FieldType::BOOL:
        // Only all-lower or all-upper spellings are accepted, so "True" throws.
        if (text == "true" || text == "TRUE")
            int_value = 1;
        else if (text == "false" || text == "FALSE")
            int_value = 0;
        else
            throw ConfigError("not true or false");
        break;
    case FieldType::STRING:
    case FieldType::MULTILINE_STRING:
    case FieldType::RESERVED: break;
    case FieldType::STRING_SELECT_ONE:
        // Text matching no choice leaves every choice unselected and int_value as it was.
        for (size_t i = 0; i < choices.size(); i++) {
            choices[i].selected = choices[i].value == text;
            if (choices[i].selected) int_value = int(i);
        }
        break;
    case FieldType::STRING_SELECT_MANY: {
        // Bit i of the mask marks choice i, so only the first 32 choices fit in it; the selection
        // flags cover all choices, and string_list keeps the pieces of the text as given.
        StringList pieces(text, ',');
        unsigned mask = 0;
        for (size_t i = 0; i < choices.size(); i++) {
            choices[i].selected = pieces.has(choices[i].value) != 0;
            if (choices[i].selected && i < 32) mask |= 1u << i;
        }
        int_value = int(mask);
        string_list = std::move(pieces);
        break;
    }
    case FieldType::STRING_LIST: string_list = StringList(text, ','); break;
    case FieldType::IP_RANGE_LIST: ip_ranges = IpRangeList(text); break;
    case FieldType::PORT_RANGE_LIST: port_ranges = PortRangeList(text); break;
    case FieldType::LOCAL_ADDRESS_LIST: {
        StringList pieces(text, ',');
        // Each address is checked by constructing it and then dropped; only the text pieces are
        // kept.
        for (const auto &piece : pieces) (void)LocalAddress(piece);
        string_list = std::move(pieces);
        break;
    }
    case FieldType::SCORE_RANGE:
        // An empty range is a rule not yet finished, which the rule reports when it is met.
        if (!text.empty()) (void)ScoreRange(text);
        break;
    case FieldType::STRING_RANGE: {
        const Couple pair(text);
        // The indexes found become the single selection of each list and the pair int_value and
        // int_value2.
        const int from = choices.case_indexof(pair.first());
        const int to = choices2.case_indexof(pair.second());
        choices.reset();
        choices2.reset();
        choices[size_t(from)].selected = true;
        choices2[size_t(to)].selected = true;
        int_value = from;
        int_value2 = to;
        break;
    }
    case FieldType::INT_RANGE: {
        const Couple pair(text);
        const int from = string_to_int(pair.first());
        const int to = string_to_int(pair.second());
        // Each end is checked against the default's bounds on its own, so with bounds 0 to 10 the
        // pair "9,2" is taken.
        if (from < range_min || from > range_max || to < range_min || to > range_max)
            throw ConfigError("out of bounds");
        int_value = from;
        int_value2 = to;
        break;
    }
    case FieldType::FILE_SIZE: uint_value = string_to_filesize(text); break;
    case FieldType::LONG_FILE_SIZE: long_value = string_to_longfilesize(text); break;
    case FieldType::DOUBLE: double_value = string_to_double(text); break;
    }
}

ConfigFlaw Field::flaw_get(const XmlElement &cursor) const {
    // Bundles where the flaw was met with the field's name, expected nature and offending text,
    // for ConfigFlaw's message and log line.
    return ConfigFlaw{cursor.section_get(), cursor.element_get(), name, nature(), value_text};
}

void Field::error_log(const XmlElement &cursor) const { flaw_get(cursor).error_log(); }

FieldVector FieldVector::parse(std::string_view section, const TiXmlElement *list,
                               const std::map<std::string, StringSelectVector> &choice_lists) {
    FieldVector out;
    const std::string s(section);
    const char *where = list->Value();
    int index = 0;
    // Fields must carry n="0", n="1" and so on in document order; that position is the field's
    // index, which read() turns into the form keys F0, F1 and so on.
    for (const TiXmlElement *e = list->FirstChildElement(); e; e = e->NextSiblingElement(), index++) {
        const char *name = e->Value();
        const char *n = e->Attribute("n");
        SCHEMA_REQUIRE(n != nullptr, "section file: section %s, %s: field %s has no attribute n", s.c_str(), where,
                       name);
        SCHEMA_REQUIRE(n == std::to_string(index), "section file: section %s, %s: field %s has n=\"%s\", expected %d",
                       s.c_str(), where, name, n, index);
        const char *title = element_text(e->FirstChildElement("comment"));
        const TiXmlElement *value = e->FirstChildElement("value");
        const char *keyword = element_text(e->FirstChildElement("type"));
        const TiXmlElement *desc = e->FirstChildElement("desc");
        SCHEMA_REQUIRE(title && value && keyword && desc,
                       "section file: section %s, %s: field %s needs comment, value, type and desc", s.c_str(),
                       where, name);
        // Logged before type_get so that the fatal assertion it then hits has its cause in the
        // log.
        if (!type_find(keyword))
            putlog(LOG_ERROR, "section file: section %s, %s: field %s has unknown type %s", s.c_str(), where, name,
                   keyword);
        const FieldType type = Field::type_get(keyword);
        const char *opt = element_text(e->FirstChildElement("optional"));
        const bool is_optional = opt && string_equal_nocase(opt, "true");
        const char *help = element_text(desc);
        const char *enabled = element_text(e->FirstChildElement("enabled"));
        // The same rule as for rule lists: a field with no enabled element is shown, otherwise
        // only the text true shows it.
        const bool is_enabled = !e->FirstChildElement("enabled") || (enabled && string_equal_nocase(enabled, "true"));
        const char *value_text = element_text(value);
        const std::string text = value_text ? value_text : "";
        // A choice field's value text names one of the select lists; an unknown name gives an
        // empty choice list rather than an error.
        if (Field::is_choice(type)) {
            const auto found = choice_lists.find(text);
            out.emplace_back(is_enabled, name, title, help ? help : "",
                             found != choice_lists.end() ? found->second : StringSelectVector(), type, is_optional);
            continue;
        }
        try {
            out.emplace_back(is_enabled, name, title, help ? help : "", text, type, is_optional);
        } catch (const ConfigError &) {
            // INT_RANGE has no plain phrase, so its expected form is spelled out for this message.
            const std::string expected =
                type == FieldType::INT_RANGE ? std::string("two integers joined by a comma") : plain_nature(type);
            putlog(LOG_ERROR, "section file: section %s, %s: default of field %s must be %s, but it is given value %s",
                   s.c_str(), where, name, expected.c_str(), text.c_str());
            fatal_assertion(__FILE__, __LINE__, __func__);
        }
    }
    return out;
}

// --- entries and lists ---

Item::Item(const Subsection &list)
    : id(count.fetch_add(1, std::memory_order_relaxed)), section(list.section), subsection(list.name),
      fields(list.fields) {}

// A copy draws a fresh id instead of taking the source's; code that must keep an id, such as
// interface() and list_restore, sets it by hand after copying.
Item::Item(const Item &other)
    : id(count.fetch_add(1, std::memory_order_relaxed)), section(other.section), subsection(other.subsection),
      fields(other.fields) {}

// A move draws a new id too, so moving entries between containers renumbers them.
Item::Item(Item &&other) noexcept
    : id(count.fetch_add(1, std::memory_order_relaxed)), section(std::move(other.section)),
      subsection(std::move(other.subsection)), fields(std::move(other.fields)) {}

Item &Item::operator=(const Item &other) {
    if (this != &other) {
        section = other.section;
        subsection = other.subsection;
        fields = other.fields;
    }
    // The id is renewed on every assignment, self-assignment included.
    id = count.fetch_add(1, std::memory_order_relaxed);
    return *this;
}

Item &Item::operator=(Item &&other) noexcept {
    if (this != &other) {
        section = std::move(other.section);
        subsection = std::move(other.subsection);
        fields = std::move(other.fields);
    }
    id = count.fetch_add(1, std::memory_order_relaxed);
    return *this;
}

// Only RESERVED fields are compared, by exact text; the first entry with such a field equal to
// text wins, and null means none has one.
Item *ItemList::find(std::string_view text) {
    for (auto &item : *this)
        for (const auto &f : item.fields)
            if (f.type == FieldType::RESERVED && f.value_text == text) return &item;
    return nullptr;
}

Subsection::Subsection(bool enabled, std::string section_name, std::string list_name, std::string list_comment,
                       std::string list_desc, FieldVector list_template)
    : schema_enabled(enabled), section(std::move(section_name)), name(std::move(list_name)),
      comment(std::move(list_comment)), desc(std::move(list_desc)), fields(std::move(list_template)) {}

// --- the read-write lock ---

namespace {

// Marks a lock with no counter column or a thread with no record; either case sends the read to
// the overflow lock.
constexpr int NO_SLOT = -1;

// One thread's hold counts, a count per lock, each written only by that thread. Two lines, apart
// from every other record's, as the line next to a written one is fetched along with it.
struct alignas(128) ThreadReaders {
    std::atomic<uint32_t> held[SectionRwLock::LOCKS];
};
// One record per thread slot; a writer scans every record's counter for its own lock.
ThreadReaders thread_readers[SectionRwLock::SLOTS];

// Which records live threads own and which counts live locks own. Trivially destructible, so a
// thread ending after static destruction began still finds it.
std::mutex registry_lock;  // guards record_taken and count_taken; a leaf lock
// record_taken[i] means thread record i belongs to a live thread; count_taken[i] means counter
// column i of every record belongs to a live lock.
bool record_taken[SectionRwLock::SLOTS] = {};
bool count_taken[SectionRwLock::LOCKS] = {};

// Hands out the lowest free index under the registry mutex, or NO_SLOT when all n are taken.
int registry_take(bool *taken, size_t n) {
    std::lock_guard guard(registry_lock);
    for (size_t i = 0; i < n; i++)
        if (!taken[i]) {
            taken[i] = true;
            return int(i);
        }
    return NO_SLOT;
}

void registry_give(bool *taken, int i) {
    // NO_SLOT was never taken, so there is nothing to give back.
    if (i == NO_SLOT) return;
    std::lock_guard guard(registry_lock);
    taken[i] = false;
}

// A thread's record, given back when the thread ends (it then holds no lock, so its counts are 0).
struct ThreadSlot {
    // Taken the first time a thread reads a section lock; when all SLOTS records are in use it is
    // NO_SLOT, and that thread then reads through overflow for its whole life.
    int index = registry_take(record_taken, SectionRwLock::SLOTS);
    ThreadSlot() = default;
    ~ThreadSlot() { registry_give(record_taken, index); }
    ThreadSlot(const ThreadSlot &) = delete;
    ThreadSlot &operator=(const ThreadSlot &) = delete;
};

int thread_slot() {
    // thread_local gives each thread its own slot, and its destructor runs at thread exit, freeing
    // the record for a new thread.
    thread_local const ThreadSlot slot;
    return slot.index;
}

}  // namespace

// A lock is destroyed only with no holder, so every record's count of it is 0 for the next one.
SectionRwLock::SectionRwLock() : index(registry_take(count_taken, LOCKS)) {}

// Freeing the column lets a lock built later reuse it.
SectionRwLock::~SectionRwLock() { registry_give(count_taken, index); }

// Reader and writer each publish first and look second (sequentially consistent), so at least
// one of them sees the other: either the reader backs off, or the writer waits for its count.
void SectionRwLock::lock_shared() {
    // With no column for this lock or no record for this thread, the shared overflow lock is used;
    // the writer shuts those readers out by taking overflow exclusively after its drain.
    const int i = index == NO_SLOT ? NO_SLOT : thread_slot();
    if (i == NO_SLOT) {
        overflow.lock_shared();
        return;
    }
    std::atomic<uint32_t> &held = thread_readers[i].held[index];
    if (held.load(std::memory_order_relaxed) > 0) {
        // A writer cannot be in while this thread reads, and one that is draining waits for
        // this count, so blocking here would never end.
        held.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    held.fetch_add(1, std::memory_order_seq_cst);
    // No writer seen: the hold stands, and a writer that raises its flag afterwards will see this
    // count and wait for it.
    if (!is_writing.load(std::memory_order_seq_cst)) return;
    // A writer is in or draining, so the count is withdrawn to let it finish, and this thread then
    // queues on the writer mutex.
    held.fetch_sub(1, std::memory_order_seq_cst);
    // The writer lowers its flag before releasing this mutex, and the next one raises it only
    // after taking the mutex, so a count added under it is seen by every later writer.
    std::lock_guard guard(writer);
    held.fetch_add(1, std::memory_order_seq_cst);
}

void SectionRwLock::unlock_shared() {
    const int i = index == NO_SLOT ? NO_SLOT : thread_slot();
    if (i == NO_SLOT) {
        overflow.unlock_shared();
        return;
    }
    // Release ordering makes this reader's accesses visible before a draining writer sees the
    // count reach 0.
    thread_readers[i].held[index].fetch_sub(1, std::memory_order_release);
}

void SectionRwLock::lock() {
    // Taking writer first orders writers among themselves and also holds back first-time readers
    // that saw is_writing raised.
    writer.lock();
    is_writing.store(true, std::memory_order_seq_cst);
    // Read holds are short and never span I/O, so the wait is a yielding one.
    if (index != NO_SLOT)
        for (auto &r : thread_readers)
            while (r.held[index].load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    // overflow is taken last, once every counted reader is out, so readers without a column or
    // record are shut out as well.
    overflow.lock();
}

void SectionRwLock::unlock() {
    // Released in the reverse order of lock().
    overflow.unlock();
    is_writing.store(false, std::memory_order_release);
    writer.unlock();
}

// --- sections ---

Section::Section(std::string_view section_name, int mode) : lock_mode(mode), name(section_name) {
    // The section is entered in the map by name before its schema is read; schema_read stops the
    // process on a malformed schema, so a constructed section always has one.
    map[name] = this;
    putlog(LOG_DEBUG, "Validating Section: %s", name.c_str());
    SectionSchema schema = schema_read(name);
    comment = std::move(schema.comment);
    desc = std::move(schema.desc);
    fields = std::move(schema.fields);
    subsections = std::move(schema.subsections);
}

Section::~Section() {
    const auto it = map.find(name);
    // Only this section's own entry is removed, leaving any section that has since taken the name.
    if (it != map.end() && it->second == this) map.erase(it);
}

void Section::lock() {
    // Mode 1 uses one mutex for readers and writers alike, so its readers exclude each other; any
    // other mode uses SectionRwLock.
    if (lock_mode == 1)
        mutex.lock();
    else
        rwlock.lock();
}

void Section::unlock() {
    if (lock_mode == 1)
        mutex.unlock();
    else
        rwlock.unlock();
}

void Section::lock_shared() {
    if (lock_mode == 1)
        mutex.lock();
    else
        rwlock.lock_shared();
}

void Section::unlock_shared() {
    if (lock_mode == 1)
        mutex.unlock();
    else
        rwlock.unlock_shared();
}

std::unique_lock<std::mutex> Section::mutex_lock() {
    // The mutex-based calls exist only for mode-1 sections, which the assertion enforces.
    FW_ASSERT(lock_mode == 1);
    return std::unique_lock(mutex);
}

std::unique_lock<std::mutex> Section::mutex_try_lock() {
    FW_ASSERT(lock_mode == 1);
    return std::unique_lock(mutex, std::try_to_lock);
}

void Section::cond_wait(std::condition_variable &cond, std::unique_lock<std::mutex> &held) {
    // The caller's lock must be this section's mutex and held, as wait releases it and takes it
    // again.
    FW_ASSERT(lock_mode == 1 && held.mutex() == &mutex && held.owns_lock());
    cond.wait(held);
}

bool Section::cond_timedwait(std::condition_variable &cond, std::unique_lock<std::mutex> &held,
                             std::chrono::steady_clock::time_point deadline) {
    FW_ASSERT(lock_mode == 1 && held.mutex() == &mutex && held.owns_lock());
    // True when woken before the deadline, false on timeout; the mutex is held again in both
    // cases.
    return cond.wait_until(held, deadline) == std::cv_status::no_timeout;
}

int Section::atomic_read(const int *value) {
    // Reads under the shared lock so that a value written under the write lock is seen whole; the
    // wider overloads below convert their value to int.
    std::shared_lock guard(*this);
    return *value;
}

int Section::atomic_read(const unsigned int *value) {
    std::shared_lock guard(*this);
    return int(*value);
}

int Section::atomic_read(const long *value) {
    std::shared_lock guard(*this);
    return int(*value);
}

int Section::atomic_read(const unsigned long *value) {
    std::shared_lock guard(*this);
    return int(*value);
}

std::string Section::name_get() {
    // Copies under the read lock and returns the copy once the lock is gone.
    std::shared_lock guard(*this);
    return name;
}

std::string Section::comment_get() {
    std::shared_lock guard(*this);
    return comment;
}

Subsection *Section::subsection_get(std::string_view list_name) {
    // Takes no lock and returns a pointer into subsections; its callers here hold the section lock
    // around both the lookup and the use.
    for (auto &s : subsections)
        if (s.name == list_name) return &s;
    return nullptr;
}

ItemPosition Section::item_iterator_get(int id) {
    // Scans every list for the id; an absent id gives the empty position, which callers test
    // through found.
    for (auto &s : subsections)
        for (auto it = s.items.begin(); it != s.items.end(); ++it)
            if (it->id == id) return {true, &s, it};
    return {};
}

Item *Section::item_get(int id) {
    const ItemPosition p = item_iterator_get(id);
    return p.found ? &*p.it : nullptr;
}

std::string Section::update_locked() {
    // Marked before update() runs, so a section whose update throws still counts as built and
    // section_update_unbuilt does not try it again.
    has_updated = true;
    try {
        update();
    } catch (const ConfigError &e) {
        const std::string why = e.what();
        // An empty message would read as success to the callers, so a default text is returned in
        // its place.
        return why.empty() ? std::string("a value was refused") : why;
    }
    return {};
}

void Section::update_now() {
    std::string why;
    {
        LogDeferral held_back;  // what the rebuild reports is written once the lock is released
        std::unique_lock guard(*this);
        why = update_locked();
    }
    if (!why.empty())
        putlog(LOG_ERROR, "section %s: rules not rebuilt, the previous ones stay: %s", name.c_str(), why.c_str());
    // update_io runs after the lock is released, and runs even when the rebuild was refused.
    update_io();
}

bool Section::updated_get() {
    std::shared_lock guard(*this);
    return has_updated;
}

void section_schema_check() {
    // Reads every named section's schema once, so a malformed one stops the process at this call
    // instead of when that section is first built.
    for (const auto name : SECTION_NAMES) (void)schema_read(std::string(name));
}

void section_update_unbuilt() {
    // Rebuilds every registered section that no update has marked yet; each update_now takes that
    // section's write lock on its own.
    for (const auto &[name, section] : Section::map)
        if (!section->updated_get()) section->update_now();
}

// --- configuration forms ---

namespace {

// Plain HTML escaping, with no flags and no line length.
std::string html(std::string_view text) { return string_to_html(text, 0, 0); }

// A text placed inside a single-quoted script string of an attribute: quotes and backslashes
// are escaped for the script, the rest for the attribute; a CR would end the script line.
std::string tip(std::string_view text) {
    std::string out = string_to_html(text, HTML_NEWLINES | HTML_REGEX, 0);
    std::erase(out, '\r');
    return out;
}

// An absent key reads as empty text, the same as an empty value.
std::string_view arg_get(const CGIMap &args, const std::string &key) {
    const auto it = args.find(key);
    return it == args.end() ? std::string_view() : std::string_view(it->second);
}

// Exact comparison of values; -1 when no choice has the value.
int choice_find(const StringSelectVector &list, std::string_view value) {
    for (size_t i = 0; i < list.size(); i++)
        if (list[i].value == value) return int(i);
    return -1;
}

void choice_only(StringSelectVector &list, int index) {
    // Leaves exactly one choice selected, or none when the index is -1.
    for (size_t i = 0; i < list.size(); i++) list[i].selected = int(i) == index;
}

const char *row_class(bool odd) { return odd ? "entryfieldodd" : "entryfieldeven"; }

// The options of a choice list for a select element.
void options_add(Filebuf &page, const StringSelectVector &list) {
    // Value and label are both escaped; the option element is left unclosed, as HTML allows.
    for (const auto &c : list) {
        page.Add("<option value=\"" + html(c.value) + "\"" + (c.selected ? " selected" : "") + ">" + html(c.comment) +
                 "\n");
    }
}

void errors_add(Filebuf &page, const StringList &errors) {
    page.Add("<tr><td colspan=\"2\"><span style=\"color: rgb(102, 0, 0);\"><br><ul>\n");
    for (const auto &e : errors) page.Add("<li>" + html(e) + "</li>\n");
    page.Add("</ul></span></td></tr>\n");
}

// Copies of what a section page shows, taken under the read lock. Entries keep their ids,
// which every construction of an Item renews: each is set once the copy is in place.
struct ListCopy {
    std::string name;
    std::string comment;
    std::string desc;
    std::vector<Item> items;
};

// The values of every field replaced by the copy's, each Field object staying where it is:
// derived sections keep pointers to their members.
void fields_assign(FieldVector &live, const FieldVector &copy) {
    // Pairs fields by index up to the shorter vector; Field assignment replaces values while each
    // Field object keeps its address.
    for (size_t i = 0; i < live.size() && i < copy.size(); i++) live[i] = copy[i];
}

// A rule list put back as it was, ids included.
void list_restore(ItemList &live, const ItemList &before) {
    // Assigning the list copies every entry, which draws new ids, so the loop puts each old id
    // back position by position.
    live = before;
    auto b = before.begin();
    for (auto it = live.begin(); it != live.end(); ++it, ++b) it->id = b->id;
}

}  // namespace

void Field::read(const CGIMap &args, int n) {
    // Fields disabled in the schema are never read and keep their value; the form key is F plus
    // the field's index, as in F3, F3_2 and F3_active.
    if (!schema_enabled) return;
    const std::string key = "F" + std::to_string(n);
    if (optional) {
        // An optional field left unticked is only marked inactive; its other values stay as they
        // were.
        active = arg_get(args, key + "_active") == "on";
        if (!active) return;
    }
    // A form value reaches protocol lines and log fields through the section: refused whole.
    const auto input = [&](const std::string &k) {
        const std::string_view v = arg_get(args, k);
        if (v.size() > FORM_VALUE_MAX) throw ConfigError("form value too long");
        if (type != FieldType::MULTILINE_STRING && v.find_first_of(std::string_view("\r\n\0", 3)) != v.npos)
            throw ConfigError("line end in a one-line value");
        // No value holds a NUL: a save would cut it there, and a page shows it only up to it.
        if (v.find('\0') != v.npos) throw ConfigError("NUL in a value");
        return v;
    };
    switch (type) {
    case FieldType::BOOL:
        // Kept as the document spells it, so what a form set is saved as it shows and loads back.
        int_value = input(key) == "true" ? 1 : 0;
        value_text = int_value ? "true" : "false";
        break;
    case FieldType::STRING_SELECT_ONE: {
        const std::string_view v = input(key);
        const int index = choice_find(choices, v);
        // A value not among the choices throws before anything is stored.
        if (index < 0) throw ConfigError("no such choice");
        value_text = v;
        choice_only(choices, index);
        int_value = index;
        break;
    }
    case FieldType::STRING_SELECT_MANY: {
        // Each choice is its own checkbox named F<n>_<value>, read without the input checks;
        // value_text is rebuilt in choice order, so ticking a and c gives "a,c".
        unsigned mask = 0;
        StringList chosen;
        std::string joined;
        for (size_t i = 0; i < choices.size(); i++) {
            choices[i].selected = arg_get(args, key + "_" + choices[i].value) == "on";
            if (!choices[i].selected) continue;
            if (i < 32) mask |= 1u << i;
            chosen.push_back(choices[i].value);
            if (!joined.empty()) joined += ',';
            joined += choices[i].value;
        }
        int_value = int(mask);
        string_list = std::move(chosen);
        value_text = std::move(joined);
        break;
    }
    case FieldType::STRING_RANGE: {
        const std::string_view from = input(key);
        // The from and to values are looked up in their own lists, choices and choices2.
        const std::string_view to = input(key + "_2");
        const int i = choice_find(choices, from);
        const int j = choice_find(choices2, to);
        if (i < 0 || j < 0) throw ConfigError("no such choice");
        value_text = std::string(from) + "," + std::string(to);
        choice_only(choices, i);
        choice_only(choices2, j);
        int_value = i;
        int_value2 = j;
        break;
    }
    case FieldType::INT_RANGE: {
        const std::string_view a = input(key);
        const std::string_view b = input(key + "_2");
        // value_text is stored before the numbers are checked, so a refused pair leaves the
        // refused text behind; callers therefore read into a copy and keep it only when no error
        // came back.
        value_text = std::string(a) + "," + std::string(b);
        const int from = string_to_int(a);
        const int to = string_to_int(b);
        if (from < range_min || from > range_max || to < range_min || to > range_max)
            throw ConfigError("out of bounds");
        int_value = from;
        int_value2 = to;
        break;
    }
    case FieldType::IP_RANGE_LIST:
    case FieldType::PORT_RANGE_LIST:
        value_text = input(key);
        ip_ranges.clear();
        port_ranges.clear();
        document_parse();
        break;
    default:
        value_text = input(key);
        // The other kinds store the text and let document_parse check and convert it.
        document_parse();
        break;
    }
}

StringList FieldVector::read(const CGIMap &args) {
    // Every field is read even after one fails, so a form reports all its problems at once, each
    // as "<title> must be <nature>".
    StringList errors;
    for (size_t n = 0; n < size(); n++) {
        Field &f = (*this)[n];
        try {
            f.read(args, int(n));
        } catch (const ConfigError &) {
            errors.push_back(f.title + " must be " + f.nature());
        }
    }
    return errors;
}

StringList Item::read(const CGIMap &args) { return fields.read(args); }

int Item::match(const regex_posix_t *name_re, const regex_posix_t *value_re) const {
    for (const Field &f : fields) {
        // A field matches when it passes both patterns, and a null pattern passes every field, so
        // with no search each entry matches; with name "port" and value "80" one field must
        // satisfy both.
        if (name_re && reg_exec(name_re, f.name) != 0) continue;
        if (value_re && reg_exec(value_re, f.value_text) != 0) continue;
        return 1;
    }
    return 0;
}

void Field::display(Filebuf &page, bool &odd) const {
    if (!schema_enabled) return;
    // Optional fields show only while active and the others only when their text is not empty, so
    // a listing shows just what the entry sets.
    if (optional ? !active : value_text.empty()) return;
    // The line length comes from the general section when it exists; otherwise 0 is passed to
    // string_to_html.
    const int line_length = general_section ? general_section->linelength_get() : 0;
    page.Addf("<tr class=\"%s\"><td width=\"20%%\">", row_class(odd));
    page.Add(html(title));
    page.Add("</td><td>");
    page.Add(string_to_html(value_text, HTML_NEWLINES, line_length));
    page.Add("</td></tr>\n");
    odd = !odd;
}

void FieldVector::display(Filebuf &page) const {
    bool odd = false;
    for (const Field &f : *this) f.display(page, odd);
}

void Field::dialog_display(Filebuf &page, const CGIMap &, int n, bool &odd) const {
    if (!schema_enabled) return;
    const std::string key = "F" + std::to_string(n);
    // Title and help pass through tip() into a script string inside the attribute, while the
    // visible title passes through html().
    page.Add(std::string("<tr class=\"") + row_class(odd) + "\"><td width=\"20%\" onMouseOver=\"EnterContent('" +
             tip(title) + "', '" + tip(help) + "'); Activate();\" onMouseOut=\"deActivate();\" valign=\"top\" " +
             "align=\"left\">" + html(title) + "</td><td>");
    odd = !odd;
    if (optional)
        page.Add("<input type=\"checkbox\" name=\"" + key + "_active\"" + (active ? " checked" : "") +
                 ">active &nbsp;&nbsp;&nbsp;");
    const auto checked = [](bool on) { return on ? " checked" : ""; };
    switch (type) {
    case FieldType::BOOL: {
        // The radio buttons follow value_text, which read() always keeps as true or false.
        const bool yes = value_text == "true";
        page.Add("Yes: <input type=\"radio\" name=\"" + key + "\" value=\"true\"" + checked(yes) + "> No: <input " +
                 "type=\"radio\" name=\"" + key + "\" value=\"false\"" + checked(!yes) + "> ");
        break;
    }
    case FieldType::STRING_SELECT_ONE:
        for (const auto &c : choices)
            page.Add("<font onMouseOver=\"EnterContent('" + tip(c.comment) + "', '" + tip(c.desc) +
                     "'); Activate();\" onMouseOut=\"deActivate();\" valign=\"top\" align=\"left\">" + html(c.comment) +
                     ": </font><input type=\"radio\" name=\"" + key + "\" value=\"" + html(c.value) + "\"" +
                     checked(c.selected) + "> ");
        break;
    case FieldType::STRING_SELECT_MANY:
        page.Add("<table class=\"checklist\" cellspacing=\"0\" cellpadding=\"0\" border=\"0\">\n");
        for (const auto &c : choices)
            page.Add("<tr><td onMouseOver=\"EnterContent('" + tip(c.comment) + "', '" + tip(c.desc) +
                     "'); Activate();\" onMouseOut=\"deActivate();\" valign=\"top\" align=\"left\">" + html(c.comment) +
                     "</td><td><input type=\"checkbox\" name=\"" + key + "_" + html(c.value) + "\"" +
                     checked(c.selected) + "></td></tr>\n");
        page.Add("</table>");
        break;
    case FieldType::STRING_RANGE:
        // Two selects named F<n> and F<n>_2, the keys read() takes for the from and to values.
        page.Add("<select name=\"" + key + "\">");
        options_add(page, choices);
        page.Add("</select>&nbsp;to <select name=\"" + key + "_2\">");
        options_add(page, choices2);
        page.Add("</select>");
        break;
    case FieldType::INT_RANGE:
        // The pair shown comes from int_value and int_value2, not from value_text.
        page.Addf("<input type=\"text\" name=\"%s\" size=\"%d\" value=\"%d\"> to <input type=\"text\" name=\"%s_2\" "
                  "size=\"%d\" value=\"%d\">",
                  key.c_str(), input_size, int_value, key.c_str(), input_size, int_value2);
        break;
    case FieldType::MULTILINE_STRING:
        page.Add("<textarea name=\"" + key + "\" cols=\"80\" rows=\"8\" wrap=\"virtual\">" + html(value_text) +
                 "</textarea></td></tr>\n");
        // Returns early because the textarea line has already closed the row.
        return;
    default:
        page.Add("<input type=\"text\" name=\"" + key + "\" value=\"" + html(value_text) + "\" size=\"" +
                 std::to_string(input_size) + "\">");
        break;
    }
    page.Add("</td></tr>\n");
}

void FieldVector::dialog_display(Filebuf &page, const CGIMap &args) const {
    bool odd = false;
    for (size_t n = 0; n < size(); n++) (*this)[n].dialog_display(page, args, int(n), odd);
}

void Item::display(Filebuf &page, bool shift_links) const {
    // The ampersands are written as &amp; since the links sit inside HTML attributes; every action
    // link carries the section, the list and this entry's id.
    const std::string where = "config?section=" + html(section) + "&amp;subsection=" + html(subsection);
    const std::string id_text = std::to_string(id);
    page.Add("<tr class=\"entrydialoghead\"><td>Option</td><td>Value</td></tr>\n");
    fields.display(page);
    page.Add("<tr><td colspan=\"2\" align=\"center\"><table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" "
             "width=\"100%\">\n");
    page.Add("<tr class=\"entrydialogfoot\"><td align=\"center\"><a href=\"" + where + "&amp;dialog=show&amp;id=" +
             id_text + "\">Edit</a> <a href=\"" + where + "&amp;action=delete&amp;id=" + id_text +
             "\">Delete</a> <a href=\"" + where + "&amp;action=clone&amp;id=" + id_text + "\">Clone</a> </td>\n");
    // Up, Down, Top and Bottom become action=shift with the direction that interface_action reads.
    if (shift_links) {
        const std::string shift = where + "&amp;action=shift&amp;id=" + id_text + "&amp;direction=";
        page.Add("<td align=\"center\"><a href=\"" + shift + "up\">Up</a> <a href=\"" + shift +
                 "down\">Down</a></td>\n");
        page.Add("<td align=\"center\"><a href=\"" + shift + "top\">Top</a> <a href=\"" + shift +
                 "bottom\">Bottom</a></td>\n");
    }
    page.Add("</tr></table></td></tr>\n");
}

void Section::interface(Filebuf &page, CGIMap &args, CONNECTION_T *, const StringList &errors) {
    const std::string matchname = args["matchname"];
    const std::string matchvalue = args["matchvalue"];
    // Any search term hides the options form and leaves only the matching entries.
    const bool searching = !matchname.empty() || !matchvalue.empty();
    // Compiled before the lock: a pattern that does not compile is logged, and counts as none.
    const RegexPtr name_re = matchname.empty() ? nullptr : reg_compile(matchname.c_str(), REG_POSIX_ICASE);
    const RegexPtr value_re = matchvalue.empty() ? nullptr : reg_compile(matchvalue.c_str(), REG_POSIX_ICASE);

    std::string section_desc;
    FieldVector options;
    std::vector<ListCopy> lists;
    {
        std::shared_lock guard(*this);
        section_desc = desc;
        if (!searching) options = fields;
        for (const Subsection &s : subsections) {
            if (!s.schema_enabled) continue;
            ListCopy copy{s.name, s.comment, s.desc, {}};
            copy.items.reserve(s.items.size());
            // emplace_back copies the entry and so draws a new id; the live id is put back because
            // the Edit, Delete and Clone links are built from it.
            for (const Item &entry : s.items) copy.items.emplace_back(entry).id = entry.id;
            lists.push_back(std::move(copy));
        }
    }

    const std::string section_name = html(name);
    page.Add("<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%\">\n");
    page.Add("<tr><td align=\"center\"><table class=\"sectiondesc\"><tr class=\"listhead1\"><td align=\"center\">" +
             section_name + " section</td></tr><tr><td>" + html(section_desc) +
             "</td></tr></table></td></tr> <tr><td><br></td></tr>\n");
    if (!options.empty()) {
        page.Add("<tr><td align=\"center\"><form action=\"config\" method=\"POST\">\n"
                 "<input type=\"hidden\" name=\"section\" value=\"" + section_name + "\">\n"
                 "<input type=\"hidden\" name=\"action\" value=\"global\">\n"
                 "<table class=\"entryeditdialog\" cellspacing=\"0\" cellpadding=\"0\">"
                 "<tr class=\"entryeditdialoghead\"><td>Option</td><td>Value</td></tr>\n");
        if (!errors.empty()) errors_add(page, errors);
        options.dialog_display(page, args);
        page.Add("<tr class=\"entryeditdialogfoot\"><td colspan=\"2\" align=\"center\"><input type=\"submit\" "
                 "value=\"Submit\"></td></tr>\n</table></form></td></tr> <tr><td><br></td></tr>\n");
    }
    for (const ListCopy &list : lists) {
        page.Add("<tr><td align=\"center\"><table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%\">\n"
                 "<tr><td align=\"center\"><table class=\"subsectionheader\">\n"
                 "<tr class=\"listhead\"><td colspan=\"2\" align=\"center\" onMouseOver=\"EnterContent('" +
                 tip(list.comment) + "', '" + tip(list.desc) + "'); Activate();\" onMouseOut=\"deActivate();\"><b>" +
                 html(list.comment) + "</b></td></tr>\n"
                 "<tr><td colspan=\"2\" align=\"center\"><a href=\"config?section=" + section_name +
                 "&amp;subsection=" + html(list.name) + "&amp;dialog=show\">Add</a></td></tr>\n"
                 "</table></td></tr> <tr><td><br></td></tr>\n");
        for (const Item &entry : list.items) {
            if (!entry.match(name_re.get(), value_re.get())) continue;
            page.Add("<tr><td align=\"center\">\n<table class=\"entrydialog\" cellspacing=\"0\" cellpadding=\"0\">\n");
            entry.display(page, true);
            page.Add("</table></td></tr> <tr><td><br></td></tr>\n");
        }
        page.Add("</table></td></tr>\n");
    }
    page.Add("</table>\n");
}

void Section::interface_dialog(Filebuf &page, CGIMap &args, CONNECTION_T *, const StringList &errors) {
    const std::string list_name = args["subsection"];
    const std::string id_text = args["id"];
    const bool has_id = !id_text.empty();
    // Without an id the dialog is a blank entry for adding to the named list.
    const int id = has_id ? xatoi(id_text) : 0;

    bool shown = false;
    bool found = false;
    FieldVector shown_fields;
    {
        std::shared_lock guard(*this);
        const Subsection *list = subsection_get(list_name);
        if (list && list->schema_enabled) {
            shown = true;
            if (!has_id) {
                found = true;
                shown_fields = list->fields;
            } else {
                const ItemPosition p = item_iterator_get(id);
                // An id must belong to the named list; one found in another list counts as not
                // found.
                if (p.found && p.list == list) {
                    found = true;
                    shown_fields = p.it->fields;
                }
            }
        }
    }
    // An unknown or hidden list gives no output at all.
    if (!shown) return;

    page.Add("<table cellspacing=\"0\" cellpadding=\"0\" border=\"0\" width=\"100%\">\n<tr><td align=\"center\">\n");
    if (!errors.empty() || !found) {
        page.Add("<table class=\"entryeditdialog\" cellspacing=\"0\" cellpadding=\"0\">\n"
                 "<tr class=\"entryeditdialoghead\"><td>Option</td><td>Value</td></tr>\n");
        StringList shown_errors = errors;
        // An absent entry with no other error shows FORM_NO_ENTRY where the form would be.
        if (!found && shown_errors.empty()) shown_errors.emplace_back(FORM_NO_ENTRY);
        errors_add(page, shown_errors);
        page.Add("</table>\n");
    } else {
        page.Add("<form action=\"config\" method=\"POST\">\n<input type=\"hidden\" name=\"section\" value=\"" +
                 html(name) + "\">\n<input type=\"hidden\" name=\"subsection\" value=\"" + html(list_name) + "\">\n");
        // The hidden action and id send the submit to interface_action either as an edit of this
        // entry or as an add to the list.
        if (has_id)
            page.Add("<input type=\"hidden\" name=\"action\" value=\"edit\">\n<input type=\"hidden\" name=\"id\" "
                     "value=\"" + std::to_string(id) + "\">\n");
        else
            page.Add("<input type=\"hidden\" name=\"action\" value=\"add\">\n");
        page.Add("<table class=\"entryeditdialog\" cellspacing=\"0\" cellpadding=\"0\">\n"
                 "<tr class=\"entryeditdialoghead\"><td>Option</td><td>Value</td></tr>\n");
        shown_fields.dialog_display(page, args);
        page.Add("<tr class=\"entryeditdialogfoot\"><td colspan=\"2\" align=\"center\"><input type=\"submit\" "
                 "value=\"Submit\"></td></tr>\n</table></form>\n");
    }
    page.Add("</td></tr></table>\n");
}

StringList Section::interface_action(Filebuf &, CGIMap &args, CONNECTION_T *) {
    const std::string action = args["action"];
    const std::string list_name = args["subsection"];
    const std::string id_text = args["id"];
    const std::string direction = args["direction"];
    StringList errors;
    // With no action the request only shows a page: nothing changes and no update runs.
    if (action.empty()) return errors;
    const bool has_id = !id_text.empty();
    const int id = has_id ? xatoi(id_text) : 0;

    bool ran_update = false;
    std::string why;
    {
        LogDeferral held_back;  // what update() reports is written once the lock is released
        // The change, the rebuild and any rollback all happen under this one write lock, so no
        // reader ever sees a change that update() refused.
        std::unique_lock guard(*this);
        Subsection *list = list_name.empty() ? nullptr : subsection_get(list_name);
        // What update() must be able to fall back to when it refuses the change.
        std::optional<FieldVector> options_before;
        ItemList *changed_list = nullptr;
        std::optional<ItemList> list_before;
        const auto keep_list = [&](ItemList &items) {
            changed_list = &items;
            list_before.emplace();
            // The copy keeps each entry's id, so entries restored after a refusal keep the links
            // already shown for them.
            for (const Item &entry : items) list_before->emplace_back(entry).id = entry.id;
        };

        bool apply = true;
        if (list && !list->schema_enabled) {
            apply = false;  // a hidden list is never changed, and says nothing
        } else if (action == "global") {
            // Options are read into a copy and assigned only when every field was accepted, so a
            // form with errors leaves the options unchanged.
            FieldVector copy = fields;
            errors = copy.read(args);
            if (errors.empty()) {
                options_before = fields;
                fields_assign(fields, copy);
            }
        } else if (action == "add") {
            if (!list) {
                apply = false;
            } else {
                // A new entry starts from the list's template fields with a fresh id.
                Item entry(*list);
                errors = entry.read(args);
                if (errors.empty()) {
                    keep_list(list->items);
                    // The list receives a copy of the entry read, with an id of its own.
                    list->items.push_back(entry);
                }
            }
        } else {
            const ItemPosition p = has_id ? item_iterator_get(id) : ItemPosition{};
            // An entry in a hidden list, or in a list other than the one named, counts as absent;
            // an empty list name accepts the entry in whatever list holds it.
            if (!p.found || !p.list->schema_enabled || (!list_name.empty() && p.list != list)) {
                errors.emplace_back(FORM_NO_ENTRY);
                apply = false;
            } else {
                ItemList &items = p.list->items;
                const auto it = p.it;
                if (action == "delete") {
                    keep_list(items);
                    items.erase(it);
                } else if (action == "edit") {
                    FieldVector copy = it->fields;
                    errors = copy.read(args);
                    if (errors.empty()) {
                        keep_list(items);
                        // The new values go into the existing Field objects, so pointers to them
                        // stay valid across the edit.
                        fields_assign(it->fields, copy);
                    }
                } else if (action == "clone") {
                    keep_list(items);
                    // The clone is inserted just before the entry it copies and gets a new id from
                    // the copy, while the copied entry keeps its own.
                    items.insert(it, *it);
                } else if (action == "shift") {
                    const bool first = it == items.begin();
                    const bool last = std::next(it) == items.end();
                    auto to = items.end();  // where the entry goes; end() when it stays
                    bool moves = false;
                    if (direction == "up" && !first) {
                        to = std::prev(it);
                        moves = true;
                    } else if (direction == "down" && !last) {
                        // splice inserts before to, so moving down means going before the entry
                        // after the next: in A B C, shifting A down puts it before C, giving B A
                        // C.
                        to = std::next(it, 2);
                        moves = true;
                    } else if (direction == "top" && !first) {
                        to = items.begin();
                        moves = true;
                    } else if (direction == "bottom" && !last) {
                        // to stays end(), so splice moves the entry after the last one.
                        moves = true;
                    }
                    if (moves) {
                        keep_list(items);
                        items.splice(to, items, it);
                        // splice moves the node without building a new Item, so the id would stay;
                        // it is drawn afresh here, and links on pages shown before the move no
                        // longer find the entry.
                        it->id = Item::count.fetch_add(1, std::memory_order_relaxed);
                    }
                }
            }
        }
        if (apply) {
            // update runs for every applied action, including a form whose errors left the section
            // unchanged.
            why = update_locked();
            ran_update = true;
            if (!why.empty()) {
                // Only what this action changed is put back: options by value into the same Field
                // objects, and a list together with its old ids.
                if (options_before) fields_assign(fields, *options_before);
                if (changed_list) list_restore(*changed_list, *list_before);
            }
        }
    }
    // A hidden list or an absent entry ends here, with no update_io and no new sync time.
    if (!ran_update) return errors;
    if (!why.empty()) {
        putlog(LOG_ERROR, "section %s: form change not taken, the previous rules stay: %s", name.c_str(), why.c_str());
        errors.push_back("The change was not taken, the previous rules stay: " + why);
    }
    // update_io and the sync time follow even when the change was refused.
    update_io();
    {
        std::lock_guard guard(documentlock);
        // The time of the change is recorded under documentlock.
        documentsynctime.store(time(nullptr));
    }
    return errors;
}

void Section::display_enabled(Filebuf &page) {
    std::string shown_name;
    std::string shown_comment;
    bool enabled = false;
    {
        std::shared_lock guard(*this);
        // Only sections whose option 0 is named enabled get a row, and a value of 1 checks the on
        // button.
        if (fields.empty() || fields[0].name != "enabled") return;
        shown_name = name;
        shown_comment = comment;
        enabled = fields[0].int_value == 1;
    }
    const std::string n = html(shown_name);
    page.Add("<tr><td>" + html(shown_comment) + "</td><td><input type=\"radio\" name=\"" + n + "\" value=\"on\"" +
             (enabled ? " checked" : "") + "></td><td><input type=\"radio\" name=\"" + n + "\" value=\"off\"" +
             (enabled ? "" : " checked") + "></td></tr>\n");
}

InterfaceError::InterfaceError(const char *format, ...) {
    char text[8096];
    va_list ap;
    va_start(ap, format);
    // vsnprintf stops at the buffer size, so a longer message is cut to 8095 characters plus the
    // terminator.
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    message = text;
}

#include "xml.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tinyxml.h>

#include "failsafe.h"
#include "log.h"
#include "mem.h"
#include "misc.h"

TiXmlDocument *sectionxml = nullptr;
std::unique_ptr<TiXmlDocument> document;
std::mutex documentlock;
std::atomic<time_t> documentsynctime{0};

namespace {

constexpr const char *ROOT_NAME = "fernwatch";
constexpr size_t CONFIG_FILE_MAX = 64 * 1024 * 1024;  // a configuration is a few KiB; refuse the absurd
constexpr size_t CONFIG_URL_MAX = 255;
constexpr int TEMP_NAME_TRIES = 16;

std::atomic<config_fetch_fn> fetcher{nullptr};
std::atomic<unsigned> temp_serial{0};

// The element's text with its whole length: a character reference can decode to a NUL byte.
std::string element_text(const TiXmlElement *e) {
    if (!e) return {};
    const TiXmlNode *first = e->FirstChild();
    const TiXmlText *text = first ? first->ToText() : nullptr;
    return text ? std::string(text->ValueStr()) : std::string();
}

// Reads a whole regular file; 0 with `why` set on failure.
int file_read(const std::string &path, std::string &out, std::string &why) {
    FileDescriptor fd(s_open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));  // a FIFO must not block the load
    if (fd.get() < 0) {
        why = std::string("cannot open: ") + strerror(errno);
        return 0;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "not a regular file";
        return 0;
    }
    if (uint64_t(st.st_size) > CONFIG_FILE_MAX) {
        why = "file of " + std::to_string(st.st_size) + " bytes refused, limit " + std::to_string(CONFIG_FILE_MAX);
        return 0;
    }
    out.clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = std::string("cannot read: ") + strerror(errno);
            return 0;
        }
        if (n == 0) break;
        if (size_t(n) > CONFIG_FILE_MAX - out.size()) {
            why = "file grew beyond " + std::to_string(CONFIG_FILE_MAX) + " bytes";
            return 0;
        }
        out.append(buf, size_t(n));
    }
    return 1;
}


// --- nesting depth, counted as the parser reads ---

// The parser's character classes: any byte above 126 counts as a letter.
bool xml_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool xml_name_start(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c > 126; }
bool xml_name_char(unsigned char c) {
    return xml_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':';
}

// Valid UTF-8 without the three sequences the parser skips as blanks (U+FEFF, U+FFFE, U+FFFF). In
// UTF-8 mode the parser takes a lead byte and the bytes its length claims as one character, so
// only in valid UTF-8 does no markup byte vanish into a character; the blank-like sequences would
// vanish only where the parser skips blanks.
bool xml_utf8_plain(std::string_view t) {
    for (size_t i = 0; i < t.size();) {
        const auto c = static_cast<unsigned char>(t[i]);
        if (c < 0x80) {
            i++;
            continue;
        }
        const size_t len = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
        if (len == 0 || len > t.size() - i) return false;
        for (size_t k = 1; k < len; k++)
            if ((static_cast<unsigned char>(t[i + k]) & 0xc0) != 0x80) return false;
        if (c == 0xef && static_cast<unsigned char>(t[i + 1]) >= 0xbb &&
            (t.substr(i, 3) == "\xef\xbb\xbf" || t.substr(i, 3) == "\xef\xbf\xbe" || t.substr(i, 3) == "\xef\xbf\xbf"))
            return false;
        i += len;
    }
    return true;
}

// A scanner over the document that follows the parser's reading of markup. Each step returns
// false where the parser gives up: nothing after that point is parsed, so the count can stop.
struct DepthScan {
    std::string_view t;
    size_t i = 0;

    [[nodiscard]] bool at_end() const { return i >= t.size(); }
    [[nodiscard]] unsigned char at(size_t k = 0) const {
        return i + k < t.size() ? static_cast<unsigned char>(t[i + k]) : 0;
    }
    void blanks() {
        while (!at_end() && xml_space(at())) i++;
    }
    void past(std::string_view end) {
        const size_t n = t.find(end, i);
        i = n == t.npos ? t.size() : n + end.size();
    }
    // At "&": a character reference runs to the next ";" wherever that is, and the parser takes
    // all of it as one character when everything between that ";" and the "x" or "#" before it
    // is a digit; so a reference can swallow markup, which is then no markup.
    bool entity() {
        if (at(1) == '#' && at(2) != 0) {
            const bool hex = at(2) == 'x';
            if (hex && at(3) == 0) return false;
            const size_t semi = t.find(';', i + (hex ? 3 : 2));
            if (semi == t.npos) return false;
            for (size_t k = semi - 1; t[k] != (hex ? 'x' : '#'); k--) {
                const auto c = static_cast<unsigned char>(t[k]);
                const unsigned char lower = c | 0x20;
                if (!(c >= '0' && c <= '9') && !(hex && lower >= 'a' && lower <= 'f')) return false;
            }
            i = semi + 1;
            return true;
        }
        i++;  // a named entity's letters hold no markup
        return true;
    }
    // Text or a quoted value up to `end`, references read as the parser reads them.
    bool text_to(char end) {
        for (;;) {
            i = t.find_first_of(end == '<' ? std::string_view("<&") : end == '"' ? "\"&" : "'&", i);
            if (i == t.npos) {
                i = t.size();
                return false;
            }
            if (t[i] == end) return true;
            if (!entity()) return false;
        }
    }
    bool name() {
        if (!xml_name_start(at())) return false;
        while (!at_end() && xml_name_char(at())) i++;
        return true;
    }
    // name = value, the value quoted or (leniently) bare; `value` gets the quoted text.
    bool attribute(std::string_view *value = nullptr) {
        if (!name()) return false;
        blanks();
        if (at() != '=') return false;
        i++;
        blanks();
        if (at_end()) return false;
        const char q = t[i];
        if (q == '\'' || q == '"') {
            const size_t open = ++i;
            if (!text_to(q)) return false;
            if (value) *value = t.substr(open, i - open);
            i++;
            return true;
        }
        while (!at_end() && !xml_space(at()) && at() != '/' && at() != '>') {
            if (at() == '\'' || at() == '"') return false;
            i++;
        }
        return true;
    }
    // After "<?xml": only attributes named version, encoding or standalone (as prefixes, any case)
    // are read with their quotes; anything else is skipped to a blank or ">".
    bool declaration(std::string_view *encoding) {
        i += 5;
        while (!at_end()) {
            if (at() == '>') {
                i++;
                return true;
            }
            blanks();
            const std::string_view rest = t.substr(i);
            const bool is_encoding = string_prefix_nocase(rest, "encoding");
            if (string_prefix_nocase(rest, "version") || is_encoding || string_prefix_nocase(rest, "standalone")) {
                std::string_view value;
                if (!attribute(&value)) return false;
                if (is_encoding && encoding) *encoding = value;
            } else {
                while (!at_end() && at() != '>' && !xml_space(at())) i++;
            }
        }
        return false;
    }
    // After "<" and a name start: 1 for an opening tag, 0 for an empty element, -1 where the parser stops.
    int start_tag() {
        i++;
        (void)name();
        for (;;) {
            blanks();
            if (at_end()) return -1;
            if (at() == '/') return at(1) == '>' ? (i += 2, 0) : -1;
            if (at() == '>') return i++, 1;
            if (!attribute()) return -1;
        }
    }
};

// Whether a declaration at the start of the document names an encoding other than UTF-8: the
// parser then reads byte by byte, as it does before any declaration.
bool xml_legacy_encoding(std::string_view text) {
    DepthScan scan{text};
    scan.blanks();
    if (!string_prefix_nocase(text.substr(scan.i), "<?xml")) return false;
    std::string_view encoding;
    if (!scan.declaration(&encoding) || encoding.empty()) return false;
    return !string_prefix_nocase(encoding, "UTF-8") && !string_prefix_nocase(encoding, "UTF8");
}

// Parses a document and checks its root; null with `why` set on failure. Line ends are
// normalised to LF first, as the library does when it reads a file itself.
std::unique_ptr<TiXmlDocument> document_parse(const std::string &text, std::string &why) {
    if (text.find('\0') != text.npos) {
        why = "it holds a NUL byte";
        return nullptr;
    }
    std::string normal;
    normal.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\r') {
            normal += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') i++;
        } else {
            normal += text[i];
        }
    }
    if (!xml_legacy_encoding(normal) && !xml_utf8_plain(std::string_view(normal).substr(
                                            normal.starts_with("\xef\xbb\xbf") ? 3 : 0))) {
        why = "it is not UTF-8 and declares no other encoding";
        return nullptr;
    }
    if (xml_depth(normal, XML_DEPTH_MAX) > XML_DEPTH_MAX) {
        why = "elements nested deeper than " + std::to_string(XML_DEPTH_MAX) + " levels";
        return nullptr;
    }
    auto doc = std::make_unique<TiXmlDocument>();
    doc->Parse(normal.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    if (doc->Error()) {
        why = std::string("not well-formed: ") + (doc->ErrorDesc() ? doc->ErrorDesc() : "") + " at line " +
              std::to_string(doc->ErrorRow());
        return nullptr;
    }
    if (!doc->FirstChildElement(ROOT_NAME)) {
        why = "no root element fernwatch";
        return nullptr;
    }
    return doc;
}

// A text as the parser reads back what the printer wrote: the printer writes every byte below
// 32 as a character reference, so only blanks remain to be trimmed and run together.
std::string text_condensed(std::string_view text) {
    std::string out;
    bool blank = false;
    for (char c : text) {
        if (c == ' ') {
            blank = !out.empty();
            continue;
        }
        if (blank) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

// Whether the nodes below `written` read back from `read` as they were written. Empty when they
// do, else the element where they differ.
std::string nodes_compare(const TiXmlNode &written, const TiXmlNode &read) {
    const TiXmlNode *w = written.FirstChild();
    const TiXmlNode *r = read.FirstChild();
    for (;; w = w->NextSibling(), r = r->NextSibling()) {
        // A text of blanks only is no node once read.
        while (w && w->ToText() && !w->ToText()->CDATA() && text_condensed(w->ValueStr()).empty())
            w = w->NextSibling();
        if (!w || !r) break;
        if (w->Type() != r->Type()) break;
        if (const TiXmlText *text = w->ToText()) {
            // A CDATA section is read back as it stands.
            if ((text->CDATA() ? w->ValueStr() : text_condensed(w->ValueStr())) != r->ValueStr()) break;
        } else if (w->ToElement()) {
            if (w->ValueStr() != r->ValueStr()) break;
            std::string where = nodes_compare(*w, *r);
            if (!where.empty()) return std::string(w->Value()) + "/" + where;
        }
    }
    if (!w && !r) return {};
    return w && w->ToElement() ? w->Value() : written.Value();
}

// Reads back the text printed from `doc`. Empty when every value comes back as it was written
// (but for the blanks a document condenses), else why the text must not be saved: the printer
// writes a value's bytes as they are while the document is read as UTF-8, so a byte that is no
// UTF-8 (a Latin-1 letter typed into a form) can swallow the markup or escapes after it.
std::string document_reread_check(const TiXmlDocument &doc, const std::string &text) {
    std::string why;
    const auto reread = document_parse(text, why);
    if (!reread) return "the document would not load back (is every value UTF-8?): " + why;
    const TiXmlElement *written_root = doc.FirstChildElement(ROOT_NAME);
    const TiXmlElement *read_root = reread->FirstChildElement(ROOT_NAME);
    const std::string where = nodes_compare(*written_root, *read_root);
    if (where.empty()) return {};
    return "the value of " + where + " would load back changed (is every value UTF-8?)";
}

// The new values of one section, read from a document but not yet applied.
struct SectionLoad {
    enum class Outcome { MISSING, OPTIONS_ONLY, FULL };
    Section *section = nullptr;
    Outcome outcome = Outcome::MISSING;
    FieldVector options;           // a copy of the options with the document's values
    size_t options_loaded = 0;     // leading options that take their new values
    std::string failed_option;     // OPTIONS_ONLY: the option that ended the load
    std::vector<ItemList> lists;   // new entries, by rule-list position
};

// Reads one section's values from the document without changing the section. Flaws are
// appended to `flaws`.
SectionLoad section_stage(Section &section, const TiXmlDocument &doc, std::vector<ConfigFlaw> &flaws) {
    SectionLoad load;
    load.section = &section;
    std::optional<XmlElement> cursor;
    try {
        cursor.emplace(doc, section.name);
    } catch (const ConfigError &) {
        return load;
    }
    {
        std::shared_lock guard(section);
        load.options = section.fields;
    }
    for (size_t i = 0; i < load.options.size(); i++) {
        Field &f = load.options[i];
        try {
            if (!f.load(*cursor)) flaws.push_back(f.flaw_get(*cursor));
        } catch (const ConfigError &) {
            load.outcome = SectionLoad::Outcome::OPTIONS_ONLY;
            load.options_loaded = i + 1;  // the failing option keeps the text it was given
            load.failed_option = f.name;
            return load;
        }
    }
    load.options_loaded = load.options.size();
    // Templates never change after construction, so they are read without the lock.
    for (const Subsection &list : section.subsections) {
        ItemList entries;
        for (XmlElement entry(doc, section.name, list.name); entry.full(); entry.next()) {
            Item item(list);
            for (Field &f : item.fields) {
                try {
                    if (!f.load(entry)) flaws.push_back(f.flaw_get(entry));
                } catch (const ConfigError &) {
                    // An optional field without its element keeps the template's value.
                }
            }
            entries.push_back(std::move(item));
        }
        load.lists.push_back(std::move(entries));
    }
    load.outcome = SectionLoad::Outcome::FULL;
    return load;
}

// Applies staged values under the section's write lock, ending with update(). Log lines are
// returned for the caller to write once every lock is released.
void section_commit(SectionLoad &load, int mode, std::vector<std::string> &notes) {
    Section &s = *load.section;
    switch (load.outcome) {
    case SectionLoad::Outcome::MISSING:
        notes.push_back("section " + s.name + ": element " + s.name +
                        " missing from the configuration, its values are kept");
        return;
    case SectionLoad::Outcome::OPTIONS_ONLY: {
        {
            std::unique_lock guard(s);
            for (size_t i = 0; i < load.options_loaded; i++) s.fields[i] = std::move(load.options[i]);
        }
        notes.push_back("section " + s.name + ": element " + load.failed_option +
                        " missing or its active attribute is neither true nor false; the rest of the section is "
                        "not loaded");
        return;
    }
    case SectionLoad::Outcome::FULL: break;
    }
    std::string why;
    {
        std::unique_lock guard(s);
        for (size_t i = 0; i < load.options.size(); i++) s.fields[i] = std::move(load.options[i]);
        for (size_t j = 0; j < s.subsections.size() && j < load.lists.size(); j++) {
            ItemList &items = s.subsections[j].items;
            if (mode != 0) items.clear();
            for (Item &item : load.lists[j]) items.push_back(std::move(item));
        }
        why = s.update_locked();
    }
    if (!why.empty()) notes.push_back("section " + s.name + ": rules not rebuilt, the previous ones stay: " + why);
}

// Checks the whole document against every section, then applies it. Returns 1 when applied.
int document_apply(std::unique_ptr<TiXmlDocument> doc, int mode, FlawPolicy policy, ConfigFlaw *flaw,
                   std::string *why) {
    std::vector<std::string> notes;
    std::vector<ConfigFlaw> flaws;
    {
        LogDeferral held_back;  // what the sections' rebuilds report is written after the locks
        std::lock_guard guard(documentlock);
        std::vector<SectionLoad> loads;
        for (const auto &[name, section] : Section::map) loads.push_back(section_stage(*section, *doc, flaws));
        if (flaws.empty()) {
            document = std::move(doc);
            for (auto &load : loads) section_commit(load, mode, notes);
        }
    }
    if (flaws.empty())
        for (const auto &[name, section] : Section::map) section->update_io();
    if (!flaws.empty()) {
        if (policy == FlawPolicy::STOP) flaws.front().error_log();
        putlog(LOG_ERROR, "configuration not loaded: %s", flaws.front().message().c_str());
        if (flaw) *flaw = flaws.front();
        if (why) *why = flaws.front().message();
        return 0;
    }
    for (const auto &line : notes) putlog(LOG_ERROR, "%s", line.c_str());
    return 1;
}

// Snapshot of a section's values, taken under its read lock and written out after it.
struct SectionValues {
    FieldVector options;
    std::vector<std::pair<std::string, std::vector<FieldVector>>> lists;
};

// Writes text to a new file beside path and renames it over path. Logs each failure.
int file_replace(const std::string &path, const std::string &text, std::string *why) {
    std::string temp;
    int raw = -1;
    for (int i = 0; i < TEMP_NAME_TRIES && raw < 0; i++) {
        temp = path + ".tmp." + std::to_string(getpid()) + "." +
               std::to_string(temp_serial.fetch_add(1, std::memory_order_relaxed));
        raw = s_open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (raw < 0 && errno != EEXIST) break;
    }
    if (raw < 0) {
        const int err = errno;
        putlog(LOG_ERROR, "[system: open:%d:%s], in %s, unable to create %s", err, strerror(err), __func__,
               temp.c_str());
        if (why) *why = std::string("cannot create a file beside it: ") + strerror(err);
        return 0;
    }
    FileDescriptor fd(raw);
    const auto fail = [&](const char *call) {
        const int err = errno;
        putlog(LOG_ERROR, "[system: %s:%d:%s], in %s, unable to save configuration %s", call, err, strerror(err),
               __func__, path.c_str());
        if (why) *why = std::string(call) + ": " + strerror(err);
        unlink(temp.c_str());
        return 0;
    };
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && fchmod(fd.get(), st.st_mode & 07777) != 0) return fail("fchmod");
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return fail("write");
        }
        done += size_t(n);
    }
    if (fsync(fd.get()) != 0) return fail("fsync");
    if (fd.close_now() != 0) return fail("close");
    if (rename(temp.c_str(), path.c_str()) != 0) return fail("rename");
    const size_t slash = path.rfind('/');
    const std::string dir = slash == path.npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    FileDescriptor dfd(s_open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() < 0 || fsync(dfd.get()) != 0)
        putlog(LOG_WARNING, "[system: fsync:%d:%s], in %s, directory of %s not synced", errno, strerror(errno),
               __func__, path.c_str());
    return 1;
}

}  // namespace

bool is_url_name(std::string_view name) {
    int pieces = 0;
    for (const auto &piece : StringList(name, ':'))
        if (!piece.empty()) pieces++;
    return pieces >= 2;
}

size_t xml_depth(std::string_view text, size_t limit) {
    DepthScan scan{text};
    if (text.starts_with("\xef\xbb\xbf")) scan.i = 3;
    size_t depth = 0, deepest = 0;
    while (deepest <= limit) {
        if (!scan.text_to('<')) break;
        const std::string_view rest = text.substr(scan.i);
        if (rest.starts_with("</")) {
            // Outside any element the parser skips it as unknown markup.
            if (depth > 0) depth--;
            scan.past(">");
        } else if (string_prefix_nocase(rest, "<?xml")) {
            if (!scan.declaration(nullptr)) break;
        } else if (rest.starts_with("<!--")) {
            scan.i += 4;
            scan.past("-->");
        } else if (rest.starts_with("<![CDATA[")) {
            scan.i += 9;
            scan.past("]]>");
        } else if (xml_name_start(scan.at(1))) {
            // An empty element, or one the parser gives up in, is still a level of its recursion.
            deepest = std::max(deepest, depth + 1);
            const int opened = scan.start_tag();
            if (opened < 0) break;
            if (opened == 1) depth++;
        } else {
            scan.past(">");
        }
    }
    return deepest;
}

// --- document cursor ---

const TiXmlElement *section_select(const TiXmlDocument &doc, std::string_view section) {
    const TiXmlElement *root = doc.FirstChildElement(ROOT_NAME);
    FW_ASSERT(root != nullptr);
    const TiXmlElement *e = root->FirstChildElement(std::string(section).c_str());
    if (!e) throw ConfigError("section element missing");
    return e;
}

TiXmlElement *section_select(TiXmlDocument &doc, std::string_view section) {
    return const_cast<TiXmlElement *>(section_select(static_cast<const TiXmlDocument &>(doc), section));
}

XmlElement::XmlElement(const TiXmlDocument &doc, std::string_view section_name)
    : node(section_select(doc, section_name)), section(section_name) {}

XmlElement::XmlElement(const TiXmlDocument &doc, std::string_view section_name, std::string_view element_name)
    : section(section_name), element(element_name) {
    try {
        node = section_select(doc, section_name)->FirstChildElement(element.c_str());
    } catch (const ConfigError &) {
        node = nullptr;
    }
}

bool XmlElement::next() {
    if (node) node = node->NextSiblingElement(element.c_str());
    return node != nullptr;
}

std::string XmlElement::string_read(std::string_view name) const {
    if (!node) return {};
    return element_text(node->FirstChildElement(std::string(name).c_str()));
}

bool XmlElement::check_active(std::string_view name) const {
    const TiXmlElement *e = node ? node->FirstChildElement(std::string(name).c_str()) : nullptr;
    if (!e) throw ConfigError("element missing");
    const char *active = e->Attribute("active");
    if (!active || string_equal_nocase(active, "true")) return true;
    if (string_equal_nocase(active, "false")) return false;
    throw ConfigError("active is neither true nor false");
}

// --- fields ---

int Field::load(const XmlElement &cursor) {
    if (!schema_enabled) return 1;
    value_text = cursor.string_read(name);
    // Cut at the NUL, the value would be another one: refused as a flaw.
    if (value_text.find('\0') != std::string::npos) return 0;
    if (optional) {
        active = cursor.check_active(name);
        if (!active) return 1;
    }
    try {
        document_parse();
    } catch (const ConfigError &) {
        return 0;
    }
    return 1;
}

void Field::save(TiXmlElement *parent) const {
    TiXmlElement e(name.c_str());
    if (optional) e.SetAttribute("active", active ? "true" : "false");
    e.InsertEndChild(TiXmlText(value_text.c_str()));
    parent->InsertEndChild(e);
}

void FieldVector::save(TiXmlElement *parent) const {
    for (const Field &f : *this) f.save(parent);
}

void Section::save(TiXmlDocument &doc) {
    SectionValues values;
    {
        std::shared_lock guard(*this);
        values.options = fields;
        for (const Subsection &list : subsections) {
            std::vector<FieldVector> entries;
            for (const Item &item : list.items) entries.push_back(item.fields);
            values.lists.emplace_back(list.name, std::move(entries));
        }
    }
    TiXmlElement *e = nullptr;
    try {
        e = section_select(doc, name);
    } catch (const ConfigError &) {
        TiXmlNode *added = doc.FirstChildElement(ROOT_NAME)->InsertEndChild(TiXmlElement(name.c_str()));
        FW_ASSERT(added != nullptr);
        e = added->ToElement();
    }
    e->Clear();
    values.options.save(e);
    for (const auto &[list_name, entries] : values.lists) {
        for (const FieldVector &entry : entries) {
            TiXmlNode *added = e->InsertEndChild(TiXmlElement(list_name.c_str()));
            FW_ASSERT(added != nullptr);
            entry.save(added->ToElement());
        }
    }
}

// --- load and save ---

int config_load(int mode, std::string_view name, FlawPolicy policy, ConfigFlaw *flaw, std::string *why) {
    if (is_url_name(name)) return config_url_load(name, mode, policy, flaw, why);
    const std::string path(name);
    std::string text, reason;
    std::unique_ptr<TiXmlDocument> doc;
    if (file_read(path, text, reason)) doc = document_parse(text, reason);
    if (!doc) {
        putlog(LOG_ERROR, "configuration %s not loaded: %s", path.c_str(), reason.c_str());
        if (why) *why = reason;
        return 0;
    }
    if (!document_apply(std::move(doc), mode, policy, flaw, why)) return 0;
    documentsynctime.store(time(nullptr));
    return 1;
}

int config_url_load(std::string_view url, int mode, FlawPolicy policy, ConfigFlaw *flaw, std::string *why) {
    const auto refuse = [why](std::string reason) {
        if (why) *why = std::move(reason);
        return 0;
    };
    if (url.size() > CONFIG_URL_MAX) {
        putlog(LOG_ERROR, "configuration URL of %zu characters refused, limit %zu", url.size(), CONFIG_URL_MAX);
        return refuse("a URL of more than " + std::to_string(CONFIG_URL_MAX) + " characters");
    }
    const auto parsed = url_parse(url);
    if (!parsed) {
        putlog(LOG_ERROR, "configuration %s not loaded: not a URL", std::string(url).c_str());
        return refuse("not a URL");
    }
    const std::string shown = url_create(*parsed);  // without credentials
    const config_fetch_fn fetch = fetcher.load();
    if (!fetch) {
        putlog(LOG_ERROR, "configuration over HTTP is not available: %s", shown.c_str());
        return refuse("configuration over HTTP is not available");
    }
    std::string body, reason;
    if (fetch(*parsed, body, reason) != 1) {
        reason = "the fetch failed: " + (reason.empty() ? std::string("no reason given") : reason);
        putlog(LOG_ERROR, "configuration %s not loaded: %s", shown.c_str(), reason.c_str());
        return refuse(reason);
    }
    auto doc = document_parse(body, reason);
    if (!doc) {
        putlog(LOG_ERROR, "configuration %s not loaded: %s", shown.c_str(), reason.c_str());
        return refuse(reason);
    }
    return document_apply(std::move(doc), mode, policy, flaw, why);
}

void config_fetch_set(config_fetch_fn fetch) { fetcher.store(fetch); }

void config_xml_build() {
    FW_ASSERT(document != nullptr);
    for (const auto &[name, section] : Section::map) section->save(*document);
}

int config_save(const std::string &path, std::string *why) {
    std::string text, reason;
    {
        std::lock_guard guard(documentlock);
        if (!document) {
            // Nothing was ever loaded (or the HTTP load failed): start from an empty document.
            document = std::make_unique<TiXmlDocument>();
            document->InsertEndChild(TiXmlDeclaration("1.0", "", ""));
            document->InsertEndChild(TiXmlElement(ROOT_NAME));
        }
        config_xml_build();
        TiXmlPrinter printer;
        document->Accept(&printer);
        text = printer.Str();
        reason = document_reread_check(*document, text);
    }
    if (!reason.empty()) {
        putlog(LOG_ERROR, "configuration %s not saved: %s", path.c_str(), reason.c_str());
        if (why) *why = reason;
        return 0;
    }
    return file_replace(path, text, why);
}

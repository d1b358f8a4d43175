#pragma once

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "misc.h"
#include "section.h"

class TiXmlDocument;
class TiXmlElement;

// The parsed section file. Set once by start-up before any section is constructed and read
// without a lock for the rest of the run (section constructors, configuration forms).
extern TiXmlDocument *sectionxml;

// The configuration document of the last successful load, or null before the first one;
// rewritten in place by saves. Guarded by documentlock.
extern std::unique_ptr<TiXmlDocument> document;
// Guards document. Taken before any section lock and never by code that holds one; held for
// a whole load (check and apply) and while a save rebuilds the document.
extern std::mutex documentlock;
// When the configuration last changed (a load from a file, or a form action), in seconds.
extern std::atomic<time_t> documentsynctime;

// The element of a section under the root "fernwatch". Throws ConfigError when the section
// has none; a document without the root is a fatal assertion (callers check the root first).
[[nodiscard]] const TiXmlElement *section_select(const TiXmlDocument &doc, std::string_view section);
[[nodiscard]] TiXmlElement *section_select(TiXmlDocument &doc, std::string_view section);

// A cursor over the configuration document. The document must outlive it.
class XmlElement {
public:
    // Section cursor: node is the section's element. Throws ConfigError when it is missing.
    XmlElement(const TiXmlDocument &doc, std::string_view section);
    // Entry cursor: node is the section's first child element named `element`, or none.
    XmlElement(const TiXmlDocument &doc, std::string_view section, std::string_view element);

    [[nodiscard]] bool full() const { return node != nullptr; }
    // Moves to the next sibling element of the same name; false at the end.
    bool next();
    // Text of node's first child element called `name`; empty when missing or without text.
    [[nodiscard]] std::string string_read(std::string_view name) const;
    // Active flag of node's first child element called `name`: true when its "active"
    // attribute is missing or "true", false for "false" (any case). Throws ConfigError when the
    // element is missing or the attribute holds anything else.
    [[nodiscard]] bool check_active(std::string_view name) const;
    [[nodiscard]] std::string section_get() const { return section; }
    [[nodiscard]] std::string element_get() const { return element; }

    const TiXmlElement *node = nullptr;
    std::string section;
    std::string element;  // empty for a section cursor
};

// What a load does with a value that does not parse for its field.
enum class FlawPolicy {
    STOP,    // log the "flawed XML file" line and stop the process (start-up)
    REFUSE,  // change nothing and return 0, with the flaw reported (administration page)
};

// Deepest element nesting a configuration document may have. A configuration is four levels deep;
// the parser and the document's destructor recurse once per level on a worker's stack, so a deeper
// document is refused before it is parsed.
constexpr size_t XML_DEPTH_MAX = 256;

// The element nesting depth of `text` as the parser would build it, counted in one pass without
// building anything; counting stops at `limit` + 1. Never less than what the parser reaches:
// comments, CDATA, declarations and quoted attribute values are skipped as the parser skips them.
[[nodiscard]] size_t xml_depth(std::string_view text, size_t limit);

// Whether a configuration name is a URL: two or more non-empty pieces between runs of ":".
[[nodiscard]] bool is_url_name(std::string_view name);

// Loads the configuration document `name` into every section, in Section::map order. Mode 0
// appends the document's entries to the rule lists; any other mode replaces them. A name with
// two or more non-empty pieces between colons is a URL and goes to config_url_load.
// The whole document is read and checked before any section changes. Returns 1 when it was
// applied, 0 when nothing changed: unreadable, not well-formed, no root "fernwatch", or (with
// REFUSE) a flawed value, described in *flaw when given. A section without its element keeps
// its values; one whose option elements are incomplete loads only the options before the
// fault; both are logged. Takes documentlock, then each section's write lock in turn; once
// both are released runs each section's update_io(). Blocks on file I/O. On 0, *why (when given)
// says what was wrong, in the words of the log line.
[[nodiscard]] int config_load(int mode, std::string_view name, FlawPolicy policy = FlawPolicy::STOP,
                              ConfigFlaw *flaw = nullptr, std::string *why = nullptr);

// The HTTP road of config_load: fetches the URL (at most 255 characters) and loads the body
// as a document. Returns 0 when the text is no URL, the fetch fails, the body is no document
// with the root "fernwatch", or as config_load. Leaves documentsynctime alone.
[[nodiscard]] int config_url_load(std::string_view url, int mode, FlawPolicy policy = FlawPolicy::STOP,
                                  ConfigFlaw *flaw = nullptr, std::string *why = nullptr);

// Fetches a URL with no extra request lines. Returns 1 with the body of a 200 response, 0 for
// no response or another status, with `why` saying which (the fetcher logs it too). Blocks;
// called without any lock.
using config_fetch_fn = int (*)(const URL &url, std::string &body, std::string &why);
// Installs the fetcher of config_url_load; until one is installed, HTTP loads fail.
void config_fetch_set(config_fetch_fn fetch);

// Rewrites every section's element of document from the live sections, in Section::map
// order, keeping everything else the document holds. The caller holds documentlock and
// document is not null.
void config_xml_build();

// Saves the configuration (document rebuilt from the live sections, or a new one when nothing
// was ever loaded) to `path`: written to a temporary file in the same directory, every write
// checked, synced and renamed over the old file. Returns 1 when saved, 0 on any failure, which
// leaves the old file intact, with *why (when given) saying what failed. Takes documentlock,
// then each section's read lock.
[[nodiscard]] int config_save(const std::string &path, std::string *why = nullptr);

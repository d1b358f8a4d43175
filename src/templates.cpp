/*
 * Produces the proxy's own pages and fills their @NAME@ markers from the request's variables.
 * variables_split cuts a text into plain runs and values, variables_parse joins them with values
 * escaped for markup, and variables_reset empties values between requests. TemplateSection::get
 * serves a matching row of PAGES first, and otherwise the file of the first enabled configured
 * rule for that name whose profiles match the connection. insert appends such a page to another;
 * send wraps it in a response, logs it and writes it. update rebuilds the rules from configuration
 * and publishes them for get.
 */
#include "templates.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "filebuf.h"
#include "header.h"
#include "log.h"
#include "mem.h"
#include "network.h"
#include "profiles.h"
#include "template_images.h"
#include "template_pages.h"
#include "version.h"
#include "misc.h"

namespace {

// Replaces the five characters that can end text or an attribute with entities; '&' is replaced
// too, so a value already holding "&amp;" comes out as "&amp;amp;".
void append_html_escaped(std::string &out, std::string_view value) {
    for (char c : value) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
}

}  // namespace

// Pieces are views into text and into the values held by vars, so both must outlive the result and
// be left alone until it is used. Example: "a@X@b" with X set to "1" gives "a", then "1" as a
// value, then "b". A name with no entry is added to vars with an empty value and gives no piece.
std::vector<TemplatePiece> variables_split(std::string_view text, TemplateVars &vars) {
    std::vector<TemplatePiece> pieces;
    size_t copied = 0;  // start of the plain text not yet emitted
    const auto flush_plain = [&](size_t upto) {
        if (upto > copied) pieces.push_back({text.substr(copied, upto - copied), false});
    };
    size_t i = 0;
    while (i < text.size()) {
        const size_t at = text.find('@', i);
        if (at == std::string_view::npos) break;
        // "@@" flushes up to and including the first at sign and skips the second, so "a@@b" gives
        // "a@" and then "b".
        if (at + 1 < text.size() && text[at + 1] == '@') {
            flush_plain(at + 1);  // keeps the first of the two at signs
            copied = i = at + 2;
            continue;
        }
        // The window is one byte longer than the longest name, so a closing at sign straight after
        // a name of TEMPLATE_VAR_NAME_MAX bytes is still found; one further away leaves the
        // opening at sign as text.
        const std::string_view reach = text.substr(at + 1, TEMPLATE_VAR_NAME_MAX + 1);
        const size_t close = reach.find('@');
        if (close == std::string_view::npos) {
            i = at + 1;  // a lone "@" stays as text
            continue;
        }
        flush_plain(at);
        const std::string_view name = reach.substr(0, close);
        auto it = vars.find(name);
        if (it == vars.end()) it = vars.emplace(std::string(name), std::string()).first;
        if (!it->second.empty()) pieces.push_back({it->second, true});
        // Scanning resumes after the closing at sign, which is never reused to open another
        // marker: in "@A@B@" only A is a marker and "B@" stays text.
        copied = i = at + 1 + close + 1;
    }
    flush_plain(text.size());
    return pieces;
}

// Only value pieces are escaped, so markup written in the template itself passes through
// unchanged.
std::string variables_parse(std::string_view text, TemplateVars &vars, bool html_escape) {
    std::string out;
    out.reserve(text.size());
    for (const auto &p : variables_split(text, vars)) {
        if (p.is_value && html_escape) append_html_escaped(out, p.text);
        else out += p.text;
    }
    return out;
}

// The pieces point into buf's own bytes, so the whole output is built before buf's content is
// swapped for the new one.
void variables_parse(TemplateVars &vars, Filebuf &buf, bool html_escape) {
    const std::string out = variables_parse(buf.view_get(), vars, html_escape);
    Filebuf fresh;
    fresh.Add(out);
    buf.Swap(&fresh);
}

// Records the address of the value inside its map node only for slots below TEMPLATE_SLOTS_MAX,
// growing the memo as needed; that address stays valid until an entry leaves the map, at which
// point the memo is cleared.
std::string &TemplateVars::slot_bind(size_t slot, std::string_view source, std::string_view name) {
    auto it = find(name);
    if (it == end()) it = emplace(std::string(name), std::string()).first;
    if (slot < TEMPLATE_SLOTS_MAX) {
        if (slot >= slots.size()) slots.resize(slot + 1);
        slots[slot].source.assign(source);
        slots[slot].value = &it->second;
    }
    return it->second;
}

// A small map keeps its names and buffers for the next request, so repeated names reuse both; a
// map above TEMPLATE_VARS_KEPT entries is emptied whole, and a value above TEMPLATE_VALUE_KEPT
// capacity gives its buffer back. Entries emptied here stay present, and markers treat an empty
// value the same as a missing name.
void variables_reset(TemplateVars &vars) {
    if (vars.size() > TEMPLATE_VARS_KEPT) {
        vars.clear();
        return;
    }
    for (auto &[name, value] : vars) {
        if (value.capacity() > TEMPLATE_VALUE_KEPT) std::string().swap(value);
        else value.clear();
    }
}

TemplateSection *template_section = nullptr;

namespace {

static_assert(std::string_view(FW_PAGE_INTERFACE_HOST) == std::string_view(interfacehost));
static_assert(std::string_view(FW_PAGE_PRODUCT) == std::string_view(PRODUCT_NAME));
static_assert(std::string_view(FW_PAGE_VERSION) == std::string_view(VERSION));

// Sizes the row from the array itself, because image bytes can hold zeros that strlen would stop
// at, and sets parse to 0 so no marker scan runs over binary data.
template <size_t N>
constexpr PAGE_T image_row(const char *name, const unsigned char (&data)[N], const char *mime_type) {
    return {name, reinterpret_cast<const char *>(data), mime_type, int64_t(N), 0};
}

constexpr const char *STYLESHEET_NAME = "interface.css";
constexpr const char *DEFAULT_MIME_TYPE = "text/plain";

// A case-insensitive prefix test, so "text/html; charset=utf-8" counts as HTML.
bool is_html(std::string_view mime_type) {
    constexpr std::string_view HTML = "text/html";
    return mime_type.size() >= HTML.size() && string_equal_nocase(mime_type.substr(0, HTML.size()), HTML);
}

// Values go into markup escaped: HTML, and the XML kinds a browser runs scripts in (XHTML, SVG).
// Other kinds (the proxy script, plain text) need them as they are.
bool is_markup(std::string_view mime_type) {
    if (is_html(mime_type)) return true;
    // Parameters and trailing blanks are cut before the suffix test: "application/xhtml+xml;
    // charset=utf-8" becomes "application/xhtml+xml", which ends in "+xml".
    std::string_view type = mime_type.substr(0, mime_type.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    const auto ends_nocase = [&](std::string_view tail) {
        return type.size() >= tail.size() && string_equal_nocase(type.substr(type.size() - tail.size()), tail);
    };
    return ends_nocase("/xml") || ends_nocase("+xml");
}

// The built-in names, measured once, with a bit for each length that some name has.
struct PageNames {
    std::vector<std::string_view> names;  // in the order of PAGES
    uint64_t lengths = 0;                 // bit n: a name of n bytes exists (n < 64)
};

// Built on the first call; the language makes concurrent first calls wait for that single build.
// Every name must be shorter than 64 bytes so that its length bit fits.
const PageNames &page_names_get() {
    static const PageNames table = [] {
        PageNames t;
        for (const PAGE_T *p = PAGES; p->name; p++) {
            t.names.emplace_back(p->name);
            FW_ASSERT(t.names.back().size() < 64);
            t.lengths |= uint64_t(1) << t.names.back().size();
        }
        return t;
    }();
    return table;
}

// Every response asks for a page named after its status, which is seldom a built-in one: a
// name of a length no built-in page has is turned away without reading any row.
const PAGE_T *page_find(std::string_view name) {
    const PageNames &t = page_names_get();
    // Example: "noaccess" has 8 bytes, so bit 8 must be set before any row is compared. The first
    // row that matches without regard to case wins.
    if (name.size() >= 64 || !((t.lengths >> name.size()) & 1)) return nullptr;
    for (size_t i = 0; i < t.names.size(); i++)
        if (t.names[i].size() == name.size() && string_equal_nocase(t.names[i], name)) return &PAGES[i];
    return nullptr;
}

void page_append(Filebuf &buf, const PAGE_T &page) {
    // A negative length marks a NUL-terminated text that is measured here.
    buf.Add(page.content, page.length < 0 ? strlen(page.content) : uint64_t(page.length));
}

// What a matching rule contributes, copied out so the file is read without the section lock.
struct RuleChoice {
    std::string path;
    std::string mime_type;
    int code = 0;
    int parse = 0;
};

}  // namespace

// Searched in order up to the null row, which page_names_get needs as its end. Rows with parse 1
// get their markers filled; the images, "empty", the style sheet and the tooltip script are sent
// as stored, and the last two are typed text/plain so no style sheet is put in front of them.
const PAGE_T PAGES[] = {
    {"unknown", template_pages::UNKNOWN, "text/html", -1, 1},
    {"badrequest", template_pages::BADREQUEST, "text/html", -1, 1},
    {"badresponse", template_pages::BADRESPONSE, "text/html", -1, 1},
    {"nodns", template_pages::NODNS, "text/html", -1, 1},
    {"nofile", template_pages::NOFILE, "text/html", -1, 1},
    {"nocache", template_pages::NOCACHE, "text/html", -1, 1},
    {"noconnect", template_pages::NOCONNECT, "text/html", -1, 1},
    {"blocked", template_pages::BLOCKED, "text/html", -1, 1},
    {"blacklisted", template_pages::BLACKLISTED, "text/html", -1, 1},
    {"virus", template_pages::VIRUS, "text/html", -1, 1},
    {"badprotocol", template_pages::BADPROTOCOL, "text/html", -1, 1},
    {"noaccess", template_pages::NOACCESS, "text/html", -1, 1},
    {"badauth", template_pages::BADAUTH, "text/html", -1, 1},
    {"downloadlimit", template_pages::DOWNLOADLIMIT, "text/html", -1, 1},
    {"uploadlimit", template_pages::UPLOADLIMIT, "text/html", -1, 1},
    {"maxrequests", template_pages::MAXREQUESTS, "text/html", -1, 1},
    {"imgfilter", template_pages::IMGFILTER, "text/html", -1, 1},
    {"downloading", template_pages::DOWNLOADING, "text/html", -1, 1},
    {"proxy.pac", template_pages::PROXY_PAC, "application/x-ns-proxy-autoconfig", -1, 1},
    {"interfacehead", template_pages::INTERFACEHEAD, "text/html", -1, 1},
    image_row("tinygif", IMAGE_TINYGIF, "image/gif"),
    image_row("logo1", IMAGE_LOGO1, "image/gif"),
    image_row("logo", IMAGE_LOGO, "image/gif"),
    image_row("checkeredgif", IMAGE_CHECKEREDGIF, "image/gif"),
    image_row("tinyswf", IMAGE_TINYSWF, "application/x-shockwave"),
    {"empty", "", "text/plain", 0, 0},
    image_row("uparrow", IMAGE_UPARROW, "image/gif"),
    image_row("downarrow", IMAGE_DOWNARROW, "image/gif"),
    {STYLESHEET_NAME, template_pages::INTERFACE_CSS, "text/plain", -1, 0},
    {"tooltip", template_pages::TOOLTIP, "text/plain", -1, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

TemplateSection::TemplateSection() : Section("templates", 0) {}

// Each item of the first subsection with at least nine fields becomes one rule, read in a fixed
// field order. in_use tells get whether any rule is both enabled and named, so lookups can skip
// the rule set when none is. The whole set is built before publish hands it over.
void TemplateSection::update() {
    auto set = std::make_shared<TemplateRuleSet>();
    std::vector<Template> &fresh = set->rules;
    if (!subsections.empty()) {
        for (const Item &item : subsections[0].items) {
            const FieldVector &f = item.fields;
            if (f.size() < 9) continue;  // a schema without the rule fields gives no rules
            Template t;
            t.enabled = f[0].int_value;
            t.comment = f[1].value_text;
            t.profile_list = f[2].string_list;
            t.name = f[3].value_text;
            t.file = f[4].value_text;
            t.mime_type = f[5].value_text;
            t.code = f[6].int_value;
            t.type = f[7].int_value;
            t.parse = f[8].int_value;
            fresh.push_back(std::move(t));
        }
    }
    set->directory = fields.empty() ? std::string() : fields[0].value_text;
    in_use.store(std::any_of(fresh.begin(), fresh.end(), [](const Template &t) { return t.enabled == 1 && !t.name.empty(); }),
                 std::memory_order_relaxed);
    rules.publish(std::move(set));
}

// Built-in pages come first, so a rule named like a row of PAGES is never reached. An HTML
// built-in gets the style sheet ahead of its own text. status receives a rule's code only;
// built-in pages leave it untouched.
std::unique_ptr<Filebuf> TemplateSection::get(CONNECTION_T *conn, std::string_view name, int *status) {
    if (const PAGE_T *page = page_find(name)) {
        auto buf = std::make_unique<Filebuf>();
        const bool html = is_html(page->mime_type);
        if (html && !string_equal_nocase(page->name, STYLESHEET_NAME)) page_append(*buf, *page_find(STYLESHEET_NAME));
        page_append(*buf, *page);
        buf->mime_type = page->mime_type;
        if (page->parse == 1) variables_parse(conn->variables, *buf, html);
        return buf;
    }

    if (!in_use.load(std::memory_order_relaxed)) return nullptr;
    std::optional<RuleChoice> choice;
    {
        const auto set = rules_get();
        const std::string &directory = set->directory;
        for (const Template &t : set->rules) {
            if (t.enabled != 1 || t.name.empty() || !string_equal_nocase(t.name, name)) continue;
            if (!profile_find(conn->active_profiles, t.profile_list)) continue;
            // The first enabled rule of that name whose profiles match ends the search even when
            // it has no file or a type other than 0, so later rules of the same name are never
            // tried.
            if (t.file.empty() || t.type != 0) break;
            // Example: the directory "/srv/pages" with the file "err.html" gives
            // "/srv/pages/err.html"; a file starting with '/' is used as it is.
            choice = RuleChoice{(t.file[0] == '/' || directory.empty()) ? t.file : directory + "/" + t.file,
                                t.mime_type, t.code, t.parse};
            break;
        }
    }
    if (!choice) return nullptr;

    auto buf = std::make_unique<Filebuf>();
    // A file that cannot be read whole gives an empty page rather than a cut one.
    if (buf->Read(choice->path.c_str()) < 0) buf->Resize(0);
    if (!choice->mime_type.empty()) buf->mime_type = choice->mime_type;
    // Escaping follows the type once the rule's own type is applied; text/plain or an empty type
    // gets values inserted raw.
    if (choice->parse == 1) variables_parse(conn->variables, *buf, is_markup(buf->mime_type));
    if (status) *status = choice->code;
    return buf;
}

// Returns 1 whenever a page was found, even an empty one, and 0 otherwise; the rule's status code
// is not used here.
int TemplateSection::insert(CONNECTION_T *conn, Filebuf &page, std::string_view name) {
    const auto content = get(conn, name, nullptr);
    if (!content) return 0;
    page.Add(content->data_get(), content->size_get());
    return 1;
}

// Returns 0 when the client is gone or no page exists, so the caller can answer some other way; -1
// when writing failed; 1 when sent. A rule's code overrides status, but since -1 stands for "no
// code", a rule whose code is -1 also falls back to status.
int TemplateSection::send(std::string_view name, CONNECTION_T *conn, int status) {
    if (conn->flags & CONN_CLIENT_GONE) return 0;
    int rule_status = -1;
    const auto page = get(conn, name, &rule_status);
    if (!page) return 0;

    auto response = header_new();
    response->type = HEADER_RESPONSE;
    response->status = rule_status != -1 ? rule_status : status;
    response->flags = HEADER_HAS_LENGTH;
    response->content_length = page->size_get();
    response->content_type = page->mime_type.empty() ? DEFAULT_MIME_TYPE : page->mime_type;
    response->cache_control = "no-cache";

    // Logged as a direct miss answered by the proxy itself, with the page's full size even when a
    // HEAD request sends no body.
    LogEntry &log = conn->log_entry;
    log.set_cachecode(CACHE_TCP_MISS);
    log.set_peercode(PEER_DIRECT);
    log.peer = "fernwatch";
    log.size = int64_t(page->size_get());
    log.status = response->status;
    log.mime = response->content_type;

    // A page that could not be written leaves the client mid-answer: the connection must close.
    if (header_send(*response, conn, 0, 2) < 0 || http_send_body(conn, *page) < 0) {
        conn->keepalive_client = 0;
        putlog(LOG_TEMPLATE, "sending %s failed", std::string(name).c_str());
        return -1;
    }
    putlog(LOG_TEMPLATE, "sent %s", std::string(name).c_str());
    return 1;
}

// A HEAD request writes nothing and returns 0. A gone or missing client returns the body size
// unwritten, so callers count it as sent. Returns -1 when the write fails or out_len_get() is
// still above zero afterwards.
int64_t http_send_body(CONNECTION_T *conn, const Filebuf &body) {
    if (conn->flags & CONN_HEAD) return 0;
    if ((conn->flags & CONN_CLIENT_GONE) || !conn->client) return int64_t(body.size_get());
    if (conn->client->WriteFilebuf(&body) < 0 || conn->client->out_len_get() > 0) return -1;
    return int64_t(body.size_get());
}

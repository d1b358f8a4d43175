#include "hstream.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "log.h"
#include "mem.h"

namespace {

struct CallbackEntry {
    htmlstream_callback fn;
    void *user_data;
};

constexpr bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Text worth a node holds a byte that is neither white space nor a control character; bytes
// of 128 and above are letters of some encoding and count.
bool has_content(const char *p, uint64_t n) {
    for (uint64_t i = 0; i < n; i++) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (c > ' ' && c != 127) return true;
    }
    return false;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char &c : out) c = lower(c);
    return out;
}

// A closing name matches an opening name that begins with it, ignoring case.
bool closing_matches(std::string_view opening, std::string_view closing) {
    if (closing.empty() || opening.size() < closing.size()) return false;
    for (size_t i = 0; i < closing.size(); i++)
        if (lower(opening[i]) != lower(closing[i])) return false;
    return true;
}

}  // namespace

htmlstream_node::~htmlstream_node() {
    // Detach before destroying, so every node dies with no children or siblings of its own.
    std::vector<std::unique_ptr<htmlstream_node>> work;
    if (child) work.push_back(std::move(child));
    if (next) work.push_back(std::move(next));
    while (!work.empty()) {
        std::unique_ptr<htmlstream_node> n = std::move(work.back());
        work.pop_back();
        if (n->child) work.push_back(std::move(n->child));
        if (n->next) work.push_back(std::move(n->next));
    }
}

void htmlstream_tree_free(std::unique_ptr<htmlstream_node> node) { node.reset(); }

std::unique_ptr<htmlstream_tag> htmlstream_tag_parse(std::string_view text, bool *is_too_large) {
    if (is_too_large) *is_too_large = false;
    if (text.size() <= 1) return nullptr;
    // The name and one pair past the bound: collecting stops there, with the tag proved too large.
    constexpr size_t WORDS_MAX = 1 + 2 * (HTMLSTREAM_ATTRIBUTES_MAX + 1);
    std::vector<std::string> words;
    std::string word;
    bool in_word = false, quoted = false;
    for (size_t i = 1; i < text.size() && words.size() < WORDS_MAX; i++) {
        const char c = text[i];
        if (quoted) {
            if (c == '"') {
                words.push_back(std::move(word));
                word.clear();
                quoted = in_word = false;
            } else {
                word += c;
            }
            continue;
        }
        if (c == '"' || is_blank(c) || c == '=' || c == '>') {
            if (in_word) {
                words.push_back(std::move(word));
                word.clear();
                in_word = false;
            }
            if (c == '"') quoted = in_word = true;
            continue;
        }
        word += c;
        in_word = true;
    }
    // An unterminated quote keeps what it holds.
    if (in_word && words.size() < WORDS_MAX) words.push_back(std::move(word));
    if (words.size() >= WORDS_MAX) {
        if (is_too_large) *is_too_large = true;
        return nullptr;
    }
    if (words.empty() || words[0].empty()) return nullptr;

    auto tag = std::make_unique<htmlstream_tag>();
    tag->name = std::move(words[0]);
    for (size_t i = 1; i + 1 < words.size(); i += 2)
        tag->attributes.push_back({std::move(words[i]), std::move(words[i + 1])});
    return tag;
}

HTMLStream::HTMLStream() = default;

HTMLStream::~HTMLStream() = default;

int HTMLStream::Callback(std::string_view name, htmlstream_callback fn, void *user_data) {
    if (name.empty()) return 0;
    if (!callbacks) callbacks = hash_create(HTMLSTREAM_CALLBACK_BUCKETS);
    const std::string key = lowered(name);
    if (hash_search(callbacks.get(), key.c_str())) return 0;
    auto *entry = static_cast<CallbackEntry *>(xmalloc(sizeof(CallbackEntry)));
    FW_ASSERT_ALLOC(entry, sizeof(CallbackEntry));
    entry->fn = fn;
    entry->user_data = user_data;
    (void)hash_insert(callbacks.get(), key.c_str(), entry);
    return 1;
}

uint64_t HTMLStream::Add(const char *data, uint64_t len) {
    if (is_flushed) return buffer.size_get();
    const bool flush = data == nullptr;
    if (!flush && len > 0) buffer.Add(data, len);
    depth_warned = search_warned = false;

    const uint64_t size = buffer.size_get();
    uint64_t i = scan;
    // Scanning resumes where the last call stopped, so each byte is looked at once and a piece
    // may end anywhere, even inside a tag or a comment opener.
    // Past a limit nothing more becomes a node, so scanning the rest would be wasted.
    for (; i < size && limit == HTMLStreamLimit::NONE; i++) {
        const char *b = buffer.data_get();
        const char c = b[i];
        if (in_comment) {
            if (c == '>' && b[i - 1] == '-') in_comment = 0;
            continue;
        }
        if (c == '<') {
            if (!flush && size - i - 1 < 4) break;  // could be a comment opener: wait for more
            if (!flush && std::memcmp(b + i, "<!--", 4) == 0) {
                // The text before a comment is held back, so it, the comment and the text after
                // it make one text node.
                in_comment = 1;
                i += 3;
                continue;
            }
            text_emit(i);
            mark = i;
            mark_set = true;
            continue;
        }
        if (c == '>' && mark_set && b[mark] == '<') {
            tag_handle(mark, i);
            mark = i;
        }
    }
    scan = i;
    if (flush) {
        // An unterminated comment does not swallow the text before it.
        text_emit(size);
        is_flushed = true;
    }
    return size;
}

void HTMLStream::text_emit(uint64_t end) {
    const uint64_t from = mark_set ? mark + 1 : 0;
    if (end <= from || limit != HTMLStreamLimit::NONE) return;
    const char *p = buffer.data_get() + from;
    const uint64_t n = end - from;
    if (!has_content(p, n)) return;
    if (current && !current->tag) {
        current->text.append(p, n);
        return;
    }
    auto node = std::make_unique<htmlstream_node>();
    node->text.assign(p, n);
    node_add(std::move(node));
}

void HTMLStream::tag_handle(uint64_t start, uint64_t end) {
    const std::string_view text(buffer.data_get() + start, end - start + 1);
    if (text.size() > 2 && text[1] == '/') {
        std::string_view name = text.substr(2, text.size() - 3);
        size_t stop = 0;
        while (stop < name.size() && !is_blank(name[stop])) stop++;
        closing_handle(name.substr(0, stop), end);
        return;
    }
    bool is_too_large = false;
    auto tag = htmlstream_tag_parse(text, &is_too_large);
    if (is_too_large) {
        limit = HTMLStreamLimit::ATTRIBUTES;
        putlog(LOG_WARNING, "HTML tree stopped at a tag of more than %zu attributes", HTMLSTREAM_ATTRIBUTES_MAX);
        return;
    }
    if (!tag) return;
    auto node = std::make_unique<htmlstream_node>();
    node->tag = std::move(tag);
    node_add(std::move(node));
}

void HTMLStream::closing_handle(std::string_view name, uint64_t end) {
    if (name.empty()) return;
    // The allowance depends only on the tag's place in the document, so the tree stays the same
    // however the document was split.
    const uint64_t allowance = (end + 1) * HTMLSTREAM_SEARCH_PER_BYTE;
    int deepest = 0;
    htmlstream_node *match = nullptr;
    for (htmlstream_node *n = current; n; n = n->prev) {
        if (search_steps >= allowance) {
            if (!search_warned) {
                search_warned = true;
                putlog(LOG_WARNING, "HTML closing tag search limit reached after %llu nodes",
                       static_cast<unsigned long long>(search_steps));
            }
            return;
        }
        search_steps++;
        deepest = std::max(deepest, n->depth);
        if (deepest > HTMLSTREAM_DEPTH_MAX) {
            if (!depth_warned) {
                depth_warned = true;
                putlog(LOG_WARNING, "HTML nesting limit %d reached", HTMLSTREAM_DEPTH_MAX);
            }
            return;
        }
        if (n->tag && closing_matches(n->tag->name, name)) {
            match = n;
            break;
        }
    }
    if (!match) return;
    htmlstream_node *before = match->prev;
    if (!before || before->child) return;
    FW_ASSERT(before->next.get() == match);
    before->depth = deepest + 1;
    before->child = std::move(before->next);
    match->prev = nullptr;
    match->parent = before;
    current = before;
}

void HTMLStream::node_add(std::unique_ptr<htmlstream_node> node) {
    if (node_count >= HTMLSTREAM_NODES_MAX) {
        limit = HTMLStreamLimit::NODES;
        putlog(LOG_WARNING, "HTML tree stopped at %llu nodes, limit %llu", static_cast<unsigned long long>(node_count),
               static_cast<unsigned long long>(HTMLSTREAM_NODES_MAX));
        return;
    }
    node_count++;
    htmlstream_node *n = node.get();
    if (!current) {
        FW_ASSERT(!root);
        root = std::move(node);
    } else {
        FW_ASSERT(!current->next);
        n->prev = current;
        current->next = std::move(node);
    }
    current = n;
    if (!n->tag || !callbacks) return;
    const std::string key = lowered(n->tag->name);
    if (const HASH_NODE *hit = hash_search(callbacks.get(), key.c_str())) {
        const auto *entry = static_cast<const CallbackEntry *>(hit->data.get());
        entry->fn(this, n, entry->user_data);
    }
}

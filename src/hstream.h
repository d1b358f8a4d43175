#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "filebuf.h"
#include "hash.h"

class HTMLStream;

constexpr int HTMLSTREAM_DEPTH_MAX = 64;         // deepest subtree a closing tag still folds
constexpr int HTMLSTREAM_CALLBACK_BUCKETS = 16;  // buckets of the callback table
// Nodes a closing tag may visit while searching back for its opener, granted per byte of the
// document up to that tag: the tree of any page is built in time linear in its size.
constexpr uint64_t HTMLSTREAM_SEARCH_PER_BYTE = 8;
// Nodes one document may make. Each costs far more memory than the bytes that made it, and the
// tree page spends a table row on each: a document past this has no tree at all.
constexpr uint64_t HTMLSTREAM_NODES_MAX = 32768;
// Attributes one start tag may carry; a tag past this stops the tree like too many nodes do.
constexpr size_t HTMLSTREAM_ATTRIBUTES_MAX = 1024;

// Why a stream stopped making nodes.
enum class HTMLStreamLimit { NONE, NODES, ATTRIBUTES };

struct htmlstream_attribute {
    std::string name;
    std::string value;
};

struct htmlstream_tag {
    std::string name;                              // as written, never empty
    std::vector<htmlstream_attribute> attributes;  // in document order
};

// One node: a tag node (tag set, text empty) or a text node (tag null, text not empty). A node
// owns its first child and its next sibling; parent and prev are plain links. Destroying a node
// destroys its children and its following siblings iteratively, so neither a wide nor a deep
// tree can exhaust the stack.
struct htmlstream_node {
    htmlstream_node *parent = nullptr;  // set on a first child only
    htmlstream_node *prev = nullptr;
    std::unique_ptr<htmlstream_node> next;
    std::unique_ptr<htmlstream_node> child;
    int depth = 0;  // height of the subtree; 0 for a leaf
    std::string text;
    std::unique_ptr<htmlstream_tag> tag;

    htmlstream_node() = default;
    ~htmlstream_node();
    htmlstream_node(const htmlstream_node &) = delete;
    htmlstream_node &operator=(const htmlstream_node &) = delete;
};

// Called right after a tag node of the registered name was added. It may read the tree and
// register callbacks, but must not call Add.
using htmlstream_callback = void (*)(HTMLStream *stream, htmlstream_node *node, void *user_data);

// Turns an HTML document, given in pieces, into a tree of tag and text nodes. Broken markup is
// never refused: every start tag becomes a node, and nodes are folded together only where a
// closing tag finds its opener. Splitting the document differently gives the same tree. The
// whole document is kept. A document that passes HTMLSTREAM_NODES_MAX nodes or holds a tag of
// more than HTMLSTREAM_ATTRIBUTES_MAX attributes stops the tree where it got to: limit_get() then
// says which, and the tree must not be taken for the document's. No lock: one thread uses a stream.
class HTMLStream {
public:
    HTMLStream();
    ~HTMLStream();
    HTMLStream(const HTMLStream &) = delete;
    HTMLStream &operator=(const HTMLStream &) = delete;

    // Appends len bytes and turns what is complete into nodes. Null data flushes: the rest is
    // handled as final and the tree is complete; later calls change nothing. Returns the number
    // of bytes held. Logs "HTML nesting limit 64 reached" at most once per call.
    uint64_t Add(const char *data, uint64_t len);
    uint64_t Add(std::string_view data) { return Add(data.data() ? data.data() : "", data.size()); }
    // Registers fn for tag names equal to `name` ignoring case. Returns 1, or 0 when the name
    // already has a function (the first one stays) or is empty.
    int Callback(std::string_view name, htmlstream_callback fn, void *user_data);

    [[nodiscard]] const htmlstream_node *root_get() const { return root.get(); }
    [[nodiscard]] const htmlstream_node *current_get() const { return current; }
    [[nodiscard]] const Filebuf &buffer_get() const { return buffer; }
    [[nodiscard]] HTMLStreamLimit limit_get() const { return limit; }

private:
    void text_emit(uint64_t end);
    void tag_handle(uint64_t start, uint64_t end);
    void closing_handle(std::string_view name, uint64_t end);
    void node_add(std::unique_ptr<htmlstream_node> node);

    HashTablePtr callbacks;  // lower-cased tag name to its callback; null until the first
    htmlstream_node *current = nullptr;  // the last node added; always the last of its chain
    uint64_t mark = 0;       // the last '<' that opened a tag or '>' that ended one
    bool mark_set = false;   // false until the first boundary: text then starts at byte 0
    uint64_t scan = 0;       // where the next call resumes scanning
    int in_comment = 0;
    bool is_flushed = false;
    bool depth_warned = false;   // per call
    bool search_warned = false;  // per call
    uint64_t search_steps = 0;   // nodes visited by every closing-tag search so far
    uint64_t node_count = 0;
    HTMLStreamLimit limit = HTMLStreamLimit::NONE;
    Filebuf buffer;
    std::unique_ptr<htmlstream_node> root;
};

// Parses a start tag given from its '<' through its '>'. Blanks, '=' and '>' separate words
// except inside double quotes; the first word is the name, the rest pair up as attribute name
// and value (an unpaired last word is dropped). Null when text has 1 byte or less or holds no name,
// and when it has more than HTMLSTREAM_ATTRIBUTES_MAX attributes: then `is_too_large` (when given)
// is set true, and the words are not collected past that bound.
[[nodiscard]] std::unique_ptr<htmlstream_tag> htmlstream_tag_parse(std::string_view text,
                                                                   bool *is_too_large = nullptr);

// Frees a node, its text or tag, its children and its following siblings, without recursion.
void htmlstream_tree_free(std::unique_ptr<htmlstream_node> node);

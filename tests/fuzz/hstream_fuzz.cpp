// The HTML stream parser on arbitrary bytes. Besides memory errors it checks that the tree keeps
// its shape (links agree, every node is a tag or a non-empty text, folding never goes past the
// nesting limit) and that the document split at any place gives the same tree as in one piece.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "hstream.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

// The tree as text, walked without recursion; checks the links on the way.
std::string walk(const HTMLStream &s) {
    std::string out;
    struct Level {
        const htmlstream_node *n;
        const htmlstream_node *prev;
    };
    std::vector<Level> stack{{s.root_get(), nullptr}};
    while (!stack.empty()) {
        Level &top = stack.back();
        const htmlstream_node *n = top.n;
        if (!n) {
            stack.pop_back();
            out += '}';
            continue;
        }
        check(n->prev == top.prev);
        check((n->tag != nullptr) != !n->text.empty());
        check(n->depth >= 0 && n->depth <= HTMLSTREAM_DEPTH_MAX + 1);
        if (n->tag) {
            check(!n->tag->name.empty());
            out += '<' + n->tag->name;
            for (const auto &a : n->tag->attributes) out += '\1' + a.name + '\2' + a.value;
            out += '>';
        } else {
            out += '"' + n->text + '"';
        }
        top.prev = n;
        top.n = n->next.get();
        if (n->child) {
            check(n->child->parent == n && n->depth >= 1);
            out += '{';
            stack.push_back({n->child.get(), nullptr});
        } else {
            check(n->depth == 0);
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view in(reinterpret_cast<const char *>(data), size);

    HTMLStream whole;
    whole.Add(in);
    whole.Add(nullptr, 0);
    const std::string expected = walk(whole);

    // Pieces whose lengths come from the input itself.
    HTMLStream pieces;
    size_t at = 0, step = size ? 1 + data[0] % 13 : 1;
    while (at < size) {
        const size_t n = std::min(step, size - at);
        pieces.Add(in.substr(at, n));
        at += n;
        step = 1 + data[at % size] % 29;
    }
    pieces.Add(nullptr, 0);
    check(walk(pieces) == expected);

    (void)htmlstream_tag_parse(in);
    return 0;
}

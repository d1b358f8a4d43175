#include "hstream.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The tree as text: a tag as <name a=v>, a text as "text", children in braces after their
// parent. Iterative along siblings; children recurse, and folding keeps them shallow.
void describe(const htmlstream_node *n, std::string &out) {
    for (bool first = true; n; n = n->next.get(), first = false) {
        if (!first) out += ' ';
        if (n->tag) {
            out += '<' + n->tag->name;
            for (const auto &a : n->tag->attributes) out += ' ' + a.name + '=' + a.value;
            out += '>';
        } else {
            out += '"' + n->text + '"';
        }
        if (n->child) {
            out += '{';
            describe(n->child.get(), out);
            out += '}';
        }
    }
}

std::string tree_of(const HTMLStream &s) {
    std::string out;
    describe(s.root_get(), out);
    return out;
}

std::string parse_whole(std::string_view doc) {
    HTMLStream s;
    s.Add(doc);
    s.Add(nullptr, 0);
    return tree_of(s);
}

struct TreeCase {
    std::string_view doc;
    std::string_view tree;
};

constexpr TreeCase TREES[] = {
    // The closing body tag folds body and what follows under the node before it; the closing
    // html tag then finds nothing before html and changes nothing.
    {"<html><body>hello</body></html>", "<html>{<body> \"hello\"}"},
    {"plain text", "\"plain text\""},
    {"  \r\n\t ", ""},
    {"a<b>c", "\"a\" <b> \"c\""},
    {"<p>one</p>", "<p> \"one\""},  // nothing before p to take it
    {"<x><p>one</p>", "<x>{<p> \"one\"}"},
    {"<x><p>one</P>", "<x>{<p> \"one\"}"},          // case-blind
    {"<x><body>one</b>", "<x>{<body> \"one\"}"},    // a closing name matches a longer opener
    {"<x><b>one</body>", "<x> <b> \"one\""},        // but not a shorter one
    {"<x><p>one</q>", "<x> <p> \"one\""},           // never opened: unchanged
    {"<x><p>one</>", "<x> <p> \"one\""},            // no name: unchanged
    {"<a><b><c></c></b></a>", "<a>{<b>{<c>}}"},
    {"<body><div>a</div><div>b</div>", "<body>{<div> \"a\"} <div> \"b\""},  // body already has children
    // Comments join the text around them into one node.
    {"a<!-- c -->b<i>", "\"a<!-- c -->b\" <i>"},
    {"<!-- <b> -->", "\"<!-- <b> -->\""},
    {"x<!-->y", "\"x<!-->y\""},
    {"x<!-- open", "\"x<!-- open\""},  // an unterminated comment keeps the text before it
    // Scripts are text like any other: only tags outside comments make nodes.
    {"<script>if (a < b) x = 1;</script>", "<script> \"if (a  b) x = 1;\""},
    {"<script><!-- if (a<b && c>d) --></script>", "<script> \"<!-- if (a<b && c>d) -->\""},
    // Tags left open at the end: the '<' goes, the rest is text.
    {"a<b", "\"ab\""},
    {"a <b c=\"d", "\"a b c=\"d\""},
    {"<>x", "\"x\""},   // no name: no node
    {"a>b", "\"a>b\""},  // a stray '>' is text
    {"<a href=\"x y\" id=z>t", "<a href=x y id=z> \"t\""},
    {"<img src=a alt>", "<img src=a>"},  // a name without a value is not stored
    {"<!DOCTYPE html><p>", "<!DOCTYPE> <p>"},
    {"\xe4\xb8\xad<i>", "\"\xe4\xb8\xad\" <i>"},  // bytes above 127 are text
};

TEST(HTMLStream, TreeTable) {
    for (const auto &c : TREES) {
        SCOPED_TRACE(c.doc);
        EXPECT_EQ(parse_whole(c.doc), c.tree);
    }
}

TEST(HTMLStream, AnySplitGivesTheSameTree) {
    const std::string doc =
        "<html><head><title>T</title></head><body>a<!-- x->y <b> -->b<p class=\"q r\">t</p>"
        "<script>if (a<b) c>d;</script><<x>x</body></html>";
    const std::string whole = parse_whole(doc);
    for (size_t cut = 0; cut <= doc.size(); cut++) {
        for (size_t cut2 = cut; cut2 <= doc.size(); cut2 += 7) {
            HTMLStream s;
            s.Add(std::string_view(doc).substr(0, cut));
            s.Add(std::string_view(doc).substr(cut, cut2 - cut));
            s.Add(std::string_view(doc).substr(cut2));
            s.Add(nullptr, 0);
            ASSERT_EQ(tree_of(s), whole) << "cuts at " << cut << " and " << cut2;
        }
    }
    // Byte by byte too.
    HTMLStream s;
    for (char c : doc) s.Add(&c, 1);
    s.Add(nullptr, 0);
    EXPECT_EQ(tree_of(s), whole);
}

TEST(HTMLStream, TextSplitOverCallsIsOneNode) {
    HTMLStream s;
    s.Add("<p>hel");
    s.Add("lo wor");
    s.Add("ld<br>");
    s.Add(nullptr, 0);
    EXPECT_EQ(tree_of(s), "<p> \"hello world\" <br>");
}

TEST(HTMLStream, FlushEmitsTrailingTextInFull) {
    HTMLStream s;
    s.Add("<p>tail text");
    EXPECT_EQ(tree_of(s), "<p>");  // text waits for its end
    EXPECT_EQ(s.Add(nullptr, 0), 12u);
    EXPECT_EQ(tree_of(s), "<p> \"tail text\"");
    EXPECT_EQ(s.Add("<more>"), 12u);  // the tree is complete
    EXPECT_EQ(tree_of(s), "<p> \"tail text\"");
}

TEST(HTMLStream, WaitsForFourBytesAfterALessThan) {
    HTMLStream s;
    s.Add("a<!-");
    EXPECT_EQ(s.root_get(), nullptr);
    s.Add("- b -->c<i>");
    s.Add(nullptr, 0);
    EXPECT_EQ(tree_of(s), "\"a<!-- b -->c\" <i>");
}

TEST(HTMLStream, LinksAreConsistent) {
    HTMLStream s;
    s.Add("<html><head><title>x</title></head><body><p>a</p></body></html>");
    s.Add(nullptr, 0);
    // Every chain: prev mirrors next; a first child names its parent; depth is the height.
    std::vector<const htmlstream_node *> chains{s.root_get()};
    while (!chains.empty()) {
        const htmlstream_node *n = chains.back();
        chains.pop_back();
        for (const htmlstream_node *prev = nullptr; n; prev = n, n = n->next.get()) {
            EXPECT_EQ(n->prev, prev);
            EXPECT_NE(n->tag == nullptr, n->text.empty());
            if (n->child) {
                EXPECT_EQ(n->child->parent, n);
                EXPECT_EQ(n->child->prev, nullptr);
                EXPECT_GE(n->depth, 1);
                chains.push_back(n->child.get());
            } else {
                EXPECT_EQ(n->depth, 0);
            }
        }
    }
}

struct TagCase {
    std::string_view text;
    std::string_view name;  // empty: no tag
    std::vector<std::pair<std::string, std::string>> attributes;
};

TEST(HTMLStreamTag, ParseTable) {
    const TagCase cases[] = {
        {"<a>", "a", {}},
        {"<A HREF=x>", "A", {{"HREF", "x"}}},
        {"<a href = \"x > y\"  title=\"\">", "a", {{"href", "x > y"}, {"title", ""}}},
        {"<a\thref=x\r\nid=y>", "a", {{"href", "x"}, {"id", "y"}}},
        {"<input disabled>", "input", {}},
        {"<a b c d>", "a", {{"b", "c"}}},
        {"<a title=\"unterminated >", "a", {{"title", "unterminated >"}}},
        {"<a x\"y\">", "a", {{"x", "y"}}},
        {"<>", "", {}},
        {"<", "", {}},
        {"", "", {}},
        {"< >", "", {}},
        {"<\"\">", "", {}},
        {"<=>", "", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        auto tag = htmlstream_tag_parse(c.text);
        if (c.name.empty()) {
            EXPECT_EQ(tag, nullptr);
            continue;
        }
        ASSERT_NE(tag, nullptr);
        EXPECT_EQ(tag->name, c.name);
        ASSERT_EQ(tag->attributes.size(), c.attributes.size());
        for (size_t i = 0; i < c.attributes.size(); i++) {
            EXPECT_EQ(tag->attributes[i].name, c.attributes[i].first);
            EXPECT_EQ(tag->attributes[i].value, c.attributes[i].second);
        }
    }
}

struct Seen {
    std::vector<std::string> names;
    HTMLStream *stream = nullptr;
};

void record(HTMLStream *stream, htmlstream_node *node, void *user_data) {
    auto *seen = static_cast<Seen *>(user_data);
    EXPECT_EQ(stream, seen->stream);
    EXPECT_EQ(stream->current_get(), node);  // called once the node is in place
    seen->names.push_back(node->tag->name + (node->tag->attributes.empty() ? "" : node->tag->attributes[0].value));
}

void never(HTMLStream *, htmlstream_node *, void *) { ADD_FAILURE() << "second registration ran"; }

TEST(HTMLStream, CallbacksRunPerTagName) {
    HTMLStream s;
    Seen seen{{}, &s};
    EXPECT_EQ(s.Callback("A", record, &seen), 1);
    EXPECT_EQ(s.Callback("a", never, nullptr), 0);  // the first stays
    EXPECT_EQ(s.Callback("img", record, &seen), 1);
    EXPECT_EQ(s.Callback("", record, &seen), 0);
    s.Add("<a href=1>x</a><IMG src=2><b><abbr><a href=3>");
    s.Add(nullptr, 0);
    EXPECT_EQ(seen.names, (std::vector<std::string>{"a1", "IMG2", "a3"}));
}

TEST(HTMLStream, DeepNestingStopsFoldingAtTheLimit) {
    constexpr int LEVELS = int(HTMLSTREAM_NODES_MAX);
    std::string doc;
    for (int i = 0; i < LEVELS; i++) doc += "<d>";
    for (int i = 0; i < LEVELS; i++) doc += "</d>";
    HTMLStream s;
    s.Add(doc);
    s.Add(nullptr, 0);
    // Folding stops at the limit: no subtree is deeper than that, whatever the input.
    int height = 0;
    for (const htmlstream_node *n = s.root_get(); n; n = n->next ? n->next.get() : n->child.get())
        if (n->child) height = std::max(height, n->depth);
    EXPECT_LE(height, HTMLSTREAM_DEPTH_MAX + 1);
    EXPECT_GE(height, HTMLSTREAM_DEPTH_MAX);
}

TEST(HTMLStream, UnmatchedClosingTagsStayLinear) {
    // Unclosed tags and as many closings that match none: a long chain searched again and
    // again, which the search allowance keeps linear in the size of the page.
    constexpr int COUNT = int(HTMLSTREAM_NODES_MAX);
    std::string doc;
    doc.reserve(COUNT * 8);
    for (int i = 0; i < COUNT; i++) doc += "<div>";
    for (int i = 0; i < COUNT; i++) doc += "</span>";
    auto s = std::make_unique<HTMLStream>();
    s->Add(doc);
    s->Add(nullptr, 0);
    uint64_t nodes = 0;
    for (const htmlstream_node *n = s->root_get(); n; n = n->next.get()) nodes++;
    EXPECT_EQ(nodes, uint64_t(COUNT));
    s.reset();
}

TEST(HTMLStream, SiblingsUpToTheNodeLimitBuildAndFree) {
    constexpr int COUNT = int(HTMLSTREAM_NODES_MAX - 2) / 2;
    std::string doc = "<html><body>";
    doc.reserve(COUNT * 10);
    for (int i = 0; i < COUNT; i++) doc += "<li>x</li>";
    doc += "</body></html>";
    HTMLStream s;
    // Fed in pieces as a body arrives.
    for (size_t at = 0; at < doc.size(); at += 8192) s.Add(std::string_view(doc).substr(at, 8192));
    s.Add(nullptr, 0);
    uint64_t top = 0, all = 0;
    std::vector<const htmlstream_node *> chains{s.root_get()};
    for (const htmlstream_node *n = s.root_get(); n; n = n->next.get()) top++;
    while (!chains.empty()) {
        const htmlstream_node *n = chains.back();
        chains.pop_back();
        for (; n; n = n->next.get()) {
            all++;
            if (n->child) chains.push_back(n->child.get());
        }
    }
    // The first item folds under body; the others stay siblings, until the closing body tag,
    // found the whole list back, folds all of them under html.
    EXPECT_EQ(top, 1u);
    EXPECT_EQ(all, 2 + 2 * uint64_t(COUNT));
    EXPECT_EQ(s.limit_get(), HTMLStreamLimit::NONE);
}

std::string repeated(std::string_view head, std::string_view piece, uint64_t count, std::string_view tail) {
    std::string out(head);
    for (uint64_t i = 0; i < count; i++) out += piece;
    out += tail;
    return out;
}

TEST(HTMLStream, StopsAtItsLimits) {
    struct Case {
        const char *name;
        std::string doc;
        HTMLStreamLimit limit;
    };
    const uint64_t nodes = HTMLSTREAM_NODES_MAX, attributes = HTMLSTREAM_ATTRIBUTES_MAX;
    const Case cases[] = {
        {"nodes at the limit", repeated("", "<a>x", nodes / 2, ""), HTMLStreamLimit::NONE},
        {"one node more", repeated("", "<a>x", nodes / 2, "<a>"), HTMLStreamLimit::NODES},
        {"a million nodes", repeated("", "<a>x", 500000, ""), HTMLStreamLimit::NODES},
        {"attributes at the limit", repeated("<a", " b=c", attributes, ">x"), HTMLStreamLimit::NONE},
        {"one attribute more", repeated("<a", " b=c", attributes + 1, ">x"), HTMLStreamLimit::ATTRIBUTES},
        {"a million bare words", repeated("<a", " b", 1000000, ">x"), HTMLStreamLimit::ATTRIBUTES},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HTMLStream s;
        s.Add(c.doc);
        s.Add(nullptr, 0);
        EXPECT_EQ(s.limit_get(), c.limit);
        uint64_t count = 0;
        for (const htmlstream_node *n = s.root_get(); n; n = n->next.get()) count++;
        EXPECT_LE(count, nodes);
        if (c.limit == HTMLStreamLimit::ATTRIBUTES) {
            EXPECT_EQ(s.root_get(), nullptr);  // nothing after the tag
        }
    }
}

TEST(HTMLStreamTag, RefusesTooManyAttributes) {
    const std::string words = repeated("<a", " b", 2 * HTMLSTREAM_ATTRIBUTES_MAX + 3, ">");
    bool is_too_large = false;
    EXPECT_EQ(htmlstream_tag_parse(words, &is_too_large), nullptr);
    EXPECT_TRUE(is_too_large);
    auto tag = htmlstream_tag_parse(repeated("<a", " b", 2 * HTMLSTREAM_ATTRIBUTES_MAX + 1, ">"), &is_too_large);
    ASSERT_NE(tag, nullptr);
    EXPECT_FALSE(is_too_large);
    EXPECT_EQ(tag->attributes.size(), HTMLSTREAM_ATTRIBUTES_MAX);
}

TEST(HTMLStream, TreeFreeTakesFollowingSiblings) {
    auto head = std::make_unique<htmlstream_node>();
    htmlstream_node *n = head.get();
    for (int i = 0; i < 100000; i++) {
        n->next = std::make_unique<htmlstream_node>();
        n->next->prev = n;
        n->child = std::make_unique<htmlstream_node>();
        n = n->next.get();
    }
    htmlstream_tree_free(std::move(head));  // ASan reports a leak or an overflow here
}

}  // namespace

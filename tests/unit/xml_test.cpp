/*
 * Tests the configuration loader and saver against a small schema parsed into a TinyXML document,
 * checking the fields of two TestSection objects, "t" and "u", and the text written back. Each
 * XmlTest writes XML into a fresh temporary directory, calls config_load or config_save, and
 * inspects field values, entry lists and the saved file. The fixture points the global sectionxml
 * at the test schema and clears the shared document under documentlock on both setup and teardown,
 * so every test starts with no loaded document. TestSection counts its update and update_io calls
 * so tests can check when, and in what order, sections are rebuilt. Later tests cover fetching by
 * URL through config_fetch_set, atomic saves, concurrent readers and xml_depth's nesting count.
 */
#include "xml.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "main.h"

namespace {

// Options: 0 enabled BOOL, 1 limit INT (optional), 2 note MULTILINE_STRING, 3 size FILE_SIZE,
// 4 hidden INT (disabled). Entries of "a" and "b" (hidden from forms): 0 enabled BOOL, 1 name
// STRING, 2 count INT, 3 hours INT_RANGE 0..23 (optional), 4 dir STRING_SELECT_MANY.
constexpr const char *SCHEMA = R"(<?xml version="1.0" ?>
<section>
  <t>
    <comment>T</comment><desc>Test section</desc>
    <select><dir><request/><response/></dir></select>
    <global>
      <enabled n="0"><comment>Enabled</comment><value>true</value><type>BOOL</type><desc/></enabled>
      <limit n="1"><comment>Limit</comment><value>5</value><type>INT</type><optional>true</optional><desc/></limit>
      <note n="2"><comment>Note</comment><value/><type>MULTILINE_STRING</type><desc/></note>
      <size n="3"><comment>Size</comment><value>1k</value><type>FILE_SIZE</type><desc/></size>
      <hidden n="4"><comment>Hidden</comment><value>9</value><type>INT</type><desc/><enabled>false</enabled></hidden>
    </global>
    <template>
      <rule>
        <enabled n="0"><comment>Enabled</comment><value>true</value><type>BOOL</type><desc/></enabled>
        <name n="1"><comment>Name</comment><value/><type>STRING</type><desc/></name>
        <count n="2"><comment>Count</comment><value>3</value><type>INT</type><desc/></count>
        <hours n="3"><comment>Hours</comment><value>0,23</value><type>INT_RANGE</type><optional>true</optional><desc/></hours>
        <dir n="4"><comment>Direction</comment><value>dir</value><type>STRING_SELECT_MANY</type><desc/></dir>
      </rule>
    </template>
    <subsection>
      <a><comment>A</comment><template>rule</template><desc>List a</desc></a>
      <b><comment>B</comment><template>rule</template><desc>List b</desc><enabled>false</enabled></b>
    </subsection>
  </t>
  <u>
    <comment>U</comment><desc>Second section</desc>
    <global>
      <flag n="0"><comment>Flag</comment><value>false</value><type>BOOL</type><desc/></flag>
    </global>
  </u>
</section>
)";

// A section whose update() counts, can refuse, and records what another section held then.
class TestSection : public Section {
public:
    // The tests make one of these for each schema section, "t" and "u", and read that section's
    // options through fields by their n index.
    explicit TestSection(std::string_view name) : Section(name, 0) {}
    void update() override {
        // Counted before the refusal below, so a refused update still counts as one call.
        updates++;
        // Read before any throw, so the recorded value is the one the other section held when this
        // update began; for both sections field 0 is a BOOL, read as 0 or 1.
        if (watched) watched_at_update = watched->fields[0].int_value;
        if (refuse) throw ConfigError("refused by test");
    }
    // Records whether another thread could take the document's lock meanwhile.
    void update_io() override {
        // updates_at_io lets a test prove that update ran before update_io within the same
        // rebuild.
        io_calls++;
        updates_at_io = updates;
        // The lock is tried from a separate thread so that ownership held by the calling thread
        // also counts as taken; get() waits, so the answer is stored before update_io returns.
        document_free_at_io = std::async(std::launch::async, [] {
                                  // Unlocks only after a successful try_lock, so the probe never
                                  // releases a lock that someone else holds.
                                  if (!documentlock.try_lock()) return false;
                                  documentlock.unlock();
                                  return true;
                              }).get();
    }
    // Number of update calls, refused ones included.
    int updates = 0;
    int io_calls = 0;
    // -1 until update_io first runs.
    int updates_at_io = -1;
    bool document_free_at_io = false;
    bool refuse = false;
    // nullptr means update records nothing.
    Section *watched = nullptr;
    // -1 until an update runs with watched set.
    int watched_at_update = -1;
};

// Reads in binary, so saved bytes compare exactly; a file that cannot be opened gives an empty
// string.
std::string file_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &text) {
    // Truncates, so a shorter text never leaves the tail of an earlier one behind.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Builds one list entry, for example entry("a", "one") gives <a> with enabled true, name one,
// count 1, hours active 1,2 and dir request; the hours argument replaces the whole hours element,
// or drops it when empty.
std::string entry(const std::string &list, const std::string &name,
                  const std::string &hours = "<hours active=\"true\">1,2</hours>") {
    return "<" + list + "><enabled>true</enabled><name>" + name + "</name><count>1</count>" + hours +
           "<dir>request</dir></" + list + ">";
}

// The default rest gives u a valid flag, so a load built this way touches both sections.
std::string config_with(const std::string &t_body, const std::string &rest = "<u><flag>true</flag></u>") {
    return "<?xml version=\"1.0\" ?>\n<fernwatch>\n<t>" + t_body + "</t>" + rest + "</fernwatch>\n";
}

// Every value here differs from the schema default: enabled false against true, limit 7 against 5,
// note n, size 2k (2048 bytes) against 1k; hidden 1 is ignored because the schema disables that
// option, so it stays 9.
const std::string T_OPTIONS = "<enabled>false</enabled><limit active=\"true\">7</limit><note>n</note><size>2k</size>"
                              "<hidden>1</hidden>";

class XmlTest : public testing::Test {
protected:
    void SetUp() override {
        // An ASSERT in SetUp ends the test before its body runs if the schema does not parse.
        schema.Parse(SCHEMA);
        ASSERT_FALSE(schema.Error()) << schema.ErrorDesc();
        // Kept so TearDown can restore whatever schema pointer was in place before the test.
        previous_schema = sectionxml;
        sectionxml = &schema;
        {
            std::lock_guard guard(documentlock);
            // No document is loaded at the start, so a save without a load has to build a new one.
            document.reset();
        }
        char tmpl[] = "/tmp/xml_test.XXXXXX";
        // mkdtemp rewrites the XXXXXX in tmpl, which is why dir is copied from tmpl only
        // afterwards.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // The sections are made only after sectionxml points at the test schema.
        t = std::make_unique<TestSection>("t");
        u = std::make_unique<TestSection>("u");
    }
    void TearDown() override {
        // Sections go first, then the fetcher installed by URL tests is cleared, so no test sees
        // another's fetch function.
        t.reset();
        u.reset();
        config_fetch_set(nullptr);
        {
            std::lock_guard guard(documentlock);
            document.reset();
        }
        sectionxml = previous_schema;
        std::filesystem::remove_all(dir);
    }
    std::string path(const std::string &name) const { return dir + "/" + name; }
    // Returns the flaw message only when the load fails; on success it returns an empty string and
    // the caller learns the result through result.
    std::string load_text(const std::string &text, int mode = 3, FlawPolicy policy = FlawPolicy::REFUSE,
                          int *result = nullptr) {
        const std::string p = path("in.xml");
        write_file(p, text);
        ConfigFlaw flaw;
        const int rc = config_load(mode, p, policy, &flaw);
        if (result) *result = rc;
        return rc ? std::string() : flaw.message();
    }
    // rc starts at -1 but load_text always overwrites it with config_load's answer.
    int load(const std::string &text, int mode = 3) {
        int rc = -1;
        (void)load_text(text, mode, FlawPolicy::REFUSE, &rc);
        return rc;
    }
    std::vector<std::string> names(const Section &s, size_t list) const {
        std::vector<std::string> out;
        // Field 1 of every entry is the template's STRING "name"; list 0 is "a" and list 1 is "b".
        for (const Item &item : s.subsections[list].items) out.push_back(item.fields[1].value_text);
        return out;
    }
    std::string saved() {
        const std::string p = path("out.xml");
        // EXPECT rather than ASSERT, so a failed save still returns whatever file text exists.
        EXPECT_EQ(config_save(p), 1);
        return file_text(p);
    }

    TiXmlDocument schema;
    TiXmlDocument *previous_schema = nullptr;
    std::string dir;
    std::unique_ptr<TestSection> t;
    std::unique_ptr<TestSection> u;
};

// Inside a death test: log lines go to standard error, where the test can match them.
void log_to_stderr() {
    daemonize = 0;
    // Standard output now points at standard error, so anything written to either reaches the
    // stream EXPECT_EXIT matches against.
    dup2(STDERR_FILENO, STDOUT_FILENO);
}

}  // namespace

TEST_F(XmlTest, LoadsOptionsAndEntriesInMapOrder) {
    u->watched = t.get();
    t->watched = u.get();
    // The unknown <other/> between the two a entries is skipped without breaking their order.
    ASSERT_EQ(load(config_with(T_OPTIONS + entry("a", "one") + "<other/>" + entry("a", "two") + entry("b", "h"))), 1);
    EXPECT_EQ(t->fields[0].int_value, 0);
    EXPECT_EQ(t->fields[1].int_value, 7);
    EXPECT_TRUE(t->fields[1].active);
    EXPECT_EQ(t->fields[3].uint_value, 2048u);
    EXPECT_EQ(t->fields[4].int_value, 9);  // a disabled field is not loaded
    EXPECT_EQ(t->fields[4].value_text, "9");
    EXPECT_EQ(names(*t, 0), (std::vector<std::string>{"one", "two"}));  // entries in document order
    EXPECT_EQ(names(*t, 1), (std::vector<std::string>{"h"}));  // hidden lists load like the others
    const Item &first = t->subsections[0].items.front();
    // The INT_RANGE text 1,2 is split into int_value 1 and int_value2 2.
    EXPECT_EQ(first.fields[3].int_value, 1);
    EXPECT_EQ(first.fields[3].int_value2, 2);
    // dir holds request, which reads as 1.
    EXPECT_EQ(first.fields[4].int_value, 1);
    EXPECT_EQ(t->updates, 1);
    EXPECT_EQ(u->updates, 1);
    EXPECT_EQ(u->fields[0].int_value, 1);
    // "t" comes before "u": t's update saw u's old value, u's update saw t's new one.
    EXPECT_EQ(t->watched_at_update, 0);
    EXPECT_EQ(u->watched_at_update, 0);
    // A successful load stamps documentsynctime; FailedLoadsChangeNothing checks that a refused
    // one leaves it alone.
    EXPECT_NE(documentsynctime.load(), 0);
}

TEST_F(XmlTest, InactiveOptionalValuesKeepTheirTypedValueAndSaveBack) {
    ASSERT_EQ(load(config_with(T_OPTIONS)), 1);
    // limit is marked inactive with an upper-case FALSE, and hours holds 30,40, outside its 0..23
    // range.
    ASSERT_EQ(load(config_with("<enabled>true</enabled><limit active=\"FALSE\">5</limit><note/><size>1k</size>" +
                               entry("a", "x", "<hours active=\"false\">30,40</hours>"))),
              1);
    EXPECT_FALSE(t->fields[1].active);
    EXPECT_EQ(t->fields[1].int_value, 7);  // the earlier value stays
    // The text still follows the file, so the save writes 5 back while the typed value keeps 7.
    EXPECT_EQ(t->fields[1].value_text, "5");
    const Field &hours = t->subsections[0].items.front().fields[3];
    EXPECT_FALSE(hours.active);
    EXPECT_EQ(hours.value_text, "30,40");  // out of bounds, but inactive: not parsed
    const std::string out = saved();
    // active is written back lower-case whatever case the file used.
    EXPECT_NE(out.find("<limit active=\"false\">5</limit>"), std::string::npos) << out;
    EXPECT_NE(out.find("<hours active=\"false\">30,40</hours>"), std::string::npos) << out;
}

TEST_F(XmlTest, SaveKeepsTheRestOfTheDocumentAndIsStable) {
    // The document carries a comment, an unknown element with CDATA, character references in a
    // value and a stray element inside t, so the test can check which of them survive a save.
    const std::string text = "<?xml version=\"1.0\" ?>\n<!-- kept comment -->\n<fernwatch>\n"
                             "<other><x>1</x><y><![CDATA[two  blanks <kept>]]></y></other>\n"
                             "<t><enabled>true</enabled><limit>1</limit><note>line one&#x0A;line two&#x09;tab</note>"
                             "<size>1k</size><stray>kept? no</stray>" + entry("a", "two   words") + "</t>\n"
                             "<u><flag>true</flag></u></fernwatch>\n";
    ASSERT_EQ(load(text), 1);
    // Character references become a real line break and tab in the value.
    EXPECT_EQ(t->fields[2].value_text, "line one\nline two\ttab");
    EXPECT_EQ(names(*t, 0), (std::vector<std::string>{"two words"}));  // white space condensed

    const std::string first = saved();
    EXPECT_EQ(first.rfind("<?xml version=\"1.0\" ?>", 0), 0u) << first;
    EXPECT_NE(first.find("<!-- kept comment -->"), std::string::npos);
    EXPECT_NE(first.find("<other>"), std::string::npos);
    EXPECT_NE(first.find("line one&#x0A;line two&#x09;tab"), std::string::npos) << first;
    EXPECT_EQ(first.find("stray"), std::string::npos);  // a section's element is rewritten whole

    // Reloading the saved file and saving again must give identical bytes, so a round trip neither
    // drifts nor piles up escapes.
    ASSERT_EQ(config_load(3, path("out.xml")), 1);
    EXPECT_EQ(t->fields[2].value_text, "line one\nline two\ttab");
    const std::string second = saved();
    EXPECT_EQ(first, second);
}

TEST_F(XmlTest, LineBreakTypedInTheFileReadsAsASpace) {
    // The note holds a typed line break and runs of blanks, unlike the character references above.
    ASSERT_EQ(load(config_with("<enabled>true</enabled><limit>1</limit><note>  a\n   b  </note><size>1k</size>")),
              1);
    EXPECT_EQ(t->fields[2].value_text, "a b");
}

TEST_F(XmlTest, MissingSectionKeepsItsValuesAndIsAppendedOnSave) {
    // Set by hand so the test can see that a load without a u element leaves it alone.
    u->fields[0].int_value = 1;
    u->fields[0].value_text = "true";
    // The document has no u element, and zzz is unknown.
    ASSERT_EQ(load("<fernwatch><t>" + T_OPTIONS + "</t><zzz/></fernwatch>"), 1);
    EXPECT_EQ(u->updates, 0);
    EXPECT_EQ(u->fields[0].int_value, 1);
    EXPECT_EQ(t->updates, 1);
    // Runs update only for sections this load did not rebuild: u's count goes to 1 while t's stays
    // at 1.
    section_update_unbuilt();
    EXPECT_EQ(u->updates, 1);
    EXPECT_EQ(t->updates, 1);

    TiXmlDocument out;
    out.Parse(saved().c_str());
    const TiXmlElement *root = out.FirstChildElement("fernwatch");
    ASSERT_NE(root, nullptr);
    std::vector<std::string> order;
    for (const TiXmlElement *e = root->FirstChildElement(); e; e = e->NextSiblingElement()) order.push_back(e->Value());
    // The missing u is appended after the elements already there, including the unknown zzz.
    EXPECT_EQ(order, (std::vector<std::string>{"t", "zzz", "u"}));
}

TEST_F(XmlTest, ModeZeroAppendsAndOtherModesReplace) {
    const std::string text = config_with(T_OPTIONS + entry("a", "x") + entry("a", "y"));
    // Mode 3 replaces the list with x and y.
    ASSERT_EQ(load(text, 3), 1);
    const int first_id = t->subsections[0].items.front().id_get();
    ASSERT_EQ(load(text, 0), 1);
    // Mode 0 appends the same two entries after the existing ones, giving four.
    EXPECT_EQ(names(*t, 0), (std::vector<std::string>{"x", "y", "x", "y"}));
    EXPECT_EQ(t->subsections[0].items.front().id_get(), first_id);  // appending leaves existing entries alone
    // Mode 1 replaces as well, leaving only z.
    ASSERT_EQ(load(config_with(T_OPTIONS + entry("a", "z")), 1), 1);
    EXPECT_EQ(names(*t, 0), (std::vector<std::string>{"z"}));
    std::set<int> ids;
    ASSERT_EQ(load(text, 0), 1);
    for (const Item &item : t->subsections[0].items) ids.insert(item.id_get());
    // z plus the appended x and y: three entries, each with its own id.
    EXPECT_EQ(ids.size(), 3u);
}

TEST_F(XmlTest, FailedLoadsChangeNothing) {
    ASSERT_EQ(load(config_with(T_OPTIONS + entry("a", "kept"))), 1);
    // The saved text and the sync time are snapshots; every case below must leave both unchanged.
    const std::string before = saved();
    const time_t synced = documentsynctime.load();
    struct Case {
        const char *what;
        std::string text;
        std::string flaw;  // empty: the document itself is refused
    };
    // The NUL case passes its length, 24 (the 11-byte start tag, the NUL and the 12-byte end tag),
    // because a std::string built from a plain char pointer would stop at the NUL.
    const Case cases[] = {
        {"not well-formed", "<fernwatch><t>", ""},
        {"wrong root", "<configuration><t/></configuration>", ""},
        {"empty file", "", ""},
        {"NUL byte", std::string("<fernwatch>\0</fernwatch>", 24), ""},
        // A NUL by character reference would cut the value short.
        {"NUL by reference", config_with(T_OPTIONS + entry("a", "ne&#0;w")), ""},
        {"NUL by reference in an option",
         config_with("<enabled>false</enabled><limit active=\"true\">7</limit><note>n&#x0;</note><size>2k</size>"
                     "<hidden>1</hidden>" + entry("a", "new")),
         ""},
        {"flawed option",
         config_with("<enabled>false</enabled><limit>8</limit><note/><size>4g</size>" + entry("a", "new")),
         "flawed XML file, section t, element : size must be a file size (for example 120, 10K, 1M), but it is "
         "given value 4g"},
        {"flawed entry in the later section",
         config_with(T_OPTIONS + entry("a", "new"), "<u><flag>yes</flag></u>"),
         "flawed XML file, section u, element : flag must be true or false, but it is given value yes"},
        {"entry without its BOOL",
         config_with(T_OPTIONS + "<a><name>n</name></a>"),
         "flawed XML file, section t, element a: enabled must be true or false, but it is given value "},
        {"entry range out of bounds",
         config_with(T_OPTIONS + entry("a", "n", "<hours>1,24</hours>")),
         "flawed XML file, section t, element a: hours must be a couple of integers between 0 and 23 inclusive, "
         "but it is given value 1,24"},
    };
    // Every case must leave the state of the first load in place: one entry "kept", size 2048, u's
    // flag 1, a single update of t, the same sync time and the same saved text.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int rc = -1;
        // Each call rewrites in.xml, so the second config_load below reads the same case.
        const std::string flaw = load_text(c.text, 3, FlawPolicy::REFUSE, &rc);
        EXPECT_EQ(rc, 0);
        if (!c.flaw.empty()) {
            EXPECT_EQ(flaw, c.flaw);
        }
        EXPECT_EQ(names(*t, 0), (std::vector<std::string>{"kept"}));
        EXPECT_EQ(t->fields[3].uint_value, 2048u);
        // The u case shows a load is refused as a whole: t's valid part is not applied when a
        // later section is flawed.
        EXPECT_EQ(u->fields[0].int_value, 1);
        EXPECT_EQ(t->updates, 1);
        EXPECT_EQ(documentsynctime.load(), synced);
        EXPECT_EQ(saved(), before);
        // The reason reaches the caller too, in the words of the log line.
        std::string why;
        // No flaw object is passed here, but the same text still arrives through why.
        EXPECT_EQ(config_load(3, path("in.xml"), FlawPolicy::REFUSE, nullptr, &why), 0);
        EXPECT_FALSE(why.empty());
        if (!c.flaw.empty()) {
            EXPECT_EQ(why, c.flaw);
        }
    }
    std::string why;
    // A missing file fails on opening, before any parsing.
    EXPECT_EQ(config_load(3, path("missing.xml"), FlawPolicy::REFUSE, nullptr, &why), 0);
    EXPECT_TRUE(why.starts_with("cannot open: ")) << why;
    EXPECT_EQ(config_load(3, dir, FlawPolicy::REFUSE, nullptr, &why), 0);  // a directory is no document
    EXPECT_EQ(why, "not a regular file");
    // The directory "none" does not exist, so the save fails while creating its file beside the
    // target.
    EXPECT_EQ(config_save(path("none/conf.xml"), &why), 0);
    EXPECT_TRUE(why.starts_with("cannot create a file beside it: ")) << why;
}

TEST_F(XmlTest, FlawedValueAtStartUpStops) {
    // The threadsafe style runs the death test in a freshly started copy of the test program,
    // which avoids forking a process that may be running other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string p = path("flawed.xml");
    // BOOL values are read case-sensitively, so True is a flaw.
    write_file(p, config_with("<enabled>True</enabled><limit>1</limit><note/><size>1k</size>"));
    // Loading without a policy or flaw argument ends the process with exit code 1 and an assertion
    // line naming error_log; the pattern's (.|\n)* lets the two lines lie apart.
    EXPECT_EXIT(
        {
            log_to_stderr();
            (void)config_load(3, p);
        },
        testing::ExitedWithCode(1),
        "flawed XML file, section t, element : enabled must be true or false, but it is given value True"
        "(.|\n)*ASSERTION: src/section.cpp:[0-9]+ in function error_log");
}

TEST_F(XmlTest, IncompleteOptionsEndTheSectionLoad) {
    ASSERT_EQ(load(config_with(T_OPTIONS + entry("a", "kept"))), 1);
    // The optional option "limit" is missing: options after it and the rule lists stay.
    ASSERT_EQ(load(config_with("<enabled>true</enabled><note>new</note><size>9k</size>" + entry("a", "new"))), 1);
    EXPECT_EQ(t->fields[0].int_value, 1);
    EXPECT_EQ(t->fields[2].value_text, "n");
    EXPECT_EQ(t->fields[3].uint_value, 2048u);
    EXPECT_EQ(names(*t, 0), (std::vector<std::string>{"kept"}));
    EXPECT_EQ(t->updates, 1);
    // load still returns 1; only t's part is skipped, and u loads and updates a second time.
    EXPECT_EQ(u->updates, 2);  // the other section loads
    // A malformed active flag ends t's load the same way, so t's update count stays at 1.
    ASSERT_EQ(load(config_with("<enabled>true</enabled><limit active=\"maybe\">1</limit>")), 1);
    EXPECT_EQ(t->updates, 1);
}

TEST_F(XmlTest, EntryFieldsMissingFromTheDocument) {
    // The first entry lacks name, count and dir and has a malformed active flag; the second lacks
    // name, hours and dir.
    ASSERT_EQ(load(config_with(T_OPTIONS + "<a><enabled>TRUE</enabled><hours active=\"sometimes\">1,2</hours></a>"
                                           "<a><enabled>false</enabled><count>4</count></a>")),
              1);
    const Item &first = t->subsections[0].items.front();
    EXPECT_EQ(first.fields[2].int_value, 0);  // a missing INT reads as the empty text
    EXPECT_EQ(first.fields[3].int_value, 0);  // a bad active flag keeps the template's value
    EXPECT_EQ(first.fields[4].int_value, 0);
    const Item &second = t->subsections[0].items.back();
    // The second entry's enabled is false, so its BOOL reads 0.
    EXPECT_EQ(second.fields[0].int_value, 0);
    EXPECT_EQ(second.fields[2].int_value, 4);
    EXPECT_FALSE(second.fields[3].active);  // missing optional field: template value
}

TEST_F(XmlTest, RefusedUpdateIsLoggedAndTheLoadGoesOn) {
    // update will throw ConfigError once it has counted.
    t->refuse = true;
    ASSERT_EQ(load(config_with(T_OPTIONS + entry("a", "x"))), 1);
    // The refusal is logged rather than returned: the load reports 1, t's entries are in place,
    // and u still updates.
    EXPECT_EQ(t->updates, 1);
    EXPECT_EQ(names(*t, 0), (std::vector<std::string>{"x"}));
    EXPECT_EQ(u->updates, 1);
    // updated_get reports the section updated even though its update threw.
    EXPECT_TRUE(t->updated_get());
}

// The blocking part of a rebuild runs once the load has released the document and the
// sections; a load refused for a flaw rebuilds nothing and runs none.
TEST_F(XmlTest, UpdateIoRunsAfterTheLoadReleasesItsLocks) {
    // A successful load runs update_io once for each section, after update, with documentlock
    // free.
    ASSERT_EQ(load(config_with(T_OPTIONS + entry("a", "x"))), 1);
    EXPECT_EQ(t->io_calls, 1);
    EXPECT_EQ(t->updates_at_io, 1);
    EXPECT_TRUE(t->document_free_at_io);
    EXPECT_EQ(u->io_calls, 1);
    // The flawed u makes the whole load fail, so t is not rebuilt and its update_io does not run
    // again.
    EXPECT_FALSE(load_text(config_with(T_OPTIONS + entry("a", "x"), "<u><flag>yes</flag></u>")).empty());
    EXPECT_EQ(t->io_calls, 1);
    // update_now runs update and then update_io without a load, raising both counts to 2.
    t->update_now();
    EXPECT_EQ(t->io_calls, 2);
    EXPECT_EQ(t->updates_at_io, 2);
}

namespace {

// Atomic because the count may be read from a thread other than the one that fetched; fetch_body
// and fetch_result are set before each load.
std::atomic<int> fetches{0};
std::string fetch_body;
int fetch_result = 1;

// Stands in for a real HTTP fetch: it hands back fetch_body, and fills why only when returning
// something other than 1.
int fake_fetch(const URL &url, std::string &body, std::string &why) {
    fetches++;
    EXPECT_EQ(url.host, "127.0.0.1");
    body = fetch_body;
    if (fetch_result != 1) why = "the server answered with status 503";
    return fetch_result;
}

}  // namespace

TEST_F(XmlTest, NamesWithTwoPiecesGoOverHttp) {
    fetches = 0;
    // With no fetch function installed a URL cannot load; the fake is not yet in place, so fetches
    // stays 0.
    EXPECT_EQ(config_load(3, "http://127.0.0.1:1/conf.xml"), 0);  // no fetcher yet: a failure
    config_fetch_set(fake_fetch);
    fetch_body = config_with(T_OPTIONS + entry("a", "remote"));
    fetch_result = 1;
    EXPECT_EQ(config_load(3, "http://127.0.0.1:1/conf.xml"), 1);
    EXPECT_EQ(names(*t, 0), (std::vector<std::string>{"remote"}));
    EXPECT_EQ(fetches.load(), 1);

    fetch_result = 0;
    std::string why;
    EXPECT_EQ(config_load(3, "http://127.0.0.1:1/conf.xml", FlawPolicy::REFUSE, nullptr, &why), 0);
    // The fetcher's reason comes back behind "the fetch failed: ".
    EXPECT_EQ(why, "the fetch failed: the server answered with status 503");
    fetch_result = 1;
    fetch_body = "<configuration/>";
    EXPECT_EQ(config_load(3, "http://127.0.0.1:1/conf.xml"), 0);
    fetch_body = "<fernwatch><t>";
    EXPECT_EQ(config_load(3, "http://127.0.0.1:1/conf.xml"), 0);
    // Neither the wrong root nor the unfinished document replaced the remote entry, though both
    // were fetched: fetches counts 445, 451, 455 and 457, making 4.
    EXPECT_EQ(names(*t, 0), (std::vector<std::string>{"remote"}));
    EXPECT_EQ(fetches.load(), 4);

    // An over-long URL fails without a fetch, so the count stays at 4.
    EXPECT_EQ(config_load(3, "http://127.0.0.1:1/" + std::string(300, 'x')), 0);  // refused, not cut
    // A name ending in a colon has nothing after it and is read from disk, without the fetcher.
    const std::string trailing = path("conf.xml:");  // one piece: a file name
    write_file(trailing, config_with(T_OPTIONS + entry("a", "file")));
    EXPECT_EQ(config_load(3, trailing), 1);
    EXPECT_EQ(names(*t, 0), (std::vector<std::string>{"file"}));
    EXPECT_EQ(fetches.load(), 4);
}

TEST_F(XmlTest, SaveReplacesAtomicallyAndReportsFailure) {
    ASSERT_EQ(load(config_with(T_OPTIONS)), 1);
    const std::string p = path("conf.xml");
    write_file(p, "old");
    // The file's permission bits are set first, so the test can see that the save keeps them.
    ASSERT_EQ(chmod(p.c_str(), 0640), 0);
    ASSERT_EQ(config_save(p), 1);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    // 07777 keeps only the permission, set-id and sticky bits, which must still be 0640 after the
    // file is replaced.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_NE(file_text(p).find("<fernwatch>"), std::string::npos);

    const std::string sub = path("sub");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    // A save onto a directory fails and leaves the directory in place.
    EXPECT_EQ(config_save(sub), 0);  // cannot replace a directory
    EXPECT_TRUE(std::filesystem::is_directory(sub));
    EXPECT_EQ(config_save(path("none/conf.xml")), 0);
    size_t files = 0;
    // Only in.xml, from the first load, and conf.xml may remain; anything else is a temporary file
    // left by a save that replaced or failed.
    for (const auto &e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 2u) << "temporary files left behind";  // in.xml and conf.xml
}

// A value either comes back from the saved file as it was (up to the condensed white space a
// document reads with), or the save is refused and the previous file stays.
TEST_F(XmlTest, SavedValuesLoadBackOrTheSaveIsRefused) {
    struct Case {
        std::string value;
        bool saved;
    };
    // Markup characters, half-formed references, CR LF, valid UTF-8 and a 60000-byte value must
    // load back unchanged; invalid UTF-8 must make the save fail.
    const Case cases[] = {
        {"<a href=\"x\">&amp;'</a>", true},
        {"&#x41; &#xzz &#x", true},
        {"line\r\nbreak\ttab", true},
        {"caf\xc3\xa9 \xe2\x82\xac", true},   // UTF-8
        {std::string(60000, 'v'), true},
        {"caf\xe9", false},                    // a Latin-1 byte: the document is UTF-8
        {"\xc3", false},
        {"caf\xe9 & co", false},              // loads, but as "caf\xe9 &amp; co"
    };
    ASSERT_EQ(load(config_with(T_OPTIONS)), 1);
    const std::string p = path("conf.xml");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value.substr(0, 40));
        // Rewritten on every pass, so a refused save can be recognised by this text still being
        // there.
        write_file(p, "previous");
        {
            // The section is held exclusively while its value changes, as other code may read it
            // under the shared lock.
            std::unique_lock guard(*t);
            t->fields[2].value_text = c.value;
        }
        std::string why;
        ASSERT_EQ(config_save(p, &why), c.saved ? 1 : 0) << why;
        if (!c.saved) {
            EXPECT_EQ(file_text(p), "previous");
            EXPECT_FALSE(why.empty());
            continue;
        }
        {
            std::unique_lock guard(*t);
            // Changed before reloading, so matching c.value afterwards can only come from the
            // file.
            t->fields[2].value_text = "other";
        }
        ASSERT_EQ(config_load(3, p), 1);
        EXPECT_EQ(t->fields[2].value_text, c.value);
    }
    size_t files = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file() ? 1 : 0;
    // Eight saves, some refused, must still leave just in.xml and conf.xml behind.
    EXPECT_EQ(files, 2u) << "temporary files left behind";
}

TEST_F(XmlTest, SaveWithoutALoadedDocumentStartsANewOne) {
    TiXmlDocument out;
    // saved() runs before any load, so config_save must build the document from the schema
    // defaults.
    out.Parse(saved().c_str());
    ASSERT_FALSE(out.Error());
    const TiXmlElement *root = out.FirstChildElement("fernwatch");
    ASSERT_NE(root, nullptr);
    const TiXmlElement *te = root->FirstChildElement("t");
    ASSERT_NE(te, nullptr);
    EXPECT_STREQ(te->FirstChildElement("size")->GetText(), "1k");
    // An optional option that was never loaded is written inactive.
    EXPECT_STREQ(te->FirstChildElement("limit")->Attribute("active"), "false");
    ASSERT_NE(root->FirstChildElement("u"), nullptr);
    ASSERT_EQ(config_load(3, path("out.xml")), 1);  // what was saved loads again
}

TEST_F(XmlTest, ReadersSeeWholeLoads) {
    const std::string a = config_with(T_OPTIONS + entry("a", "x") + entry("a", "x"));
    const std::string b = config_with(T_OPTIONS + entry("a", "y") + entry("a", "y") + entry("a", "y"));
    write_file(path("a.xml"), a);
    write_file(path("b.xml"), b);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    // The reader holds t's shared lock while it counts, so a load must finish all of t's entries
    // before a reader sees any of them.
    std::thread reader([&] {
        while (!done.load()) {
            std::shared_lock guard(*t);
            const auto &items = t->subsections[0].items;
            std::set<std::string> seen;
            for (const Item &item : items) seen.insert(item.fields[1].value_text);
            // A snapshot is torn if it mixes names or has the wrong count: two entries for x,
            // three for y; an empty list is allowed before the first load.
            if (seen.size() > 1 || (!items.empty() && items.size() != (seen.count("x") ? 2u : 3u))) torn++;
        }
    });
    // Mode 1 replaces the list, alternating b.xml (y, three entries) with a.xml (x, two entries).
    for (int i = 0; i < 20; i++) ASSERT_EQ(config_load(1, path(i % 2 ? "a.xml" : "b.xml")), 1);
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

namespace {

// levels open tags followed by as many close tags, for example nested(3) is <a><a><a></a></a></a>.
std::string nested(size_t levels, std::string_view open = "<a>", std::string_view close = "</a>") {
    std::string out;
    for (size_t i = 0; i < levels; i++) out += open;
    for (size_t i = 0; i < levels; i++) out += close;
    return out;
}

// Concatenates piece times times, with nothing between.
std::string repeated(std::string_view piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; i++) out += piece;
    return out;
}

}  // namespace

// The count may exceed what the parser builds, never fall short of it: wherever the parser reads
// something as no markup (a comment, a quoted value, a character reference that swallows an end
// tag), the count must not see an end tag either.
TEST(XmlDepth, CountsWhatTheParserWouldNest) {
    struct Case {
        const char *what;
        std::string text;
        size_t want;
    };
    const Case cases[] = {
        {"flat", "<?xml version=\"1.0\" ?><fernwatch><t><a>1</a><a>2</a></t></fernwatch>", 3},
        {"empty elements", "<r>" + repeated("<e/><e x='1' />", 50) + "</r>", 2},
        {"deep", nested(40), 40},
        {"end tags in a comment", "<r><a>" + repeated("<!-- </a> -->", 40) + nested(5) + "</a></r>", 7},
        {"end tags in CDATA", "<r>" + repeated("<![CDATA[</r></r>]]>", 40) + nested(5) + "</r>", 6},
        {"end tags in quoted values", "<r>" + repeated("<a x=\"</r>'\" y='\"</r>'>", 30), 31},
        {"'>' and '/>' in a quoted value", "<r>" + repeated("<a x='/>'>", 30), 31},
        {"end tags swallowed by a reference", "<r>" + repeated("<a>&#x1</a>x0;", 30), 31},
        {"by a decimal reference", "<r>" + repeated("<a>&#1</a>#0;", 30), 31},
        {"a reference that fails ends the parse", "<r><a>&#x</a>;" + nested(30), 2},
        {"end tags in a declaration's value", "<r>" + repeated("<?xml version='</r>'?><a>", 30), 31},
        {"an unknown declaration attribute ends at a blank",
         "<r>" + repeated("<?xml foo=\"'\" version='></r>'?><a>", 30), 31},
        {"an unknown construct ends at '>'", "<r>" + repeated("<!DOCTYPE x><?pi ?><a>", 30), 31},
        {"an end tag outside any element", repeated("</a>", 30) + nested(3), 3},
        {"a byte-order mark", "\xef\xbb\xbf" + nested(3), 3},
        {"unquoted values", "<r>" + repeated("<a x=1>", 20), 21},
        {"a quote in a bare value ends the parse", "<r><a x=1'></r></r>" + nested(30), 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The expected counts include every open element; for example "flat" gives 3, from the
        // root, t and a, as the declaration adds no level.
        EXPECT_EQ(xml_depth(c.text, 1000), c.want);
        TiXmlDocument doc;
        // TIXML_DEFAULT_ENCODING leaves the parser to detect the encoding, as it would for a
        // byte-order mark.
        doc.Parse(c.text.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
        // The parser's own depth, where it built a tree.
        size_t built = 0;
        // Walks the built tree depth-first from the document at level 0, each element child one
        // level below its parent, keeping the deepest level seen.
        std::vector<std::pair<const TiXmlNode *, size_t>> stack{{&doc, 0}};
        while (!stack.empty()) {
            const auto [node, level] = stack.back();
            stack.pop_back();
            built = std::max(built, level);
            for (const TiXmlNode *child = node->FirstChild(); child; child = child->NextSibling())
                if (child->ToElement()) stack.emplace_back(child, level + 1);
        }
        // The parser may build less than xml_depth counts but never more, so a check against
        // xml_depth cannot let a deeper tree through.
        EXPECT_LE(built, c.want);
    }
    // Counting stops past the limit, so a huge document costs one pass at most.
    EXPECT_EQ(xml_depth(nested(100000), XML_DEPTH_MAX), XML_DEPTH_MAX + 1);
}

TEST_F(XmlTest, DeeplyNestedDocumentsAreRefusedBeforeParsing) {
    ASSERT_EQ(load(config_with(T_OPTIONS + entry("a", "kept"))), 1);
    // At the limit the document loads; the unknown element is kept for the next save.
    const std::string at_limit = nested(XML_DEPTH_MAX - 1);
    // The root element adds one level, so XML_DEPTH_MAX - 1 nested elements under it reach
    // XML_DEPTH_MAX exactly and still load.
    EXPECT_EQ(load(config_with(T_OPTIONS + entry("a", "kept"), "<u><flag>true</flag></u>" + at_limit)), 1);
    // nested(XML_DEPTH_MAX) under the root is one level too deep; the third variant adds
    // attributes and end tags with a blank before '>'.
    for (const std::string &deep : {nested(XML_DEPTH_MAX), nested(100000), nested(100000, "<a x='1'>", "</a >")}) {
        std::string why;
        write_file(path("deep.xml"), config_with(T_OPTIONS + entry("a", "new"), deep));
        EXPECT_EQ(config_load(3, path("deep.xml"), FlawPolicy::REFUSE, nullptr, &why), 0);
        EXPECT_EQ(why, "elements nested deeper than " + std::to_string(XML_DEPTH_MAX) + " levels");
        // Each refusal comes before parsing, and the entries from the first load stay.
        EXPECT_EQ(names(*t, 0), (std::vector<std::string>{"kept"}));
    }
    // By URL the same.
    config_fetch_set([](const URL &, std::string &body, std::string &) {
        body = "<fernwatch>" + nested(100000) + "</fernwatch>";
        return 1;
    });
    std::string why;
    // A fetched body goes through the same depth check as a file.
    EXPECT_EQ(config_load(3, "http://config.test/deep.xml", FlawPolicy::REFUSE, nullptr, &why), 0);
    EXPECT_EQ(why, "elements nested deeper than " + std::to_string(XML_DEPTH_MAX) + " levels");
}

TEST_F(XmlTest, DocumentsNotInUtf8NeedADeclaredEncoding) {
    // In UTF-8 a lead byte takes the bytes after it into its character, markup included.
    std::string why;
    // The entry name holds a single byte that is not valid UTF-8.
    write_file(path("latin.xml"), config_with(T_OPTIONS + entry("a", "caf\xe9")));
    EXPECT_EQ(config_load(3, path("latin.xml"), FlawPolicy::REFUSE, nullptr, &why), 0);
    EXPECT_EQ(why, "it is not UTF-8 and declares no other encoding");
    std::string latin = config_with(T_OPTIONS + entry("a", "caf\xe9"));
    // Replaces everything before "?>" with a declaration naming ISO-8859-1, keeping "?>" itself,
    // so the same bytes are now declared.
    latin.replace(0, latin.find("?>"), "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ");
    write_file(path("latin.xml"), latin);
    EXPECT_EQ(config_load(3, path("latin.xml"), FlawPolicy::REFUSE, nullptr, &why), 1) << why;
    // The same name in UTF-8 loads with no declared encoding.
    EXPECT_EQ(load(config_with(T_OPTIONS + entry("a", "caf\xc3\xa9"))), 1);
}

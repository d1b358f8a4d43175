/*
 * Tests the ClamAV pieces: parsing a scanner's reply, streaming a body to a scanner over a socket,
 * and choosing a rule for a connection. The reply tests give `clamav_reply_parse` raw bytes and
 * check both the verdict and whether it wrote the name. The scan tests run a `ScriptedScanner`
 * thread on a UNIX socket, call `clamav_scan`, join the thread and compare the captured bytes with
 * what `instream` builds. The section tests point the global `sectionxml` at the repository's
 * `section.xml`, fill a `ClamAVSection` under an exclusive lock, query it under a shared lock, and
 * restore the global afterwards.
 */
#include "clamav.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <tinyxml.h>

#include "log_capture.h"
#include "network.h"
#include "test_paths.h"
#include "urlcommand.h"
#include "xml.h"

using namespace std::string_view_literals;

namespace {

// One raw scanner reply, the verdict it must give, and the virus name the parser must write; the
// name is checked only when the verdict is INFECTED.
struct ReplyCase {
    std::string_view received;
    ClamavVerdict want;
    std::string_view name;
};

// The `sv` literals keep their embedded NULs. In these cases a reply counts only up to a NUL or
// LF, and bytes after it are ignored, as "stream: OK\0trailing" shows. A reply with no terminator
// fails. Names may hold single or repeated blanks but not CR and must not be empty. Matching is
// case sensitive, and a blank after OK fails.
const ReplyCase REPLIES[] = {
    {"stream: OK\0"sv, ClamavVerdict::CLEAN, ""},
    {"stream: OK\n", ClamavVerdict::CLEAN, ""},
    {"stream: OK\0trailing"sv, ClamavVerdict::CLEAN, ""},
    {"stream: Eicar-Test-Signature FOUND\0"sv, ClamavVerdict::INFECTED, "Eicar-Test-Signature"},
    {"stream: Win Test FOUND\0"sv, ClamavVerdict::INFECTED, "Win Test"},
    {"stream: Win  Test  Three FOUND\n", ClamavVerdict::INFECTED, "Win  Test  Three"},
    {"stream: FWTestSig.UNOFFICIAL FOUND\0"sv, ClamavVerdict::INFECTED, "FWTestSig.UNOFFICIAL"},
    {"stream: OK", ClamavVerdict::FAILED, ""},  // no end
    {"stream: Bad\rName FOUND\0"sv, ClamavVerdict::FAILED, ""},
    {"stream:  FOUND\0"sv, ClamavVerdict::FAILED, ""},
    {"stream:   FOUND\0"sv, ClamavVerdict::FAILED, ""},
    {"stream: FOUND\0"sv, ClamavVerdict::FAILED, ""},
    {"INSTREAM size limit exceeded. ERROR\0"sv, ClamavVerdict::FAILED, ""},
    {"stream: Can't allocate memory ERROR\0"sv, ClamavVerdict::FAILED, ""},
    {"UNKNOWN COMMAND\n", ClamavVerdict::FAILED, ""},
    {"\0"sv, ClamavVerdict::FAILED, ""},
    {"", ClamavVerdict::FAILED, ""},
    {"Eicar FOUND\0"sv, ClamavVerdict::FAILED, ""},  // missing "stream: "
    {"stream: ok\0"sv, ClamavVerdict::FAILED, ""},
    {"stream: OK \0"sv, ClamavVerdict::FAILED, ""},
    {"PORT 1234\n", ClamavVerdict::FAILED, ""},
};

}  // namespace

// `name` starts as "untouched", so each non-INFECTED case also proves the parser leaves the output
// alone.
TEST(ClamavReply, Table) {
    for (const auto &c : REPLIES) {
        SCOPED_TRACE(std::string(c.received));
        std::string name = "untouched";
        EXPECT_EQ(clamav_reply_parse(c.received, name), c.want);
        EXPECT_EQ(name, c.want == ClamavVerdict::INFECTED ? std::string(c.name) : "untouched");
    }
}

// "stream: " is 8 bytes and " FOUND" is 6, so a name of CLAMAV_REPLY_MAX-14 bytes makes the line
// exactly CLAMAV_REPLY_MAX long before its NUL. If the limit were 100, 86 'n's would give 100 and
// pass, while 87 would give 101 and fail. The 1024 'x's have no terminator and no prefix.
TEST(ClamavReply, LengthLimit) {
    std::string name;
    const std::string found = "stream: " + std::string(CLAMAV_REPLY_MAX - 14, 'n') + " FOUND";
    ASSERT_EQ(found.size(), CLAMAV_REPLY_MAX);
    EXPECT_EQ(clamav_reply_parse(found + '\0', name), ClamavVerdict::INFECTED);
    const std::string longer = "stream: " + std::string(CLAMAV_REPLY_MAX - 13, 'n') + " FOUND";
    EXPECT_EQ(clamav_reply_parse(longer + '\0', name), ClamavVerdict::FAILED);
    EXPECT_EQ(clamav_reply_parse(std::string(1024, 'x'), name), ClamavVerdict::FAILED);
}

// A NUL, LF or blank at every position of valid replies never crashes, and only a reply that
// still reads exactly "stream: OK" up to its end is clean.
TEST(ClamavReply, MutationLoop) {
    // The third reply ends in LF rather than NUL, so both terminators get mutated.
    const std::string_view valid[] = {"stream: OK\0"sv, "stream: Win Test FOUND\0"sv, "stream: X FOUND\n"};
    for (const auto v : valid) {
        // `<=` also inserts after the last byte, past the terminator.
        for (size_t at = 0; at <= v.size(); at++) {
            for (const char c : {'\0', '\n', ' '}) {
                std::string m(v);
                m.insert(at, 1, c);
                std::string name;
                const ClamavVerdict got = clamav_reply_parse(m, name);
                // `line` is the text before the first NUL or LF, the part a clean verdict must
                // match exactly.
                const std::string_view line = std::string_view(m).substr(0, m.find_first_of("\0\n"sv));
                if (got == ClamavVerdict::CLEAN) {
                    EXPECT_EQ(line, "stream: OK") << at;
                }
                if (got == ClamavVerdict::INFECTED) {
                    EXPECT_FALSE(name.empty());
                    // Whatever name the parser returns must stop before the terminator.
                    EXPECT_EQ(name.find_first_of("\0\n"sv), std::string::npos);
                }
            }
        }
    }
}

namespace {

// A scanner on a UNIX socket in a temporary directory answering one connection as told.
class ScriptedScanner {
public:
    // REPLY reads a whole INSTREAM and then writes `reply`. SILENT reads it and never answers.
    // CLOSE hangs up after the first read, while the client is still sending.
    enum class Mode { REPLY, SILENT, CLOSE };

    // `mkdtemp` rewrites the X's in `pattern` in place. `sun_path` is zeroed by `sa{}`, and at
    // most 107 bytes are copied, so the path stays NUL-terminated.
    ScriptedScanner(Mode mode, std::string reply = "") : mode(mode), reply(std::move(reply)) {
        char pattern[] = "/tmp/fw-clamav-XXXXXX";
        dir = mkdtemp(pattern);
        path = dir + "/s.sock";
        listener = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        path.copy(sa.sun_path, sizeof sa.sun_path - 1);
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        EXPECT_EQ(listen(listener, 4), 0);
        // The thread starts only after bind and listen succeed, so a client connecting right after
        // construction finds the socket ready.
        worker = std::thread([this] { serve(); });
    }
    // Joins before closing the listener, so `serve` never polls a closed descriptor.
    ~ScriptedScanner() {
        join();
        close(listener);
        unlink(path.c_str());
        rmdir(dir.c_str());
    }

    // Waits until the connection is served; received and connections are final afterwards.
    void join() {
        if (worker.joinable()) worker.join();
    }

    // `received` and `connections` are written only by the worker thread; read them after `join`.
    std::string dir, path, received;
    int connections = 0;

private:
    // Waits up to 10 s for a single connection and serves only that one; each read also gives up
    // after 10 s of quiet.
    void serve() {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) return;
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        connections++;
        char buf[65536];
        for (;;) {
            pollfd q{fd, POLLIN, 0};
            if (poll(&q, 1, 10000) != 1) break;
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            received.append(buf, size_t(n));
            if (mode == Mode::CLOSE) break;
            if (complete()) break;
        }
        // `(void)!` discards the result of `write` even where it is marked warn-unused.
        if (mode == Mode::REPLY) (void)!write(fd, reply.data(), reply.size());
        if (mode == Mode::SILENT) {
            pollfd q{fd, POLLIN, 0};
            (void)poll(&q, 1, 10000);  // until the client gives up and closes
        }
        close(fd);
    }
    // Skips the 10-byte "zINSTREAM\0" command, then steps over chunks of a 4-byte big-endian
    // length plus payload until it meets a zero length. For example, after the command, 00 00 00
    // 03 "abc" moves `at` from 10 to 17, and 00 00 00 00 there ends the stream. A chunk still
    // partly unread leaves the loop waiting for more bytes.
    bool complete() const {
        size_t at = 10;
        while (received.size() >= at + 4) {
            uint32_t n;
            memcpy(&n, received.data() + at, 4);
            n = ntohl(n);
            if (n == 0) return true;
            at += 4 + n;
        }
        return false;
    }

    Mode mode;
    std::string reply;
    int listener = -1;
    std::thread worker;
};

// Builds the exact bytes a correct client sends: the command with its NUL, the body cut into
// CLAMAV_CHUNK_BYTES pieces each preceded by its length in network order, then four zero bytes. An
// empty body gives only the command and the zero length.
std::string instream(std::string_view body) {
    std::string out("zINSTREAM\0", 10);
    for (size_t at = 0; at < body.size(); at += CLAMAV_CHUNK_BYTES) {
        const size_t n = std::min(CLAMAV_CHUNK_BYTES, body.size() - at);
        const uint32_t len = htonl(uint32_t(n));
        out.append(reinterpret_cast<const char *>(&len), 4);
        out.append(body.substr(at, n));
    }
    return out.append(4, '\0');
}

}  // namespace

TEST(ClamavScan, SendsTheBodyInLengthPrefixedChunks) {
    std::string body;
    // 31 is odd, so each 256-byte run holds every byte value once, NUL included.
    for (int i = 0; i < 150000; i++) body += char(i * 31 % 256);  // NULs and every byte value
    // Covers a multi-chunk body, an empty one, and one of exactly 65536 bytes.
    for (const std::string_view b : {std::string_view(body), std::string_view(), std::string_view(body).substr(0, 65536)}) {
        SCOPED_TRACE(b.size());
        // 23 bytes is "stream: Win Test FOUND" (22) plus its NUL terminator.
        ScriptedScanner scanner(ScriptedScanner::Mode::REPLY, std::string("stream: Win Test FOUND\0", 23));
        std::string name;
        EXPECT_EQ(clamav_scan(scanner.path, 0, b, 2, 5, name), ClamavVerdict::INFECTED);
        EXPECT_EQ(name, "Win Test");
        // Joins first so `received` holds the whole stream before it is compared.
        scanner.join();
        EXPECT_EQ(scanner.received, instream(b));
    }
}

TEST(ClamavScan, FailuresAreLoggedAndReported) {
    struct Case {
        std::string_view name;
        ScriptedScanner::Mode mode;
        std::string reply;
        std::string_view line;
    };
    // An empty `line` means the reply is clean and nothing is checked in the log. Any other case
    // must return FAILED and log that text exactly once.
    const Case cases[] = {
        {"clean", ScriptedScanner::Mode::REPLY, std::string("stream: OK\0", 11), ""},
        {"unknown command", ScriptedScanner::Mode::REPLY, "UNKNOWN COMMAND\n", "ClamAV: unusable reply"},
        {"size limit", ScriptedScanner::Mode::REPLY, std::string("INSTREAM size limit exceeded. ERROR\0", 36),
         "ClamAV: unusable reply"},
        {"closed without reply", ScriptedScanner::Mode::REPLY, "", "Please Verify the Socket Read Permissions"},
        {"silent", ScriptedScanner::Mode::SILENT, "", "Please Verify the Socket Read Permissions"},
        {"closed mid-stream", ScriptedScanner::Mode::CLOSE, "", "Please Verify the Socket"},
    };
    // 300000 bytes spans several chunks, so CLOSE drops the socket while the client is still
    // writing.
    const std::string body(300000, 'q');
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture per case keeps each case's log count to one.
        LogCapture log;
        ScriptedScanner scanner(c.mode, c.reply);
        std::string name;
        const ClamavVerdict want = c.line.empty() ? ClamavVerdict::CLEAN : ClamavVerdict::FAILED;
        EXPECT_EQ(clamav_scan(scanner.path, 0, body, 2, 1, name), want);
        if (!c.line.empty()) {
            EXPECT_EQ(log.count(c.line), 1);
        }
    }
}

TEST(ClamavScan, UnreachableScanners) {
    LogCapture log;
    std::string name;
    EXPECT_EQ(clamav_scan("/nonexistent/fw-clamd.sock", 0, "x", 1, 1, name), ClamavVerdict::FAILED);
    EXPECT_TRUE(log.has("ClamAV: Please Verify that ClamAV is listening on /nonexistent/fw-clamd.sock"));
    // A 200-byte path cannot fit a UNIX socket address.
    const std::string long_path = "/" + std::string(199, 'd');
    EXPECT_EQ(clamav_scan(long_path, 0, "x", 1, 1, name), ClamavVerdict::FAILED);
    EXPECT_TRUE(log.has("is longer than the 107 a UNIX socket takes"));
    const std::string exact = "/" + std::string(107, 'd');  // one byte too many for the NUL
    EXPECT_EQ(clamav_scan(exact, 0, "x", 1, 1, name), ClamavVerdict::FAILED);
    // The count is 2 because the capture still holds the 200-byte path's line from earlier.
    EXPECT_EQ(log.count("is longer than the 107"), 2);

    // A TCP port nothing listens on.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    // Binding port 0 makes the kernel pick a free loopback port, which is read back and then
    // closed so that, at least for the moment, nothing is listening there.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr *>(&sa), &len), 0);
    const int port = ntohs(sa.sin_port);
    close(probe);
    EXPECT_EQ(clamav_scan("127.0.0.1", port, "x", 1, 1, name), ClamavVerdict::FAILED);
    EXPECT_TRUE(log.has("ClamAV: Please Verify that ClamAV is listening on 127.0.0.1:" + std::to_string(port)));
}

namespace {

// Lets `unique_ptr` release a `CONNECTION_T` through `connection_free`.
struct ConnDeleter {
    void operator()(CONNECTION_T *c) const { connection_free(c); }
};
using ConnPtr = std::unique_ptr<CONNECTION_T, ConnDeleter>;

}  // namespace

// Swaps the global `sectionxml` for the test's document. The inner block destroys the section
// before the previous pointer is restored.
TEST(ClamavSection, FindTable) {
    TiXmlDocument doc;
    ASSERT_TRUE(doc.LoadFile(source_path("etc/section.xml").c_str()));
    TiXmlDocument *previous = sectionxml;
    sectionxml = &doc;
    {
        ClamAVSection section;
        struct Rule {
            bool enabled;
            std::string profiles, template_name;
        };
        const auto load = [&](bool enabled, const std::vector<Rule> &rules) {
            // Edits the section under its exclusive lock; `update_locked` must come back empty for
            // every load in these tests.
            std::unique_lock guard(section);
            section.fields[0].int_value = enabled ? 1 : 0;
            auto &items = section.subsections.at(0).items;
            items.clear();
            for (const auto &r : rules) {
                Item item(section.subsections[0]);
                item.fields[0].int_value = r.enabled ? 1 : 0;
                item.fields[2].string_list = StringList(r.profiles, ',');
                item.fields[3].value_text = r.template_name;
                items.push_back(item);
            }
            EXPECT_TRUE(section.update_locked().empty());
        };
        ConnPtr conn(connection_new());
        conn->active_profiles.push_back("staff");
        const auto found = [&]() -> std::string {
            // A shared lock is enough for lookups.
            std::shared_lock guard(section);
            const ClamAV *rule = section.find(conn.get());
            return rule ? rule->template_name : "<none>";
        };
        // The disabled first rule and the "kids" rule are passed over. "staff" matches before the
        // catch-all "all", so the first enabled match in list order wins.
        load(true, {{false, "", "off"}, {true, "kids", "kids"}, {true, "staff", "staff"}, {true, "", "all"}});
        EXPECT_EQ(found(), "staff");
        EXPECT_EQ(section.check_match(conn.get()), 1);
        // BYPASS_ANTIVIRUS hides every rule, but an unrelated bypass bit such as
        // BYPASS_KEYWORD_FILTER leaves matching alone.
        conn->bypass_bits = BYPASS_ANTIVIRUS;
        EXPECT_EQ(found(), "<none>");
        EXPECT_EQ(section.check_match(conn.get()), 0);
        conn->bypass_bits = BYPASS_KEYWORD_FILTER;
        EXPECT_EQ(found(), "staff");
        // With the section disabled, even an always-matching rule is not found.
        load(false, {{true, "", "all"}});
        EXPECT_EQ(found(), "<none>");
        load(true, {{true, "kids", "kids"}});
        EXPECT_EQ(found(), "<none>");
        EXPECT_EQ(section.check_match(conn.get()), 0);
        // "!kids" matches a connection whose active profiles lack "kids".
        load(true, {{true, "!kids", "notkids"}});
        EXPECT_EQ(found(), "notkids");
    }
    // Restores the global so later tests see the document they had before.
    sectionxml = previous;
}

// A check keeps the rules it took: a load replaces the set in force and leaves a held one whole.
TEST(ClamavSection, LoadLeavesAHeldRuleSetWhole) {
    TiXmlDocument doc;
    ASSERT_TRUE(doc.LoadFile(source_path("etc/section.xml").c_str()));
    TiXmlDocument *previous = sectionxml;
    sectionxml = &doc;
    {
        ClamAVSection section;
        const auto load = [&](bool enabled, const std::string &address, int port, const std::string &rule_template) {
            std::unique_lock guard(section);
            section.fields[0].int_value = enabled ? 1 : 0;
            section.fields[1].value_text = address;
            section.fields[2].int_value = port;
            section.fields[3].value_text = "virus-page";
            auto &items = section.subsections.at(0).items;
            items.clear();
            if (!rule_template.empty()) {
                Item item(section.subsections[0]);
                item.fields[0].int_value = 1;
                item.fields[3].value_text = rule_template;
                items.push_back(item);
            }
            EXPECT_TRUE(section.update_locked().empty());
        };
        ConnPtr conn(connection_new());
        load(true, "127.0.0.1", 3310, "first");
        // `held` is a snapshot taken before the next load; the assertions below show the load does
        // not change it.
        const auto held = section.rules_get();
        load(false, "/run/scanner.sock", 0, "");
        EXPECT_EQ(held->enabled, 1);
        EXPECT_EQ(held->address, "127.0.0.1");
        EXPECT_EQ(held->port, 3310);
        EXPECT_EQ(held->template_name, "virus-page");
        ASSERT_EQ(held->rules.size(), 1u);
        // `clamav_rule_find` works on the snapshot alone and still sees the replaced rule.
        const ClamAV *rule = clamav_rule_find(*held, conn.get());
        ASSERT_NE(rule, nullptr);
        EXPECT_EQ(rule->template_name, "first");
        // A fresh `rules_get` returns the set from the latest load.
        const auto now = section.rules_get();
        EXPECT_EQ(now->enabled, 0);
        EXPECT_EQ(now->address, "/run/scanner.sock");
        EXPECT_TRUE(now->rules.empty());
        EXPECT_EQ(clamav_rule_find(*now, conn.get()), nullptr);
        EXPECT_EQ(section.check_match(conn.get()), 0);
    }
    sectionxml = previous;
}

#include "dnsbl.h"

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <arpa/inet.h>
#include <dlfcn.h>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "header.h"
#include "log_capture.h"
#include "network.h"
#include "test_paths.h"
#include "xml.h"

namespace {

// Runs once inside the next inet_ntop of this process: what a reload does between the look-up and
// the check of its answer.
std::function<void()> during_next_ntop;

}  // namespace

extern "C" const char *inet_ntop(int af, const void *src, char *dst, socklen_t size) {
    using Fn = const char *(*)(int, const void *, char *, socklen_t);
    static const auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "inet_ntop"));
    if (during_next_ntop) std::exchange(during_next_ntop, nullptr)();
    return real(af, src, dst, size);
}

namespace {

TEST(DnsblDomain, Table) {
    struct Case {
        const char *host;
        const char *want;
    };
    const Case cases[] = {{"a.b.c.d", "c.d"},         {"a.b.c", "b.c"},     {"b.c", "b.c"},
                          {"single", "single"},       {"10.1.2.3", "2.3"},  {"www.listed.test.", "listed.test"},
                          {"listed.test.", "listed.test"}, {".b.c", ".b.c"}, {"", ""},
                          {".", ""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(dnsbl_domain(c.host), c.want);
    }
}

class Dnsbl : public ::testing::Test {
protected:
    void SetUp() override {
        previous = sectionxml;
        ASSERT_TRUE(doc.LoadFile(source_path("etc/section.xml").c_str())) << doc.ErrorDesc();
        sectionxml = &doc;
        section = std::make_unique<DnsblSection>();
        conn.reset(connection_new());
        conn->request = header_new();
        conn->request->host = "www.listed.test";
    }
    void TearDown() override {
        section.reset();
        sectionxml = previous;
    }
    void set(int enabled, const char *zone, const char *listed) {
        std::unique_lock guard(*section);
        section->enabled->int_value = enabled;
        section->zone->value_text = zone;
        section->listed_addresses->ip_ranges = IpRangeList(listed);
    }

    TiXmlDocument doc;
    TiXmlDocument *previous = nullptr;
    std::unique_ptr<DnsblSection> section;
    std::unique_ptr<CONNECTION_T, void (*)(CONNECTION_T *)> conn{nullptr, connection_free};
};

// Each of these switches the check off before any look-up (the zone would not resolve here).
TEST_F(Dnsbl, SwitchedOffPasses) {
    struct Case {
        int enabled;
        const char *zone;
        const char *listed;
        int bypass;
    };
    const Case cases[] = {{0, "dnsbl.invalid", "127.0.0.2", 0}, {2, "dnsbl.invalid", "127.0.0.2", 0},
                          {1, "", "127.0.0.2", 0},              {1, "dnsbl.invalid", "", 0},
                          {1, "dnsbl.invalid", "127.0.0.2", BYPASS_DNSBL}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.enabled);
        set(c.enabled, c.zone, c.listed);
        conn->bypass_bits = c.bypass;
        LogCapture log;
        EXPECT_EQ(section->check_and_block(conn.get()), 0);
        EXPECT_EQ(log.lines(), 0u);
        EXPECT_EQ(conn->log_entry.filter_name, "-");
    }
}

// "127.5" is an address in the short dotted form: it resolves to 127.0.0.5 with no name server.
TEST_F(Dnsbl, AListEmptiedDuringTheLookUpListsNothing) {
    conn->request->host = "127";
    set(1, "5", "127.0.0.2");
    during_next_ntop = [&] { set(1, "5", ""); };  // the check switched off meanwhile
    EXPECT_EQ(section->check_and_block(conn.get()), 0);
    EXPECT_FALSE(during_next_ntop);
    EXPECT_EQ(conn->log_entry.filter_name, "-");
}

TEST_F(Dnsbl, OverlongQueryNamePassesWithoutLookUp) {
    set(1, (std::string(250, 'z')).c_str(), "127.0.0.2");
    LogCapture log;
    EXPECT_EQ(section->check_and_block(conn.get()), 0);
    EXPECT_FALSE(log.has("DNS: failed"));
}

}  // namespace

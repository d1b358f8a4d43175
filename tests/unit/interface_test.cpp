#include "interface.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <tinyxml.h>

#include "filebuf.h"
#include "header.h"
#include "log.h"
#include "network.h"
#include "socket.h"
#include "templates.h"
#include "test_paths.h"
#include "xml.h"

namespace {

struct ConnDeleter {
    void operator()(CONNECTION_T *c) const { connection_free(c); }
};

class InterfacePage : public testing::Test {
protected:
    void SetUp() override {
        previous_doc = sectionxml;
        previous_templates = template_section;
        ASSERT_TRUE(doc.LoadFile(source_path("etc/section.xml").c_str())) << doc.ErrorDesc();
        sectionxml = &doc;
        templates = std::make_unique<TemplateSection>();
        templates->update_now();
        template_section = templates.get();
        conn.reset(connection_new());
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        conn->client = std::make_unique<Socket>(fds[0]);
        peer = fds[1];
    }
    void TearDown() override {
        conn.reset();
        if (peer >= 0) close(peer);
        template_section = previous_templates;
        sectionxml = previous_doc;
    }
    std::string received() const {
        std::string out;
        char buf[8192];
        for (int i = 0; i < 200; i++) {
            pollfd p{peer, POLLIN, 0};
            if (poll(&p, 1, out.empty() ? 1000 : 100) <= 0) break;
            const ssize_t n = read(peer, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, size_t(n));
        }
        return out;
    }

    TiXmlDocument doc;
    TiXmlDocument *previous_doc = nullptr;
    TemplateSection *previous_templates = nullptr;
    std::unique_ptr<TemplateSection> templates;
    std::unique_ptr<CONNECTION_T, ConnDeleter> conn;
    int peer = -1;
};

}  // namespace

TEST_F(InterfacePage, StylesheetAppendsTheTemplate) {
    Filebuf page;
    page.Add("<p>");
    ASSERT_EQ(interface_stylesheet(conn.get(), page), 1);
    const auto css = templates->get(conn.get(), "interface.css", nullptr);
    ASSERT_TRUE(css);
    EXPECT_EQ(std::string(page.view_get()), "<p>" + std::string(css->view_get()));
}

TEST_F(InterfacePage, SendResponseWritesAWholeUncachedPageAndFillsTheLogRecord) {
    Filebuf page;
    page.Add("<html>x</html>\n");
    interface_send_response(conn.get(), page);
    const std::string got = received();
    const size_t end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << got;
    const std::string head = got.substr(0, end + 2);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nContent-Type: text/html\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nCache-Control: no-cache\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Length: 15\r\n"), std::string::npos) << head;
    EXPECT_EQ(got.substr(end + 4), "<html>x</html>\n");
    EXPECT_EQ(conn->log_entry.status, 200);
    EXPECT_EQ(conn->log_entry.size, 15);
    EXPECT_EQ(conn->log_entry.mime, "text/html");
    EXPECT_EQ(conn->response, nullptr);
}

TEST_F(InterfacePage, SendResponseForHeadSendsOnlyTheHeader) {
    conn->flags |= CONN_HEAD;
    Filebuf page;
    page.Add("body");
    interface_send_response(conn.get(), page);
    const std::string got = received();
    EXPECT_NE(got.find("\r\nContent-Length: 4\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "");
}

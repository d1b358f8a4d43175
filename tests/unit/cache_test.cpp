#include "cache.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "test_paths.h"
#include "xml.h"

namespace {

class CacheOptions : public ::testing::Test {
protected:
    void SetUp() override {
        previous = sectionxml;
        ASSERT_TRUE(doc.LoadFile(source_path("etc/section.xml").c_str())) << doc.ErrorDesc();
        sectionxml = &doc;
        {
            std::lock_guard guard(documentlock);
            document.reset();
        }
        section = std::make_unique<CacheSection>();
    }
    void TearDown() override {
        section.reset();
        {
            std::lock_guard guard(documentlock);
            document.reset();
        }
        sectionxml = previous;
    }

    TiXmlDocument doc;
    TiXmlDocument *previous = nullptr;
    std::unique_ptr<CacheSection> section;
};

}  // namespace

TEST_F(CacheOptions, BoundByPositionWithTheThreeSizesCleared) {
    EXPECT_EQ(section->name, "cache");
    EXPECT_EQ(section->lock_mode, 1);
    EXPECT_EQ(Section::map.at("cache"), section.get());
    const Field *const options[] = {section->enabled, section->serve_violations, section->memory_size,
                                    section->memory_free_extra, section->min_object_size, section->max_object_size,
                                    section->prefetch_window, section->icpport, section->icptimeout,
                                    section->store_policy, section->journal_lines, section->clean_interval};
    const char *const names[] = {"enabled", "serve_violations", "memory_size", "memory_free_extra",
                                 "min_object_size", "max_object_size", "prefetch_window", "icpport",
                                 "icptimeout", "store_policy", "journal_lines", "clean_interval"};
    for (size_t i = 0; i < std::size(options); i++) {
        SCOPED_TRACE(names[i]);
        ASSERT_EQ(options[i], &section->fields[i]);
        EXPECT_EQ(options[i]->name, names[i]);
    }
    // The schema gives 64M; the section keeps 0 until a configuration names a size.
    EXPECT_EQ(section->memory_size->uint_value, 0u);
    EXPECT_EQ(section->journal_lines->uint_value, 0u);
    EXPECT_EQ(section->clean_interval->uint_value, 0u);
    EXPECT_EQ(section->max_object_size->uint_value, 8u << 20);
    EXPECT_EQ(section->icpport_get(), 0);
    EXPECT_EQ(section->icptimeout_get(), 1000);
}

TEST_F(CacheOptions, LoadedValuesReachTheGetters) {
    char tmpl[] = "/tmp/cache_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string path = std::string(tmpl) + "/c.xml";
    std::ofstream(path) << "<?xml version=\"1.0\" ?>\n<fernwatch><cache><enabled>true</enabled>"
                           "<serve_violations>false</serve_violations><memory_size>32M</memory_size>"
                           "<memory_free_extra>1M</memory_free_extra><min_object_size>0</min_object_size>"
                           "<max_object_size>0</max_object_size><prefetch_window>60</prefetch_window>"
                           "<icpport>3130</icpport><icptimeout>250</icptimeout><store_policy>percent</store_policy>"
                           "<journal_lines>5</journal_lines><clean_interval>7</clean_interval></cache></fernwatch>\n";
    const int rc = config_load(3, path);
    std::filesystem::remove_all(tmpl);
    ASSERT_EQ(rc, 1);
    EXPECT_EQ(section->icpport_get(), 3130);
    EXPECT_EQ(section->icptimeout_get(), 250);
    EXPECT_EQ(section->memory_size->uint_value, 32u << 20);
    EXPECT_EQ(section->store_policy->int_value, 1);
    EXPECT_EQ(section->journal_lines->uint_value, 5u);
    EXPECT_EQ(section->clean_interval->uint_value, 7u);
    EXPECT_TRUE(section->updated_get());
}

// The object table comes with the object cache; until then nothing is ever cached.
TEST_F(CacheOptions, ExistsAnswersNoUntilObjectsAreKept) {
    EXPECT_EQ(section->exists("http://origin.test:80/x"), 0);
    EXPECT_EQ(section->exists(""), 0);
}

#include "agent/EndPoint.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(EndPointTest, TextForm) {
    EXPECT_STREQ("collector.example:9998", agent::EndPoint("collector.example", 9998).toString().c_str());
    EXPECT_STREQ("h:-1", agent::EndPoint("h", -1).toString().c_str());
}

TEST(EndPointTest, ParsesHostAndPort) {
    struct Case {
        const char* text;
        int64_t defaultPort;
        const char* host;
        int64_t port;
    };
    const Case cases[] = {
        {"a", 0, "a", 0},     {"b:81", 0, "b", 81},         {"b:81abc", 0, "b", 81},
        {"b:0", 7, "b", 7},   {"b:70000", 7, "b", 7},       {"b:65535", 7, "b", 65535},
        {"b:", 7, "b", 7},    {"b:x", 7, "b", 7},           {"b:99999999999999999999", 7, "b", 7},
        {":81", 5, ":81", 5}, {"[::1]:81", 5, "[::1]", 81}, {"", 5, "", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const agent::EndPoint endPoint = agent::EndPoint::parse(c.text, c.defaultPort);
        EXPECT_STREQ(c.host, endPoint.m_host.c_str());
        EXPECT_EQ(c.port, endPoint.m_port);
    }
}

TEST(EndPointTest, ValidatesEndpointsFromOutside) {
    const std::string longest(255, 'h');
    const std::string tooLong(256, 'h');
    struct Case {
        std::string host;
        int64_t port;
        bool valid;
    };
    const Case cases[] = {
        {"collector.example", 9998, true},
        {longest, 1, true},
        {"10.0.0.1", 65535, true},
        {"", 9998, false},
        {tooLong, 9998, false},
        {"a b", 9998, false},
        {"a\tb", 9998, false},
        {"a|b", 9998, false},
        {"\"a\"", 9998, false},
        {"'a'", 9998, false},
        {"a\nb", 9998, false},
        {"a\x7f", 9998, false},
        {"h\xc3\xa4", 9998, false},
        {"h", 0, false},
        {"h", 65536, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(c.valid, agent::EndPoint(util::String(c.host.c_str()), c.port).isValid());
    }
    EXPECT_FALSE(agent::EndPoint(util::String("a\0b", 3), 1).isValid());
}

TEST(EndPointTest, TheStrictReadingRefusesWhatTheLenientOneWouldRepair) {
    struct Case {
        const char* text;
        bool valid;
        const char* host;
        int64_t port;
    };
    const Case cases[] = {
        {"collector", true, "collector", 9998},
        {"collector:81", true, "collector", 81},
        {"10.0.0.1:65535", true, "10.0.0.1", 65535},
        {"h:0081", true, "h", 81},
        {"h:65536", false, "", 0},
        {"h:99999999999999999999", false, "", 0},
        {"h:0", false, "", 0},
        {"h:-5", false, "", 0},
        {"h:+5", false, "", 0},
        {"h:5x", false, "", 0},
        {"h: 5", false, "", 0},
        {"h:", false, "", 0},
        {":81", false, "", 0},
        {"::::", false, "", 0},
        {"evil host:99", false, "", 0},
        {"", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        agent::EndPoint endPoint("untouched", 1);
        EXPECT_EQ(c.valid, agent::EndPoint::parseStrict(c.text, 9998, endPoint));
        EXPECT_STREQ(c.valid ? c.host : "untouched", endPoint.m_host.c_str());
        EXPECT_EQ(c.valid ? c.port : 1, endPoint.m_port);
    }
}

}  // namespace

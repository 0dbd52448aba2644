/*
 * Checks how an end point is written as text, read from text with a default port, and validated.
 * Each text is read by both the lenient and the strict parser, so one table shows where they part.
 */
#include "agent/EndPoint.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(EndPointTest, TextForm) {
    EXPECT_STREQ("collector.example:9998", agent::EndPoint("collector.example", 9998).toString().c_str());
    // Writing does not validate: a port out of range appears as it is.
    EXPECT_STREQ("h:-1", agent::EndPoint("h", -1).toString().c_str());
}

// The lenient reading (configuration and peer list files) repairs a bad port with the default; the strict
// one (lists a Collector sends) refuses such a text, and reads a good one the same way.
TEST(EndPointTest, ParsesHostAndPort) {
    struct Case {
        const char* text;
        int64_t defaultPort;
        const char* host;
        int64_t port;
        bool strict;
    };
    // The last colon separates the port, so "::::" gives host ":::" and the default port, but a
    // colon in first place does not split. The lenient reading takes leading digits ("81abc" is
    // 81) and falls back to the default outside 1 to 65535, as with 70000.
    const Case cases[] = {
        {"a", 0, "a", 0, false},  // port 0
        {"b:81", 0, "b", 81, true},
        {"b:81abc", 0, "b", 81, false},
        {"b:0", 7, "b", 7, false},
        {"b:70000", 7, "b", 7, false},
        {"b:65535", 7, "b", 65535, true},
        {"b:", 7, "b", 7, false},
        {"b:x", 7, "b", 7, false},
        {"b:99999999999999999999", 7, "b", 7, false},
        {":81", 5, ":81", 5, false},
        {"[::1]:81", 5, "[::1]", 81, true},
        {"", 5, "", 5, false},
        {"collector", 9998, "collector", 9998, true},
        {"10.0.0.1:65535", 9998, "10.0.0.1", 65535, true},
        {"h:0081", 9998, "h", 81, true},
        {"h:-5", 9998, "h", 9998, false},
        {"h:+5", 9998, "h", 5, false},
        {"h: 5", 9998, "h", 5, false},
        {"::::", 9998, ":::", 9998, false},
        {"evil host:99", 9998, "evil host", 99, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const agent::EndPoint endPoint = agent::EndPoint::parse(c.text, c.defaultPort);
        EXPECT_STREQ(c.host, endPoint.m_host.c_str());
        EXPECT_EQ(c.port, endPoint.m_port);
        // Recognisable start values show that a refused text leaves the output unchanged.
        agent::EndPoint strict("untouched", 1);
        EXPECT_EQ(c.strict, agent::EndPoint::parseStrict(c.text, c.defaultPort, strict));
        EXPECT_STREQ(c.strict ? c.host : "untouched", strict.m_host.c_str());
        EXPECT_EQ(c.strict ? c.port : 1, strict.m_port);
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
    // Hosts may have 1 to 255 characters; blanks, control characters, quotes, "|" and non-ASCII
    // bytes are refused.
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
    // Kept out of the table because c_str() would end at the NUL; the explicit length keeps all
    // three characters.
    EXPECT_FALSE(agent::EndPoint(util::String("a\0b", 3), 1).isValid());
}

}  // namespace

/*
 * Checks that the values of secret-sounding names become '***', in single arguments and in whole
 * command lines, while quotes, blanks and other text stay as they were. Both tests compare
 * complete results from a table, so a changed character elsewhere fails too.
 */
#include "agent/SecretMask.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(SecretMaskTest, Arguments) {
    // The name decides, not the value, so '-Duser=password' stays. Agent options are split at
    // commas: 'token=abc' is masked and 'server=s' behind it remains. A closing quote is kept
    // after the mask.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"-Ddb.password=abc", "-Ddb.password=***"},
        {"-DPassWd=a=b", "-DPassWd=***"},
        {"--api-token=xyz", "--api-token=***"},
        {"\"-Dmy.secret=a b\"", "\"-Dmy.secret=***\""},
        {"-Duser=password", "-Duser=password"},
        {"-Dpassword", "-Dpassword"},
        {"-agentpath:/opt/libqvagentcore.so=name=a,token=abc,server=s",
         "-agentpath:/opt/libqvagentcore.so=name=a,token=***,server=s"},
        {"-javaagent:x.jar=PassWord=a=b", "-javaagent:x.jar=PassWord=***"},
        {"\"-javaagent:x.jar=a=1,secret=x y\"", "\"-javaagent:x.jar=a=1,secret=***\""},
        {"-Dlist=a,b,,c=d,", "-Dlist=a,b,,c=d,"},
        {"--password:x", "--password:***"},
        {"-password:x=y", "-password:***"},
        {"/password:x", "/password:***"},
        {"/Token:a:b", "/Token:***"},
        {"\"/secret:a b\"", "\"/secret:***\""},
        {"-XX:password=x", "-XX:password=***"},
        {"-XX:+TokenThing", "-XX:+TokenThing"},
        {"-agentpath:lib.so=name=a,password:x,b=c", "-agentpath:lib.so=name=a,password:***,b=c"},
        {"Main", "Main"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.second, agent::maskSecretArgument(c.first.c_str()).c_str()) << c.first;
    }
}

TEST(SecretMaskTest, CommandLines) {
    // '--password' and '-token' take the next word as their value, but '-Dpassword' and
    // '-XX:+TokenThing' do not, so 'Main' stays readable. A quoted argument is one unit, so '1 2'
    // is hidden whole.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"java -Ddb.password=abc Main", "java -Ddb.password=*** Main"},
        {"tool --password hunter2 -v", "tool --password *** -v"},
        {"tool -token  t x", "tool -token  *** x"},
        {"java -Dpassword Main", "java -Dpassword Main"},
        {"java -XX:+TokenThing Main", "java -XX:+TokenThing Main"},
        {"a \"-Dx.secret=1 2\" b", "a \"-Dx.secret=***\" b"},
        {"tool --password", "tool --password"},
        {"tool --password:hunter2 -v /passwd:x", "tool --password:*** -v /passwd:***"},
        {"java -agentpath:lib.so=name=n,tenanttoken=t Main",
         "java -agentpath:lib.so=name=n,tenanttoken=*** Main"},
        {"  lead  trail  ", "  lead  trail  "},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.second, agent::maskCommandLine(c.first.c_str()).c_str()) << c.first;
    }
    // Null gives empty text, as an empty line does.
    EXPECT_STREQ("", agent::maskCommandLine(static_cast<const char*>(nullptr)).c_str());
}

}  // namespace

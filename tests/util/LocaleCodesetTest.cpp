// The environment's codeset, read while the process itself still runs in the "C" locale, as a Java VM's
// agents do when the VM loads them (the VM calls setlocale only later). The environment is this binary's own.

#include "util/LocaleCodeset.h"

#include <gtest/gtest.h>
#include <langinfo.h>
#include <locale.h>
#include <stdlib.h>

#include <string>

namespace {

const char* const kVariables[] = {"LC_ALL", "LC_CTYPE", "LANG"};

// The three variables as a case sets them (null: unset), restored at the end.
class LocaleEnvironment {
public:
    LocaleEnvironment() {
        for (int i = 0; i < 3; ++i) {
            const char* value = getenv(kVariables[i]);
            m_had[i] = value != nullptr;
            m_saved[i] = value != nullptr ? value : "";
        }
    }
    ~LocaleEnvironment() {
        for (int i = 0; i < 3; ++i) {
            set(i, m_had[i] ? m_saved[i].c_str() : nullptr);
        }
    }
    void apply(const char* all, const char* ctype, const char* lang) {
        set(0, all);
        set(1, ctype);
        set(2, lang);
    }

private:
    static void set(int i, const char* value) {
        if (value != nullptr) {
            setenv(kVariables[i], value, 1);
        } else {
            unsetenv(kVariables[i]);
        }
    }

    bool m_had[3];
    std::string m_saved[3];
};

struct Case {
    const char* all;
    const char* ctype;
    const char* lang;
    const char* codeset;  // null: the process's own
};

TEST(LocaleCodeset, TheEnvironmentsLocaleTellsTheCodesetBeforeTheProcessSetsItsOwn) {
    // The process has not called setlocale: its own locale is "C".
    ASSERT_STREQ("ANSI_X3.4-1968", nl_langinfo(CODESET));
    const Case cases[] = {
        {nullptr, nullptr, "C.UTF-8", "UTF-8"},
        {"", "", "C.UTF-8", "UTF-8"},  // empty variables count as unset
        {nullptr, nullptr, "C", "ANSI_X3.4-1968"},
        {nullptr, nullptr, nullptr, "ANSI_X3.4-1968"},
        {nullptr, "C.UTF-8", "C", "UTF-8"},
        {"C", "C.UTF-8", "C.UTF-8", "ANSI_X3.4-1968"},
        {"POSIX", nullptr, nullptr, "ANSI_X3.4-1968"},
        // A locale the system does not have: what the process runs with.
        {nullptr, nullptr, "xx_NOWHERE.NO-SUCH-SET", nullptr},
        {"xx_NOWHERE.UTF-8", nullptr, "C.UTF-8", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("LC_ALL=") + (c.all ? c.all : "(unset)") + " LC_CTYPE=" +
                     (c.ctype ? c.ctype : "(unset)") + " LANG=" + (c.lang ? c.lang : "(unset)"));
        LocaleEnvironment environment;
        environment.apply(c.all, c.ctype, c.lang);
        const std::string expected = c.codeset != nullptr ? c.codeset : nl_langinfo(CODESET);
        EXPECT_EQ(expected, util::readLocaleCodeset().c_str());
    }
    // Reading the codeset left the process's locale alone.
    EXPECT_STREQ("ANSI_X3.4-1968", nl_langinfo(CODESET));
}

// Once the program took the environment's locale, the answer is the same.
TEST(LocaleCodeset, AProgramThatSetItsLocaleGetsTheSameAnswer) {
    LocaleEnvironment environment;
    environment.apply(nullptr, nullptr, "C.UTF-8");
    ASSERT_NE(nullptr, setlocale(LC_CTYPE, ""));
    EXPECT_STREQ("UTF-8", util::readLocaleCodeset().c_str());
    EXPECT_STREQ(nl_langinfo(CODESET), util::readLocaleCodeset().c_str());
    setlocale(LC_CTYPE, "C");
}

// The agent's channels ask on every handshake: the first answer stays, whatever the environment says later.
TEST(LocaleCodeset, TheFirstAnswerStays) {
    LocaleEnvironment environment;
    const std::string first = util::getLocaleCodeset().c_str();
    environment.apply("C", nullptr, nullptr);
    EXPECT_EQ(first, util::getLocaleCodeset().c_str());
    environment.apply(nullptr, nullptr, "C.UTF-8");
    EXPECT_EQ(first, util::getLocaleCodeset().c_str());
}

}  // namespace

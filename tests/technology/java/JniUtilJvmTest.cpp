/*
 * Runs the JniUtil helpers in a live JVM: lookups, typed method calls, static fields, system
 * properties, class names and bit sets. Most tests make a call through JniUtil and then check its
 * effect through plain JNI, so that a mistake in the helper cannot hide itself. Failures are
 * gathered in tables and run through thrownText(), which also demands that no Java exception stays
 * pending. Typed calls and field writes share one scheme, in which a letter picks the jvalue
 * member that carries the value. Tests that must show whether Java code ran compare a static call
 * counter before and after.
 */
#include "technology/java/JniUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "JavaAgentJvmTestSupport.h"
#include "technology/java/JniError.h"
#include "technology/java/JniExceptionHelper.h"
#include "util/Bitset.h"
#include "util/Exceptions.h"

namespace {

using technology::java::JniError;
using technology::java::JniUtil;
using JniException = technology::java::JniExceptionHelper::JniException;

class JniUtilJvmTest : public javatest::JavaAgentJvmTest {
protected:
    // The text of the std::exception the call throws ("" when it throws nothing), and no Java exception left.
    template <typename Exception>
    std::string thrownText(const std::function<void()>& call) {
        std::string text;
        try {
            call();
        } catch (const Exception& e) {
            // The template argument is part of the check: an exception that is neither this type
            // nor derived from it is not caught here and escapes the helper.
            text = e.what();
        }
        EXPECT_FALSE(m_env->ExceptionCheck()) << text;
        // Clears an exception that the line above has already reported, so that one failing table
        // row does not upset the JNI calls of the next.
        m_env->ExceptionClear();
        return text;
    }

    // The counter is a static Java field and may hold calls from earlier tests, so callers compare
    // two readings and do not rely on its absolute value.
    jint valuesCalls() {
        jclass values = findClass(javatest::kValues);
        jint calls = m_env->GetStaticIntField(values, m_env->GetStaticFieldID(values, "calls", "I"));
        m_env->DeleteLocalRef(values);
        return calls;
    }

    // Returns a local reference that the caller deletes. The bits are set through Java itself, so
    // readBitSet() is tested against a set that JniUtil had no part in building.
    jobject newBitSet(const std::vector<jint>& bits) {
        jclass type = findClass("java/util/BitSet");
        jobject bitSet = m_env->NewObject(type, m_env->GetMethodID(type, "<init>", "()V"));
        jmethodID set = m_env->GetMethodID(type, "set", "(I)V");
        for (jint bit : bits) {
            m_env->CallVoidMethod(bitSet, set, bit);
            EXPECT_FALSE(m_env->ExceptionCheck());
        }
        m_env->DeleteLocalRef(type);
        return bitSet;
    }

    std::vector<jint> javaBits(jobject bitSet) {
        jclass type = findClass("java/util/BitSet");
        jmethodID next = m_env->GetMethodID(type, "nextSetBit", "(I)I");
        std::vector<jint> bits;
        jint bit = m_env->CallIntMethod(bitSet, next, 0);
        // nextSetBit returns -1 after the last bit, which ends the loop: for {0, 7} the queries
        // start at 0, 1 and 8 and give 0, 7 and -1. The exception check comes first because the
        // result of a call that threw means nothing.
        while (!m_env->ExceptionCheck() && bit >= 0) {
            bits.push_back(bit);
            bit = m_env->CallIntMethod(bitSet, next, bit + 1);
        }
        EXPECT_FALSE(m_env->ExceptionCheck());
        m_env->DeleteLocalRef(type);
        return bits;
    }
};

TEST_F(JniUtilJvmTest, LookUpsFindWhatExistsAndTurnAMissingOneIntoAnException) {
    jclass string = JniUtil::findClass(m_agent.get(), m_env, "java/lang/String");
    ASSERT_NE(nullptr, string);
    EXPECT_NE(nullptr, JniUtil::getMethodID(m_agent.get(), m_env, string, "length", "()I"));
    EXPECT_NE(nullptr,
              JniUtil::getStaticMethodID(m_agent.get(), m_env, string, "valueOf", "(I)Ljava/lang/String;"));
    EXPECT_NE(nullptr, JniUtil::getStaticFieldID(m_agent.get(), m_env, string, "CASE_INSENSITIVE_ORDER",
                                                 "Ljava/util/Comparator;"));

    const struct {
        std::function<void()> call;
        const char* start;
    } missing[] = {
        {[&] { JniUtil::findClass(m_agent.get(), m_env, "no/such/Klass"); },
         "Exception java.lang.NoClassDefFoundError: no/such/Klass"},
        {[&] { JniUtil::getMethodID(m_agent.get(), m_env, string, "nope", "()V"); },
         "Exception java.lang.NoSuchMethodError: nope"},
        {[&] { JniUtil::getStaticMethodID(m_agent.get(), m_env, string, "nope", "()V"); },
         "Exception java.lang.NoSuchMethodError: nope"},
        {[&] { JniUtil::getStaticFieldID(m_agent.get(), m_env, string, "nope", "I"); },
         "Exception java.lang.NoSuchFieldError: nope"},
    };
    for (const auto& entry : missing) {
        // Only the start is compared, as a stack trace or further wording may follow. An empty
        // text, meaning that nothing was thrown, fails too, since find() then returns npos.
        EXPECT_EQ(0u, thrownText<JniException>(entry.call).find(entry.start)) << entry.start;
    }
    m_env->DeleteLocalRef(string);
}

TEST_F(JniUtilJvmTest, NullArgumentsAreNullPointerExceptions) {
    jclass values = findClass(javatest::kValues);
    jmethodID touch = m_env->GetStaticMethodID(values, "touch", "()V");
    // The messages name the function that makes the check, which for the ById calls is
    // callStaticMethodV or callMethodV. Where two arguments are null, as in the first
    // callStaticField row, the class is reported before the field. The static id touch can be
    // passed to callMethodById only because the null object is refused before the id is used.
    const struct {
        std::function<void()> call;
        const char* text;
    } cases[] = {
        {[&] { JniUtil::findClass(m_agent.get(), nullptr, "java/lang/String"); },
         "JniUtil::findClass: env is NULL!"},
        {[&] { JniUtil::getMethodID(m_agent.get(), nullptr, values, "a", "()V"); },
         "JniUtil::getMethodID: env is NULL!"},
        {[&] { JniUtil::getMethodID(m_agent.get(), m_env, nullptr, "a", "()V"); },
         "JniUtil::getMethodID: clazz is NULL!"},
        {[&] { JniUtil::getStaticMethodID(m_agent.get(), nullptr, values, "a", "()V"); },
         "JniUtil::getStaticMethodID: env is NULL!"},
        {[&] { JniUtil::getStaticFieldID(m_agent.get(), nullptr, values, "a", "I"); },
         "JniUtil::getStaticFieldID: env is NULL!"},
        {[&] { JniUtil::callStaticMethodById(m_agent.get(), nullptr, values, touch, 'v'); },
         "callStaticMethodV: env is NULL!"},
        {[&] { JniUtil::callStaticMethodById(m_agent.get(), m_env, nullptr, touch, 'v'); },
         "callStaticMethodV: clazz is NULL!"},
        {[&] { JniUtil::callStaticMethodById(m_agent.get(), m_env, values, nullptr, 'v'); },
         "callStaticMethodV: method is NULL!"},
        {[&] { JniUtil::callMethodById(m_agent.get(), m_env, nullptr, touch, 'v'); },
         "callMethodV: obj is NULL!"},
        {[&] { JniUtil::callMethodById(m_agent.get(), m_env, values, nullptr, 'v'); },
         "callMethodV: method is NULL!"},
        {[&] { JniUtil::callStaticField(m_agent.get(), m_env, nullptr, nullptr, 'i', jvalue{}); },
         "callStaticField: clazz is NULL!"},
        {[&] { JniUtil::callStaticField(m_agent.get(), m_env, values, nullptr, 'i', jvalue{}); },
         "callStaticField: field is NULL!"},
        {[&] { JniUtil::getClassName(m_agent.get(), m_env, nullptr); },
         "JniUtil::getClassName: obj is NULL!"},
        {[&] { JniUtil::readBitSet(m_agent.get(), m_env, nullptr); }, "JniUtil::readBitSet: bitset is NULL!"},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(entry.text, thrownText<util::NullPointerException>(entry.call));
    }
    m_env->DeleteLocalRef(values);
}

TEST_F(JniUtilJvmTest, TypedCallsReturnEachTypeInItsMemberOfTheHolder) {
    jstring first = javaString("con");
    jstring second = javaString("cat");
    const char* values = javatest::kValues;
    // Arguments go in the widened form that variadic JNI calls read: an int for byte, char, short
    // and boolean parameters, and a double for a float one. That is why 'a' is cast to jint and
    // halfFloat gets the double 3.0.
    const auto call = [&](const char* name, const char* signature, int letter, auto... args) {
        return JniUtil::callStaticMethod(m_agent.get(), m_env, values, name, signature, letter, args...);
    };
    EXPECT_EQ(42, call("nextByte", "(B)B", 'b', 41).b);
    EXPECT_EQ('b', call("nextChar", "(C)C", 'c', static_cast<jint>('a')).c);
    EXPECT_EQ(1.5, call("half", "(D)D", 'd', 3.0).d);
    EXPECT_EQ(1.5f, call("halfFloat", "(F)F", 'f', 3.0).f);
    EXPECT_EQ(5, call("sum", "(II)I", 'i', 2, 3).i);
    // The value 2^40 + 1 does not fit in 32 bits, so an argument or result cut to an int would
    // show up here.
    EXPECT_EQ((jlong{1} << 40) + 1, call("sumLong", "(JJ)J", 'j', jlong{1} << 40, jlong{1}).j);
    // The Java short wraps around: 32767 + 1 becomes -32768, which must come back with its sign.
    EXPECT_EQ(-32768, call("nextShort", "(S)S", 's', 32767).s);
    EXPECT_EQ(JNI_FALSE, call("not", "(Z)Z", 'z', static_cast<jint>(JNI_TRUE)).z);
    const jint before = valuesCalls();
    EXPECT_EQ(0, call("touch", "()V", 'v').j) << "the holder of a void call stays zeroed";
    // The zeroed holder alone would not show that the method ran; the counter going up by one
    // does.
    EXPECT_EQ(before + 1, valuesCalls());
    jobject joined =
        call("join", "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;", 'l', first, second).l;
    EXPECT_EQ("concat", text(static_cast<jstring>(joined)));
    m_env->DeleteLocalRef(joined);

    // On an instance: by name, and by id.
    jclass type = findClass(values);
    jobject instance = m_env->NewObject(type, m_env->GetMethodID(type, "<init>", "(I)V"), 100);
    // The instance was built with base 100, so 100 + 7 gives 107. A call that reached another
    // object or lost its argument would give a different number.
    EXPECT_EQ(107, JniUtil::callMethod(m_agent.get(), m_env, instance, "plusBase", "(I)I", 'i', 7).i);
    jmethodID describe = m_env->GetMethodID(type, "describe", "(Ljava/lang/String;)Ljava/lang/String;");
    jobject described = JniUtil::callMethodById(m_agent.get(), m_env, instance, describe, 'l', first).l;
    EXPECT_EQ("con100", text(static_cast<jstring>(described)));
    jmethodID sum = m_env->GetStaticMethodID(type, "sum", "(II)I");
    EXPECT_EQ(-1, JniUtil::callStaticMethodById(m_agent.get(), m_env, type, sum, 'i', 2, -3).i);
    m_env->DeleteLocalRef(described);
    m_env->DeleteLocalRef(instance);
    m_env->DeleteLocalRef(type);
    m_env->DeleteLocalRef(first);
    m_env->DeleteLocalRef(second);
}

TEST_F(JniUtilJvmTest, AnUnknownTypeLetterIsRefusedAndCallsNothing) {
    jclass type = findClass(javatest::kValues);
    jobject instance = m_env->NewObject(type, m_env->GetMethodID(type, "<init>", "(I)V"), 1);
    jmethodID touch = m_env->GetStaticMethodID(type, "touch", "()V");
    jmethodID plusBase = m_env->GetMethodID(type, "plusBase", "(I)I");
    jfieldID intField = m_env->GetStaticFieldID(type, "intField", "I");
    const jint before = valuesCalls();
    // Letters are case-sensitive, so 'V' is refused although 'v' is valid. For fields 'v' is
    // refused as well, since a field cannot be void.
    const struct {
        std::function<void()> call;
        const char* text;
    } cases[] = {
        {[&] { JniUtil::callStaticMethodById(m_agent.get(), m_env, type, touch, 'x'); },
         "callStaticMethodV: invalid method type"},
        {[&] { JniUtil::callStaticMethod(m_agent.get(), m_env, javatest::kValues, "touch", "()V", 'V'); },
         "callStaticMethodV: invalid method type"},
        {[&] { JniUtil::callMethodById(m_agent.get(), m_env, instance, plusBase, 'q', 1); },
         "callMethodV: invalid method type"},
        {[&] { JniUtil::callStaticField(m_agent.get(), m_env, type, intField, 'x', jvalue{}); },
         "callStaticField: invalid field type"},
        {[&] { JniUtil::callStaticField(m_agent.get(), m_env, type, intField, 'v', jvalue{}); },
         "callStaticField: invalid field type"},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(entry.text, thrownText<JniError>(entry.call));
    }
    // A call to touch would have raised the counter, so an equal reading shows that the letter is
    // refused before any Java code runs.
    EXPECT_EQ(before, valuesCalls());

    // A Java exception already pending is reported before the letter is looked at.
    m_env->ThrowNew(findClass("java/lang/IllegalStateException"), "earlier");
    // The letter 'x' would by itself give a JniError. Getting a JniException with the earlier text
    // shows which check comes first.
    EXPECT_EQ("Exception java.lang.IllegalStateException: earlier", thrownText<JniException>([&] {
                  JniUtil::callStaticField(m_agent.get(), m_env, type, intField, 'x', jvalue{});
              }));
    m_env->DeleteLocalRef(instance);
    m_env->DeleteLocalRef(type);
}

TEST_F(JniUtilJvmTest, AJavaExceptionOfACallBecomesAJniExceptionAndLeavesNoReference) {
    // Created before the local frame is pushed, so popping that frame does not free it and it
    // needs its own delete at the end.
    jstring message = javaString("refused");
    // Far more passes than the frame holds: each pass gives its references back.
    ASSERT_EQ(0, m_env->PushLocalFrame(4));
    for (int pass = 0; pass < 100; ++pass) {
        const std::string text = thrownText<JniException>([&] {
            JniUtil::callStaticMethod(m_agent.get(), m_env, javatest::kValues, "fail",
                                      "(Ljava/lang/String;)V", 'v', message);
        });
        ASSERT_EQ("Exception java.lang.IllegalStateException: refused", text);
    }
    // Passing null means that no reference is carried over into the outer frame.
    m_env->PopLocalFrame(nullptr);
    m_env->DeleteLocalRef(message);
}

TEST_F(JniUtilJvmTest, StaticFieldsTakeTheMemberOfTheHolderTheLetterNames) {
    jclass type = findClass(javatest::kValues);
    jstring object = javaString("a whole reference");
    // A jvalue is a union, and the lambda below captures it by reference, so each call to set
    // sends whatever member was written last.
    jvalue value;
    const auto set = [&](const char* field, const char* signature, int letter) {
        JniUtil::setStaticField(m_agent.get(), m_env, javatest::kValues, field, signature, letter, value);
    };
    const auto id = [&](const char* field, const char* signature) {
        return m_env->GetStaticFieldID(type, field, signature);
    };
    // Zeroing the 64-bit member first clears what the previous value left in the union, because a
    // narrow member overwrites only its own bytes. The double and long cases skip this, as they
    // fill all eight bytes.
    value.j = 0;
    value.b = -5;
    set("byteField", "B", 'b');
    EXPECT_EQ(-5, m_env->GetStaticByteField(type, id("byteField", "B")));
    value.j = 0;
    // The largest jchar shows that the value is treated as unsigned; read as a signed short it
    // would be -1.
    value.c = 0xFFFF;
    set("charField", "C", 'c');
    EXPECT_EQ(0xFFFF, m_env->GetStaticCharField(type, id("charField", "C")));
    // This value and the float below are exact in binary, so they can be compared for equality
    // without a tolerance.
    value.d = -2.25;
    set("doubleField", "D", 'd');
    EXPECT_EQ(-2.25, m_env->GetStaticDoubleField(type, id("doubleField", "D")));
    value.j = 0;
    value.f = 0.5f;
    set("floatField", "F", 'f');
    EXPECT_EQ(0.5f, m_env->GetStaticFloatField(type, id("floatField", "F")));
    value.j = 0;
    value.i = -123456;
    set("intField", "I", 'i');
    EXPECT_EQ(-123456, m_env->GetStaticIntField(type, id("intField", "I")));
    // This value has bits set at both ends: cut to 32 bits it would become 3.
    value.j = INT64_MIN + 3;
    set("longField", "J", 'j');
    EXPECT_EQ(INT64_MIN + 3, m_env->GetStaticLongField(type, id("longField", "J")));
    value.j = 0;
    value.s = -2;
    set("shortField", "S", 's');
    EXPECT_EQ(-2, m_env->GetStaticShortField(type, id("shortField", "S")));
    value.j = 0;
    value.z = JNI_TRUE;
    set("booleanField", "Z", 'z');
    EXPECT_EQ(JNI_TRUE, m_env->GetStaticBooleanField(type, id("booleanField", "Z")));
    // An object reference goes over whole (not cut to 32 bits).
    value.l = object;
    set("objectField", "Ljava/lang/Object;", 'l');
    jobject stored = m_env->GetStaticObjectField(type, id("objectField", "Ljava/lang/Object;"));
    // Two local references to one object may differ as pointers, so identity has to be asked of
    // the JVM.
    EXPECT_TRUE(m_env->IsSameObject(object, stored));
    m_env->DeleteLocalRef(stored);
    m_env->DeleteLocalRef(object);
    m_env->DeleteLocalRef(type);
}

TEST_F(JniUtilJvmTest, BootstrapFieldSettersSetOrLogAndGoOn) {
    jclass bootstrap = findClass("com/vantorell/diagnostics/agent/BootstrapAgent");
    // These setters report failure by returning false instead of throwing, so setting one field
    // cannot stop the ones after it.
    EXPECT_TRUE(JniUtil::setBootstrapIntField(m_agent.get(), m_env, bootstrap, "agentId", 77));
    EXPECT_TRUE(
        JniUtil::setBootstrapLongField(m_agent.get(), m_env, bootstrap, "tickFrequency", jlong{1} << 33));
    EXPECT_TRUE(JniUtil::setBootstrapBooleanField(m_agent.get(), m_env, bootstrap, "enforcepci", true));
    EXPECT_EQ(77, m_env->GetStaticIntField(bootstrap, m_env->GetStaticFieldID(bootstrap, "agentId", "I")));
    // The value 2^33 has its only set bit above the lower 32, so a write through an int would
    // store 0.
    EXPECT_EQ(jlong{1} << 33,
              m_env->GetStaticLongField(bootstrap, m_env->GetStaticFieldID(bootstrap, "tickFrequency", "J")));
    EXPECT_EQ(JNI_TRUE,
              m_env->GetStaticBooleanField(bootstrap, m_env->GetStaticFieldID(bootstrap, "enforcepci", "Z")));

    jclass values = findClass(javatest::kValues);
    EXPECT_TRUE(JniUtil::setBootstrapStringField(m_agent.get(), m_env, values, "stringField", "text"));
    jfieldID stringField = m_env->GetStaticFieldID(values, "stringField", "Ljava/lang/String;");
    jstring stored = static_cast<jstring>(m_env->GetStaticObjectField(values, stringField));
    EXPECT_EQ("text", text(stored));
    m_env->DeleteLocalRef(stored);
    // A null text stores a Java null. The field held "text" just before, so reading null back
    // shows that it was really overwritten and not skipped.
    EXPECT_TRUE(JniUtil::setBootstrapStringField(m_agent.get(), m_env, values, "stringField", nullptr));
    stored = static_cast<jstring>(m_env->GetStaticObjectField(values, stringField));
    EXPECT_EQ(nullptr, stored);

    bool result = true;
    // The failed lookup raises a NoSuchFieldError in Java. The setter must clear it, return false
    // and write exactly one severe entry that names the field.
    const auto entries = logged([&] {
        result = JniUtil::setBootstrapIntField(m_agent.get(), m_env, bootstrap, "nativeAgentVersionPatch", 1);
    });
    EXPECT_FALSE(result);
    EXPECT_FALSE(m_env->ExceptionCheck());
    EXPECT_EQ(
        std::vector<std::string>{
            "Unable to get the field 'nativeAgentVersionPatch' of the bootstrap agent class"},
        configtest::textsAt(entries, "severe"));
    // A field of another type is missing too.
    EXPECT_FALSE(JniUtil::setBootstrapLongField(m_agent.get(), m_env, bootstrap, "agentId", 1));
    // A null class is only a false result here, whereas the lookup functions tested above throw a
    // NullPointerException for null arguments.
    EXPECT_FALSE(JniUtil::setBootstrapIntField(m_agent.get(), m_env, nullptr, "agentId", 1));
    EXPECT_FALSE(m_env->ExceptionCheck());
    m_env->DeleteLocalRef(values);
    m_env->DeleteLocalRef(bootstrap);
}

TEST_F(JniUtilJvmTest, SystemPropertiesAreCopiedOutOrNull) {
    jclass system = findClass("java/lang/System");
    jstring key = javaString("qv.test.property");
    jstring value = javaString("set by the test");
    // Set through Java so that the helper reads a known value. The call returns the former value,
    // which is null if there was none, and DeleteLocalRef accepts null.
    jobject old = m_env->CallStaticObjectMethod(
        system,
        m_env->GetStaticMethodID(system, "setProperty",
                                 "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;"),
        key, value);
    ASSERT_FALSE(m_env->ExceptionCheck());
    // The result is a C string that belongs to the caller and is released with std::free, not with
    // delete.
    char* copy = JniUtil::getSystemProperty(m_agent.get(), m_env, "qv.test.property");
    ASSERT_NE(nullptr, copy);
    EXPECT_STREQ("set by the test", copy);
    std::free(copy);
    copy = JniUtil::getSystemProperty(m_agent.get(), m_env, "java.specification.version");
    ASSERT_NE(nullptr, copy);
    // The property is the bare feature number from Java 9 on, for example "17", and the comparison
    // counts on that form.
    EXPECT_EQ(std::to_string(testsupport::Jvm::majorVersion()), copy);
    std::free(copy);
    EXPECT_EQ(nullptr, JniUtil::getSystemProperty(m_agent.get(), m_env, "qv.test.unset"));
    // In Java a null key makes System.getProperty throw. Here it must simply give null, and the
    // check below confirms that no exception is left behind.
    EXPECT_EQ(nullptr, JniUtil::getSystemProperty(m_agent.get(), m_env, nullptr));
    EXPECT_FALSE(m_env->ExceptionCheck());
    m_env->DeleteLocalRef(old);
    m_env->DeleteLocalRef(value);
    m_env->DeleteLocalRef(key);
    m_env->DeleteLocalRef(system);
}

TEST_F(JniUtilJvmTest, ClassNamesAreFullyQualified) {
    jstring string = javaString("x");
    // The name has the dotted form of Class.getName, not the slashed form that FindClass takes.
    EXPECT_EQ("java.lang.String", std::string(JniUtil::getClassName(m_agent.get(), m_env, string).c_str()));
    jobject bitSet = newBitSet({});
    EXPECT_EQ("java.util.BitSet", std::string(JniUtil::getClassName(m_agent.get(), m_env, bitSet).c_str()));
    m_env->DeleteLocalRef(bitSet);
    m_env->DeleteLocalRef(string);
}

TEST_F(JniUtilJvmTest, RaisesAndClearsJavaExceptions) {
    // The return value tells whether there was anything to clear, so it is false here and again on
    // the second of two calls in a row.
    EXPECT_FALSE(JniUtil::clearPendingException(m_env));
    JniUtil::throwNew(m_env, "java/lang/IllegalArgumentException", "bad");
    // The local reference outlives the clearing of the exception, which is what allows the same
    // object to be thrown again below.
    jthrowable raised = m_env->ExceptionOccurred();
    ASSERT_NE(nullptr, raised);
    EXPECT_TRUE(JniUtil::clearPendingException(m_env));
    EXPECT_FALSE(JniUtil::clearPendingException(m_env));
    JniUtil::throwThrowable(m_env, raised);
    EXPECT_TRUE(m_env->ExceptionCheck());
    EXPECT_TRUE(JniUtil::clearPendingException(m_env));
    // A class that cannot be found gives a JniError with a fixed text. The NoClassDefFoundError
    // that the lookup raised must be gone too, which thrownText() checks.
    EXPECT_EQ("Could not find Class.",
              thrownText<JniError>([&] { JniUtil::throwNew(m_env, "no/Such", "x"); }));
    m_env->DeleteLocalRef(raised);
}

TEST_F(JniUtilJvmTest, BitSetsConvertBothWays) {
    const struct {
        std::vector<jint> bits;
        // The size is the highest set bit plus one, rounded up to whole bytes. Bit 9 gives length
        // 10 and size 16, bit 7 gives exactly 8, bit 1000 gives 1001 and then 1008, and an empty
        // set stays at 0.
        int size;
    } cases[] = {
        {{}, 0},
        {{9}, 16},
        {{0, 7}, 8},
        {{0, 63, 64, 1000}, 1008},
    };
    for (const auto& entry : cases) {
        jobject javaSet = newBitSet(entry.bits);
        std::unique_ptr<util::Bitset> bits = JniUtil::readBitSet(m_agent.get(), m_env, javaSet);
        ASSERT_NE(nullptr, bits);
        EXPECT_EQ(entry.size, bits->size());
        EXPECT_EQ(static_cast<int>(entry.bits.size()), bits->count());
        for (jint bit : entry.bits) {
            EXPECT_TRUE(bits->isSet(bit)) << bit;
        }
        // The target starts empty, so the bits found in it afterwards can only come from
        // writeBitSet(), whose result is the same rounded size that reading gave.
        jobject copy = newBitSet({});
        EXPECT_EQ(entry.size, JniUtil::writeBitSet(m_agent.get(), m_env, copy, *bits));
        EXPECT_EQ(entry.bits, javaBits(copy));
        m_env->DeleteLocalRef(copy);
        m_env->DeleteLocalRef(javaSet);
    }
}

TEST_F(JniUtilJvmTest, ABitSetTooLargeIsRefusedWithoutOverflow) {
    // A single bit at 16777216 makes the length 16777217. The length decides, not the number of
    // set bits, so a nearly empty set is refused too.
    jobject beyondCap = newBitSet({1 << 24});
    EXPECT_EQ("JniUtil::readBitSet: BitSet too large",
              thrownText<JniError>([&] { JniUtil::readBitSet(m_agent.get(), m_env, beyondCap); }));
    // A length near the int limit: the rounding to whole bytes must not wrap around to a small size.
    jobject huge = callStaticObject(javatest::kValues, "hugeBitSet", "()Ljava/util/BitSet;");
    EXPECT_EQ("JniUtil::readBitSet: BitSet too large",
              thrownText<JniError>([&] { JniUtil::readBitSet(m_agent.get(), m_env, huge); }));
    m_env->DeleteLocalRef(huge);
    m_env->DeleteLocalRef(beyondCap);
}

TEST_F(JniUtilJvmTest, TheJniEnvOfAThreadNotAttachedIsNull) {
    EXPECT_EQ(m_env, m_agent->getJniEnv());
    JNIEnv* slot = nullptr;
    // The overload with a slot both returns the environment and stores it there.
    EXPECT_EQ(m_env, m_agent->getJniEnv(&slot));
    EXPECT_EQ(m_env, slot);
    // Starts out non-null, so that finding null afterwards shows the other thread really assigned
    // the result.
    JNIEnv* foreign = m_env;
    // The thread is joined inside the captured call, so its log entry is recorded and foreign is
    // written before either is read. The -2 in the message is JNI_EDETACHED: the new thread was
    // never attached to the JVM, and asking for its environment does not attach it.
    const auto entries = logged([&] { std::thread([&] { foreign = m_agent->getJniEnv(); }).join(); });
    EXPECT_EQ(nullptr, foreign);
    EXPECT_EQ(std::vector<std::string>{"Unable to get the JNI Env. Return value was: -2"},
              configtest::textsAt(entries, "severe"));
}

}  // namespace

/*
 * Wraps JNI look-ups, typed method calls, static field stores and BitSet copies so that failures
 * surface as C++ exceptions. The usual path is a null test, a check for a pending Java exception,
 * the JNI call, and a second check that turns what the call raised into a JniException. Calls by
 * name resolve the class and member first and then pass through callStaticMethodV or callMethodV,
 * where a type letter picks the JNI function. The bootstrap field setters differ: they clear the
 * Java exception, log, and answer false. The BitSet methods share method ids in the JniCache,
 * which initBitSetCache must fill before they are used.
 */
#include "technology/java/JniUtil.h"

#include <new>

#include "technology/java/AutoJniLocalRef.h"
#include "technology/java/AutoJniString.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/JniError.h"
#include "technology/java/JniExceptionHelper.h"
#include "util/Bitset.h"
#include "util/Exceptions.h"
#include "util/Log.h"
#include "util/Platform.h"

namespace technology {
namespace java {

namespace {

// Throws for a pending Java exception, with its toString text but without the stack. Run before a
// JNI call it keeps that call legal, since JNI forbids many functions while an exception is
// pending; run after, it reports what the call raised.
void check(JavaAgent* agent, JNIEnv* env) {
    JniExceptionHelper::throwIfPending(agent, env, false);
}

void requireNotNull(const void* pointer, const char* text) {
    if (pointer == nullptr) {
        throw util::NullPointerException(text);
    }
}

// EnsureLocalCapacity(1); a refusal (its OutOfMemoryError cleared) throws JniError.
void ensureOneLocal(JNIEnv* env) {
    if (env->EnsureLocalCapacity(1) != 0) {
        env->ExceptionClear();
        throw JniError("Could not ensure local capacity of 1!");
    }
}

// A method or field id by name and signature: the null tests, the check, the look-up, the check; no id
// throws JniError with missingText.
template <typename Id>
Id lookUpMember(JavaAgent* agent, JNIEnv* env, jclass type, const char* name, const char* signature,
                Id (JNIEnv::*lookUp)(jclass, const char*, const char*), const char* envNullText,
                const char* classNullText, const char* missingText) {
    // The null tests come before the first check so that the text of the exception names the
    // public method that was called.
    requireNotNull(env, envNullText);
    requireNotNull(type, classNullText);
    check(agent, env);
    // lookUp points to a member function of JNIEnv, and Id is deduced from it: jmethodID for the
    // two method look-ups, jfieldID for the field look-up.
    Id id = (env->*lookUp)(type, name, signature);
    check(agent, env);
    // A missing member normally raises NoSuchMethodError or NoSuchFieldError and has already left
    // through the check. This covers a null id that came without an exception.
    if (id == nullptr) {
        throw JniError(missingText);
    }
    return id;
}

// The JNI call functions of one kind of call (static or on an instance), one per type letter.
template <typename Target>
struct CallTable {
    // The tables in callStaticMethodV and callMethodV are filled by position, so the order of
    // these members and of those lists must stay the same. Target is jclass for static calls and
    // jobject for instance calls.
    jbyte (JNIEnv::*byteCall)(Target, jmethodID, va_list);
    jchar (JNIEnv::*charCall)(Target, jmethodID, va_list);
    jdouble (JNIEnv::*doubleCall)(Target, jmethodID, va_list);
    jfloat (JNIEnv::*floatCall)(Target, jmethodID, va_list);
    jint (JNIEnv::*intCall)(Target, jmethodID, va_list);
    jlong (JNIEnv::*longCall)(Target, jmethodID, va_list);
    jobject (JNIEnv::*objectCall)(Target, jmethodID, va_list);
    jshort (JNIEnv::*shortCall)(Target, jmethodID, va_list);
    jboolean (JNIEnv::*booleanCall)(Target, jmethodID, va_list);
    void (JNIEnv::*voidCall)(Target, jmethodID, va_list);
};

// The check; the call of the letter's type into a zeroed holder; the check. A letter outside the table throws
// JniError with invalidText and calls nothing.
template <typename Target>
jvalue callTyped(JavaAgent* agent, JNIEnv* env, const CallTable<Target>& calls, Target target,
                 jmethodID method, int letter, va_list args, const char* invalidText) {
    check(agent, env);
    jvalue result;
    // The long member covers the whole union. A narrow result such as a jbyte writes one byte and
    // leaves the rest zero, and a void call returns all zero.
    result.j = 0;
    switch (letter) {
        case 'b':
            result.b = (env->*calls.byteCall)(target, method, args);
            break;
        case 'c':
            result.c = (env->*calls.charCall)(target, method, args);
            break;
        case 'd':
            result.d = (env->*calls.doubleCall)(target, method, args);
            break;
        case 'f':
            result.f = (env->*calls.floatCall)(target, method, args);
            break;
        case 'i':
            result.i = (env->*calls.intCall)(target, method, args);
            break;
        case 'j':
            result.j = (env->*calls.longCall)(target, method, args);
            break;
        case 'l':
            result.l = (env->*calls.objectCall)(target, method, args);
            break;
        case 's':
            result.s = (env->*calls.shortCall)(target, method, args);
            break;
        case 'z':
            result.z = (env->*calls.booleanCall)(target, method, args);
            break;
        case 'v':
            (env->*calls.voidCall)(target, method, args);
            break;
        default:
            throw JniError(invalidText);
    }
    if (env->ExceptionCheck()) {
        // The throw from check would lose the result, so a returned reference is deleted first.
        // DeleteLocalRef is one of the calls JNI allows while an exception is pending.
        if (letter == 'l' && result.l != nullptr) {
            env->DeleteLocalRef(result.l);
        }
        check(agent, env);
    }
    return result;
}

// The bootstrap setters' common steps: the field id (or false after the severe line), then set, then the
// check of the set.
template <typename Set>
bool setBootstrapField(JavaAgent* agent, JNIEnv* env, jclass type, const char* name, const char* signature,
                       Set set) {
    // A null class or name skips the JNI call and takes the same failure path as a field that does
    // not exist.
    jfieldID field =
        type != nullptr && name != nullptr ? env->GetStaticFieldID(type, name, signature) : nullptr;
    // The look-up can raise NoSuchFieldError, or ExceptionInInitializerError because it may
    // initialise the class. It is cleared here rather than passed to check, since these setters
    // report failure by their return value.
    if (env->ExceptionCheck() || field == nullptr) {
        env->ExceptionClear();
        if (agent != nullptr) {
            agent->getLog()->logFormatted(util::Log::kSevere,
                                          "Unable to get the field '%s' of the bootstrap agent class",
                                          name != nullptr ? name : "(null)");
        }
        return false;
    }
    set(field);
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        if (agent != nullptr) {
            // The name needs no null test here, because a null name has already returned false
            // above.
            agent->getLog()->logFormatted(
                util::Log::kSevere, "Exception when setting field %s in the bootstrap agent class", name);
        }
        return false;
    }
    return true;
}

}  // namespace

// ---- look-ups

jclass JniUtil::findClass(JavaAgent* agent, JNIEnv* env, const char* name) {
    requireNotNull(env, "JniUtil::findClass: env is NULL!");
    requireNotNull(name, "JniUtil::findClass: name is NULL!");
    check(agent, env);
    ensureOneLocal(env);
    // The name uses slashes, as in java/util/BitSet. An unknown class raises NoClassDefFoundError
    // and leaves through the next check as a JniException; the JniError below covers a null
    // without an exception. The returned local reference is the caller's to delete.
    jclass found = env->FindClass(name);
    check(agent, env);
    if (found == nullptr) {
        throw JniError("Could not find Class.");
    }
    return found;
}

jmethodID JniUtil::getMethodID(JavaAgent* agent, JNIEnv* env, jclass type, const char* name,
                               const char* signature) {
    return lookUpMember(agent, env, type, name, signature, &JNIEnv::GetMethodID,
                        "JniUtil::getMethodID: env is NULL!", "JniUtil::getMethodID: clazz is NULL!",
                        "Could not find Method.");
}

jmethodID JniUtil::getStaticMethodID(JavaAgent* agent, JNIEnv* env, jclass type, const char* name,
                                     const char* signature) {
    return lookUpMember(agent, env, type, name, signature, &JNIEnv::GetStaticMethodID,
                        "JniUtil::getStaticMethodID: env is NULL!",
                        "JniUtil::getStaticMethodID: clazz is NULL!", "Could not find Method.");
}

jfieldID JniUtil::getStaticFieldID(JavaAgent* agent, JNIEnv* env, jclass type, const char* name,
                                   const char* signature) {
    return lookUpMember(agent, env, type, name, signature, &JNIEnv::GetStaticFieldID,
                        "JniUtil::getStaticFieldID: env is NULL!",
                        "JniUtil::getStaticFieldID: clazz is NULL!", "Could not find Field.");
}

// ---- typed calls

jvalue JniUtil::callStaticMethodV(JavaAgent* agent, JNIEnv* env, jclass type, jmethodID method, int letter,
                                  va_list args) {
    requireNotNull(env, "callStaticMethodV: env is NULL!");
    requireNotNull(type, "callStaticMethodV: clazz is NULL!");
    requireNotNull(method, "callStaticMethodV: method is NULL!");
    // Order as in CallTable: byte, char, double, float, int, long, object, short, boolean, void.
    // The return types all differ, so an entry in the wrong place does not compile.
    static const CallTable<jclass> kStaticCalls = {
        &JNIEnv::CallStaticByteMethodV,   &JNIEnv::CallStaticCharMethodV,  &JNIEnv::CallStaticDoubleMethodV,
        &JNIEnv::CallStaticFloatMethodV,  &JNIEnv::CallStaticIntMethodV,   &JNIEnv::CallStaticLongMethodV,
        &JNIEnv::CallStaticObjectMethodV, &JNIEnv::CallStaticShortMethodV, &JNIEnv::CallStaticBooleanMethodV,
        &JNIEnv::CallStaticVoidMethodV,
    };
    return callTyped(agent, env, kStaticCalls, type, method, letter, args,
                     "callStaticMethodV: invalid method type");
}

jvalue JniUtil::callMethodV(JavaAgent* agent, JNIEnv* env, jobject object, jmethodID method, int letter,
                            va_list args) {
    requireNotNull(env, "callMethodV: env is NULL!");
    requireNotNull(object, "callMethodV: obj is NULL!");
    requireNotNull(method, "callMethodV: method is NULL!");
    static const CallTable<jobject> kInstanceCalls = {
        &JNIEnv::CallByteMethodV,   &JNIEnv::CallCharMethodV,  &JNIEnv::CallDoubleMethodV,
        &JNIEnv::CallFloatMethodV,  &JNIEnv::CallIntMethodV,   &JNIEnv::CallLongMethodV,
        &JNIEnv::CallObjectMethodV, &JNIEnv::CallShortMethodV, &JNIEnv::CallBooleanMethodV,
        &JNIEnv::CallVoidMethodV,
    };
    return callTyped(agent, env, kInstanceCalls, object, method, letter, args,
                     "callMethodV: invalid method type");
}

// Finds the class, then the static method, then makes the call. The caller must match the
// arguments to the signature and the letter to its return type: "(I)J" takes one jint and the
// letter 'j', and the result is in the j member. With 'l' the result is a local reference that the
// caller has to delete.
jvalue JniUtil::callStaticMethod(JavaAgent* agent, JNIEnv* env, const char* className, const char* methodName,
                                 const char* signature, int letter, ...) {
    requireNotNull(env, "JniUtil::callStaticMethod: env is NULL!");
    check(agent, env);
    ensureOneLocal(env);
    AutoJniLocalRef<jclass> type(env, findClass(agent, env, className));
    jmethodID method = getStaticMethodID(agent, env, type.get(), methodName, signature);
    va_list args;
    // The letter is an int rather than a char because va_start needs a last named parameter whose
    // type the default argument promotions leave unchanged.
    va_start(args, letter);
    jvalue result;
    try {
        result = callStaticMethodV(agent, env, type.get(), method, letter, args);
    } catch (...) {
        // va_end has to run in the function that ran va_start, so the exception is caught, the
        // list closed and the same exception passed on.
        va_end(args);
        throw;
    }
    va_end(args);
    return result;
}

jvalue JniUtil::callMethod(JavaAgent* agent, JNIEnv* env, jobject object, const char* methodName,
                           const char* signature, int letter, ...) {
    requireNotNull(env, "JniUtil::callMethod: env is NULL!");
    requireNotNull(object, "JniUtil::callMethod: obj is NULL!");
    check(agent, env);
    ensureOneLocal(env);
    // This is the runtime class of the object, so the look-up also finds methods that the object's
    // class inherits or adds beyond a declared base type.
    AutoJniLocalRef<jclass> type(env, env->GetObjectClass(object));
    check(agent, env);
    jmethodID method = getMethodID(agent, env, type.get(), methodName, signature);
    va_list args;
    va_start(args, letter);
    jvalue result;
    try {
        result = callMethodV(agent, env, object, method, letter, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    return result;
}

// For callers that already hold the class and the id: it looks nothing up and takes no reference.
// The null tests and the checks happen in callStaticMethodV.
jvalue JniUtil::callStaticMethodById(JavaAgent* agent, JNIEnv* env, jclass type, jmethodID method, int letter,
                                     ...) {
    va_list args;
    va_start(args, letter);
    jvalue result;
    try {
        result = callStaticMethodV(agent, env, type, method, letter, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    return result;
}

jvalue JniUtil::callMethodById(JavaAgent* agent, JNIEnv* env, jobject object, jmethodID method, int letter,
                               ...) {
    // Tested here because check uses env before callMethodV reaches its own tests. A null object
    // or method is found there, after any pending exception has been reported.
    requireNotNull(env, "callMethodV: env is NULL!");
    check(agent, env);
    va_list args;
    va_start(args, letter);
    jvalue result;
    try {
        result = callMethodV(agent, env, object, method, letter, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    return result;
}

// ---- static fields

void JniUtil::callStaticField(JavaAgent* agent, JNIEnv* env, jclass type, jfieldID field, int letter,
                              jvalue value) {
    requireNotNull(env, "callStaticField: env is NULL!");
    requireNotNull(type, "callStaticField: clazz is NULL!");
    requireNotNull(field, "callStaticField: field is NULL!");
    check(agent, env);
    switch (letter) {
        case 'b':
            env->SetStaticByteField(type, field, value.b);
            break;
        case 'c':
            env->SetStaticCharField(type, field, value.c);
            break;
        case 'd':
            env->SetStaticDoubleField(type, field, value.d);
            break;
        case 'f':
            env->SetStaticFloatField(type, field, value.f);
            break;
        case 'i':
            env->SetStaticIntField(type, field, value.i);
            break;
        case 'j':
            env->SetStaticLongField(type, field, value.j);
            break;
        case 'l':
            env->SetStaticObjectField(type, field, value.l);
            break;
        case 's':
            env->SetStaticShortField(type, field, value.s);
            break;
        case 'z':
            env->SetStaticBooleanField(type, field, value.z);
            break;
        default:
            throw JniError("callStaticField: invalid field type");
    }
    // The JNI setters return nothing, so a failure can show only as a pending exception.
    check(agent, env);
}

void JniUtil::setStaticField(JavaAgent* agent, JNIEnv* env, const char* className, const char* fieldName,
                             const char* signature, int letter, jvalue value) {
    requireNotNull(env, "JniUtil::setStaticField: env is NULL!");
    check(agent, env);
    ensureOneLocal(env);
    // The class reference is held until after the store, because the field id is valid only while
    // its class stays loaded.
    AutoJniLocalRef<jclass> type(env, findClass(agent, env, className));
    jfieldID field = getStaticFieldID(agent, env, type.get(), fieldName, signature);
    callStaticField(agent, env, type.get(), field, letter, value);
}

bool JniUtil::setBootstrapLongField(JavaAgent* agent, JNIEnv* env, jclass type, const char* name,
                                    jlong value) {
    // The signature and the setter in the lambda must agree: "J" is a Java long. setBootstrapField
    // runs the lambda before it returns, so the parameters captured by reference are still alive.
    return setBootstrapField(agent, env, type, name, "J",
                             [&](jfieldID field) { env->SetStaticLongField(type, field, value); });
}

bool JniUtil::setBootstrapIntField(JavaAgent* agent, JNIEnv* env, jclass type, const char* name, jint value) {
    return setBootstrapField(agent, env, type, name, "I",
                             [&](jfieldID field) { env->SetStaticIntField(type, field, value); });
}

bool JniUtil::setBootstrapBooleanField(JavaAgent* agent, JNIEnv* env, jclass type, const char* name,
                                       bool value) {
    return setBootstrapField(agent, env, type, name, "Z", [&](jfieldID field) {
        env->SetStaticBooleanField(type, field, value ? JNI_TRUE : JNI_FALSE);
    });
}

bool JniUtil::setBootstrapStringField(JavaAgent* agent, JNIEnv* env, jclass type, const char* name,
                                      const char* text) {
    // Made before the field look-up and held until the method ends, so the reference is valid when
    // the lambda stores it.
    AutoJniLocalRef<jstring> value(env, text != nullptr ? env->NewStringUTF(text) : nullptr);
    // A null string is a failure only when a text was given. For a null text the value is null by
    // intention, and the field is set to Java null.
    if (env->ExceptionCheck() || (text != nullptr && value.get() == nullptr)) {
        env->ExceptionClear();
        if (agent != nullptr) {
            agent->getLog()->logFormatted(util::Log::kSevere,
                                          "Exception when setting field %s in the bootstrap agent class",
                                          name != nullptr ? name : "(null)");
        }
        return false;
    }
    return setBootstrapField(agent, env, type, name, "Ljava/lang/String;",
                             [&](jfieldID field) { env->SetStaticObjectField(type, field, value.get()); });
}

// ---- other helpers

char* JniUtil::getSystemProperty(JavaAgent* agent, JNIEnv* env, const char* name) {
    requireNotNull(env, "JniUtil::getSystemProperty: env is NULL!");
    if (name == nullptr) {
        return nullptr;
    }
    check(agent, env);
    AutoJniLocalRef<jclass> system(env, env->FindClass("java/lang/System"));
    check(agent, env);
    requireNotNull(system.get(), "JniUtil::getSystemProperty: no class java.lang.System");
    jmethodID getProperty =
        env->GetStaticMethodID(system.get(), "getProperty", "(Ljava/lang/String;)Ljava/lang/String;");
    check(agent, env);
    requireNotNull(getProperty, "JniUtil::getSystemProperty: no method getProperty");
    AutoJniLocalRef<jstring> key(env, env->NewStringUTF(name));
    check(agent, env);
    // NewStringUTF gives null when the string cannot be built. This handles a null that came
    // without a pending exception.
    if (key.get() == nullptr) {
        throw std::bad_alloc();
    }
    // The A form of the call reads an array with one jvalue per parameter. getProperty takes a
    // single parameter, so the address of one jvalue is enough.
    jvalue argument;
    argument.l = key.get();
    AutoJniLocalRef<jstring> value(
        env, static_cast<jstring>(env->CallStaticObjectMethodA(system.get(), getProperty, &argument)));
    check(agent, env);
    if (value.get() == nullptr) {
        return nullptr;
    }
    AutoJniString chars(agent, env, value.get());
    // The AutoJniString ends with this method, so the caller is given a duplicate of its own.
    return util::checkedStrdup(chars.getStandardText());
}

util::String JniUtil::getClassName(JavaAgent* agent, JNIEnv* env, jobject object) {
    requireNotNull(env, "JniUtil::getClassName: env is NULL!");
    requireNotNull(object, "JniUtil::getClassName: obj is NULL!");
    check(agent, env);
    AutoJniLocalRef<jclass> type(env, env->GetObjectClass(object));
    check(agent, env);
    AutoJniLocalRef<jstring> name(
        env,
        static_cast<jstring>(callMethod(agent, env, type.get(), "getName", "()Ljava/lang/String;", 'l').l));
    requireNotNull(name.get(), "JniUtil::getClassName: the class has no name");
    AutoJniString chars(agent, env, name.get());
    return util::String(chars.getText());
}

// Drops the exception without rendering it. An OutOfMemoryError cleared here is not counted in the
// agent, unlike one that passes through throwIfPending. The result tells the caller whether there
// was one.
bool JniUtil::clearPendingException(JNIEnv* env) {
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        return true;
    }
    return false;
}

void JniUtil::throwThrowable(JNIEnv* env, jthrowable throwable) {
    // On success the throwable is left pending, and the caller should return to Java or clear it
    // before making further JNI calls. A refusal gives a negative code, which the JniError
    // carries.
    const jint result = env->Throw(throwable);
    if (result != 0) {
        throw JniError(result);
    }
}

void JniUtil::throwNew(JNIEnv* env, const char* className, const char* message) {
    AutoJniLocalRef<jclass> type(env, env->FindClass(className));
    if (type.get() == nullptr) {
        // The look-up's own exception is dropped, so that the caller gets the JniError alone and
        // not a pending Java exception as well.
        env->ExceptionClear();
        throw JniError("Could not find Class.");
    }
    const jint result = env->ThrowNew(type.get(), message);
    if (result != 0) {
        throw JniError(result);
    }
}

// The result says whether the code is an error, not whether something was logged: with a null log
// or a disabled level an error still returns true, so callers can branch on it.
bool JniUtil::logJniError(util::Log* log, int32_t level, int32_t code, const char* text, bool withName) {
    if (code == 0) {
        return false;
    }
    if (log == nullptr || !log->isLoggable(level)) {
        return true;
    }
    // With the name wanted, codes -6 to -1 are written as words and others as numbers: the text
    // "Attach" gives "Attach JNI version error" for -3 and "Attach -7" for -7.
    if (!withName) {
        log->log(level, text);
    } else if (code >= -6 && code <= -1) {
        log->logFormatted(level, "%s %s", text, JniError::codeText(code));
    } else {
        log->logFormatted(level, "%s %d", text, static_cast<int>(code));
    }
    return true;
}

// ---- java.util.BitSet

void JniUtil::initBitSetCache(JavaAgent* agent, JNIEnv* env) {
    requireNotNull(env, "JniUtil::initBitSetCache: env is NULL!");
    JniCache& cache = JniCache::of(agent);
    if (cache.isBitSetReady()) {
        return;
    }
    // A local reference is enough although the ids are kept: java.util.BitSet comes from the
    // bootstrap loader and is never unloaded, so its method ids stay valid.
    AutoJniLocalRef<jclass> bitSet(env, findClass(agent, env, "java/util/BitSet"));
    // Each id is tested by itself. When a look-up throws, the ids found before it stay, and the
    // next call fetches only what is still missing.
    if (cache.bitSetNextSetBit().get() == nullptr) {
        cache.bitSetNextSetBit().set(getMethodID(agent, env, bitSet.get(), "nextSetBit", "(I)I"));
    }
    if (cache.bitSetSet().get() == nullptr) {
        cache.bitSetSet().set(getMethodID(agent, env, bitSet.get(), "set", "(I)V"));
    }
    if (cache.bitSetLength().get() == nullptr) {
        cache.bitSetLength().set(getMethodID(agent, env, bitSet.get(), "length", "()I"));
    }
    // Set last: the release store here pairs with the acquire load in isBitSetReady, so a thread
    // that sees the flag also sees the three ids.
    cache.setBitSetReady();
}

// Copies a Java BitSet by asking for its length and then stepping from one set bit to the next,
// which costs one JNI call per set bit rather than one per position.
std::unique_ptr<util::Bitset> JniUtil::readBitSet(JavaAgent* agent, JNIEnv* env, jobject bitSet) {
    requireNotNull(env, "JniUtil::readBitSet: env is NULL!");
    requireNotNull(bitSet, "JniUtil::readBitSet: bitset is NULL!");
    initBitSetCache(agent, env);
    JniCache& cache = JniCache::of(agent);
    const jint length = env->CallIntMethod(bitSet, cache.bitSetLength().get());
    check(agent, env);
    // Sized in 64 bits: a length near INT_MAX would overflow the rounding in int.
    const int64_t size = (static_cast<int64_t>(length) + 7) / 8 * 8;
    // A negative length needs its own test, because the rounding hides it: -1 becomes 6 / 8 * 8 =
    // 0. For valid lengths it rounds up to whole bytes: 13 gives 20 / 8 * 8 = 16, and 0 stays 0.
    if (length < 0 || size > kMaxBitSetBits) {
        throw JniError("JniUtil::readBitSet: BitSet too large");
    }
    std::unique_ptr<util::Bitset> bits(new util::Bitset(static_cast<int>(size)));
    // nextSetBit returns the first set bit at or after the index, or -1 when there is none, so an
    // empty set skips the loop.
    jint bit = env->CallIntMethod(bitSet, cache.bitSetNextSetBit().get(), 0);
    check(agent, env);
    // A bit beyond the length (the Java set changed meanwhile) ends the walk.
    while (bit >= 0 && bit < size) {
        bits->set(bit);
        // Starting one past the bit just found keeps the walk moving forward. The bit is below
        // size, so adding one cannot overflow.
        bit = env->CallIntMethod(bitSet, cache.bitSetNextSetBit().get(), bit + 1);
        check(agent, env);
    }
    return bits;
}

// Adds the set bits of bits to the Java set. Nothing is cleared, so bits already set in the Java
// object stay set, and when a call throws midway the bits written before it remain.
int32_t JniUtil::writeBitSet(JavaAgent* agent, JNIEnv* env, jobject bitSet, const util::Bitset& bits) {
    requireNotNull(env, "JniUtil::writeBitSet: env is NULL!");
    requireNotNull(bitSet, "JniUtil::writeBitSet: bitset is NULL!");
    initBitSetCache(agent, env);
    jmethodID set = JniCache::of(agent).bitSetSet().get();
    for (int bit = 0; bit < bits.size(); ++bit) {
        if (bits.isSet(bit)) {
            env->CallVoidMethod(bitSet, set, static_cast<jint>(bit));
            // Checked after each call, because the next CallVoidMethod must not run with an
            // exception pending.
            check(agent, env);
        }
    }
    // This is the size in bits, not the number of bits written: a 16-bit set with bits 2 and 9
    // makes two calls and returns 16.
    return bits.size();
}

}  // namespace java
}  // namespace technology

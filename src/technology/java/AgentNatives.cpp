/*
 * Implements the native methods behind two Java classes and hands them out as tables of name,
 * signature and function. Each native runs its body through guarded or guardedVoid, which look up
 * the one JavaAgent and turn a missing agent or a C++ exception into a fallback value, so that
 * nothing is thrown across the JNI boundary. The bodies mostly check and clamp what Java passed,
 * then forward to the agent, its log or its Collector client. The state lives in the agent, not
 * here. getAgentNativeMethods picks the table for a class.
 */
#include "technology/java/AgentNatives.h"

#include <jni.h>
#include <jvmti.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "agent/Configuration.h"
#include "agent/DebugFlags.h"
#include "agent/InstrumentorClient.h"
#include "agent/thread/Thread.h"
#include "metrics/OSPerformanceMetrics.h"
#include "technology/java/AutoJniLocalRef.h"
#include "technology/java/AutoJniString.h"
#include "technology/java/JavaAgent.h"
#include "technology/java/JniAgent.h"
#include "technology/java/JniError.h"
#include "technology/java/JniExceptionHelper.h"
#include "technology/java/JniUtil.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "technology/java/jvmti/heap/JvmtiExtendedHeap.h"
#include "technology/shared/thread/Sampling.h"
#include "util/ArrayList.h"
#include "util/Bin.h"
#include "util/Bitset.h"
#include "util/ConnectionError.h"
#include "util/Log.h"
#include "util/PlatformInfo.h"
#include "util/Properties.h"
#include "util/TimeProvider.h"
#include "util/Version.h"

namespace technology {
namespace java {

namespace {

constexpr const char* kSourcePath = "src/technology/java/AgentNatives";
constexpr const char* kSunVendor = "Sun Microsystems Inc.";
constexpr const char* kGarbageCollectorsProperty = "runtime.garbagecollectors";
// Deepest frame a stack trace element may ask for.
constexpr jint kMaxStackDepth = 4096;

// Runs inside the catch handlers of guarded, where a further exception would have no handler left.
// The constant path and the line together tell which native failed.
void logCaught(int line, const char* what) noexcept {
    logCaughtInNative(kSourcePath, line, what);
}

// The boundary of a native: body with the Java agent; fallback without one and after any failure (logged).
template <typename R, typename Body>
R guarded(int line, R fallback, Body body) noexcept {
    // The agent is looked up inside the try as well, so a failure of getInstance also ends in the
    // fallback.
    try {
        JavaAgent* agent = JavaAgent::getInstance();
        if (agent == nullptr) {
            return fallback;
        }
        // R comes from the fallback alone and the body's result is converted to it here: with a
        // fallback of jlong{0}, a body that returns the agent's own integer type still gives Java
        // a jlong.
        return body(*agent);
    } catch (const std::bad_alloc&) {
        // bad_alloc is itself a std::exception, so its handler has to stand before the general one
        // to be reached.
        logCaught(line, "Out of memory.");
    } catch (const std::exception& e) {
        logCaught(line, e.what());
    } catch (...) {
        logCaught(line, "unknown exception");
    }
    return fallback;
}

// The same for natives without a result.
template <typename Body>
void guardedVoid(int line, Body body) noexcept {
    // Both zeros are dummies: guarded needs a type to return, and a native without a result shows
    // Java no difference between success and failure.
    guarded(line, 0, [&](JavaAgent& agent) {
        body(agent);
        return 0;
    });
}

// Both bounds are inclusive, and low must not exceed high. Held to 0..3, a value of 5 gives 3, -2
// gives 0 and 2 stays 2.
template <typename T>
T clampTo(T value, T low, T high) {
    return value < low ? low : (value > high ? high : value);
}

// A new Java string of a text (made valid modified UTF-8 first); a failure of the VM throws.
jstring newJavaString(JavaAgent& agent, JNIEnv* env, const char* text) {
    // A null text becomes the empty string. NewStringUTF reads modified UTF-8, in which a
    // character beyond the basic plane is two three-byte surrogates and not one four-byte
    // sequence.
    const std::string converted = toModifiedUtf8(text != nullptr ? text : "");
    jstring string = env->NewStringUTF(converted.c_str());
    if (string == nullptr || env->ExceptionCheck()) {
        if (string != nullptr) {
            // DeleteLocalRef is among the few JNI calls allowed while an exception is pending, so
            // the reference can go before the exception is dealt with.
            env->DeleteLocalRef(string);
        }
        // Turns a pending Java exception into a C++ one. The JniError below covers a null string
        // with nothing pending, so a caller never receives null.
        JniExceptionHelper::throwIfPending(&agent, env, false);
        throw JniError("NewStringUTF gave no string");
    }
    return string;
}

// The flag alone is not enough: the log must also take debug lines. A missing configuration or
// missing flags count as switched off.
bool isCicsDebug(JavaAgent& agent) {
    const agent::Configuration* configuration = agent.getConfiguration();
    const agent::DebugFlags* flags = configuration != nullptr ? configuration->getDebugFlags() : nullptr;
    return flags != nullptr && flags->debugJCICSNative.get() && agent.getLog()->isLoggable(util::Log::kDebug);
}

// ---- clocks and counters

jint JNICALL getLoadedClassesJVMPI(JNIEnv*, jclass) {
    // The fallback of 0 reads like a true count of zero. Natives that keep the two apart, such as
    // getCurrentThreadCount, fall back to -1.
    return guarded(__LINE__, jint{0}, [](JavaAgent& agent) { return agent.getLoadedClassCount(); });
}

jlong JNICALL getUnloadedClassesJVMPI(JNIEnv*, jclass) {
    return guarded(__LINE__, jlong{0}, [](JavaAgent& agent) { return agent.getUnloadedClassCount(); });
}

jlong JNICALL getTotalLoadedClassesJVMPI(JNIEnv*, jclass) {
    return guarded(__LINE__, jlong{0}, [](JavaAgent& agent) { return agent.getTotalLoadedClassCount(); });
}

jlong JNICALL getGCActivationsJVMPI(JNIEnv*, jclass) {
    return guarded(__LINE__, jlong{0}, [](JavaAgent& agent) { return agent.getGCActivations(); });
}

jlong JNICALL getGCCollectionTimeJVMPI(JNIEnv*, jclass) {
    return guarded(__LINE__, jlong{0}, [](JavaAgent& agent) { return agent.getGCCollectionTime(); });
}

jlong JNICALL tickCount(JNIEnv*, jclass) {
    // The ticks come from the same TimeProvider as getTickFrequency, so only the two together give
    // a duration.
    return guarded(__LINE__, jlong{0}, [](JavaAgent& agent) { return agent.getTimeProvider()->getTicks(); });
}

jlong JNICALL getConnectTickCount(JNIEnv*, jclass) {
    return guarded(__LINE__, jlong{0}, [](JavaAgent& agent) { return agent.getConnectTickCount(); });
}

jlong JNICALL getConnectTimeStamp(JNIEnv*, jclass) {
    return guarded(__LINE__, jlong{0}, [](JavaAgent& agent) { return agent.getConnectTimeStamp(); });
}

// Also 0 without an agent or after a failure, so a caller that divides by the frequency has to
// check it first.
jlong JNICALL getTickFrequency(JNIEnv*, jclass) {
    return guarded(__LINE__, jlong{0},
                   [](JavaAgent& agent) { return agent.getTimeProvider()->getFrequency(); });
}

// Gives the value that other natives here compare with kInterfaceJvmti and kInterfaceJvmpi, so
// Java can tell which VM interface the agent works through.
jint JNICALL getLibraryStatus(JNIEnv*, jclass) {
    return guarded(__LINE__, jint{0}, [](JavaAgent& agent) { return agent.getInterfaceKind(); });
}

// A failure is -1 here and not 0, because 0 could be taken for a real reading.
jlong JNICALL getCurrentThreadCpuTime(JNIEnv*, jclass) {
    return guarded(__LINE__, jlong{-1},
                   [](JavaAgent& agent) { return agent.getTimeProvider()->getCurrentThreadCpuTime(); });
}

jboolean JNICALL isGettingThreadCpuTimeExpensive(JNIEnv*, jclass) {
    return guarded(__LINE__, jboolean{JNI_FALSE}, [](JavaAgent& agent) -> jboolean {
        util::TimeProvider* time = agent.getTimeProvider();
        const int32_t source = time->getThreadCpuTimeSource();
        // Only Linux is examined further: on every other system the answer is false, whatever the
        // source is.
        if (util::PlatformInfo::getOsType() != util::PlatformInfo::kOsLinux) {
            return JNI_FALSE;
        }
        // Without a usable POSIX thread clock the answer is true for every vendor, before the
        // vendor is looked at.
        if (!time->isPosixThreadCpuTimeUsable()) {
            return JNI_TRUE;
        }
        // For exactly this vendor text, any source but the POSIX one counts as expensive; for
        // other vendors only the proc source does. A source that is neither of the two therefore
        // gives true here and false below.
        if (std::strcmp(agent.getVmVendor().c_str(), kSunVendor) == 0) {
            return source != util::TimeProvider::kCpuTimePosix ? JNI_TRUE : JNI_FALSE;
        }
        return source == util::TimeProvider::kCpuTimeProc ? JNI_TRUE : JNI_FALSE;
    });
}

jint JNICALL getCurrentThreadCount(JNIEnv*, jclass) {
    return guarded(__LINE__, jint{-1}, [](JavaAgent& agent) -> jint {
        agent::thread::Thread* threads = agent.getThread();
        // -1 stands for a missing thread object just as it does for a missing agent.
        return threads != nullptr ? threads->getThreadCount() : -1;
    });
}

// ---- the native log and properties

void JNICALL logNative(JNIEnv* env, jclass, jint level, jstring message) {
    guardedVoid(__LINE__, [&](JavaAgent& agent) {
        // A null message is logged as the text "null", the way Java's own string conversion writes
        // it. made holds that temporary string and stays empty when a message was given.
        AutoJniLocalRef<jstring> made(env, message == nullptr ? env->NewStringUTF("null") : nullptr);
        const jstring text = message != nullptr ? message : made.get();
        if (text == nullptr || env->ExceptionCheck()) {
            // Logging must not make the Java caller fail, so the exception is cleared and the line
            // is dropped.
            env->ExceptionClear();
            return;
        }
        const char* chars = env->GetStringUTFChars(text, nullptr);
        if (chars == nullptr || env->ExceptionCheck()) {
            env->ExceptionClear();
            if (chars != nullptr) {
                env->ReleaseStringUTFChars(text, chars);
            }
            return;
        }
        // A level outside the log's range is taken as the nearest level a line can have; the log file takes
        // standard UTF-8.
        agent.getLog()->log(clampTo<jint>(level, util::Log::kFinest, util::Log::kDebug),
                            StandardUtf8Text(chars).get(), util::Log::kSourceJava);
        env->ReleaseStringUTFChars(text, chars);
    });
}

void JNICALL setNativeLoglevels(JNIEnv*, jclass, jint consoleLevel, jint fileLevel) {
    guardedVoid(__LINE__, [&](JavaAgent& agent) {
        util::Log* log = agent.getLog();
        // The two thresholds are clamped independently. Their upper bound is kNone and not the
        // kDebug of logNative, because a threshold may be kNone while a line may not.
        log->setConsoleLevel(clampTo<jint>(consoleLevel, util::Log::kFinest, util::Log::kNone));
        log->setFileLevel(clampTo<jint>(fileLevel, util::Log::kFinest, util::Log::kNone));
    });
}

void JNICALL setProcessPerformanceSubscriptions(JNIEnv* env, jclass, jobject subscriptions) {
    guardedVoid(__LINE__, [&](JavaAgent& agent) {
        util::OSPerformanceMetrics* metrics = agent.getOSPerformanceMetrics();
        // The subscriptions of this call are not kept for later: Java has to pass them again once
        // the metrics object exists.
        if (metrics == nullptr) {
            agent.getLog()->log(util::Log::kWarning, "OSPerformanceMetrics not ready!");
            return;
        }
        // Handled here and not left to guarded, so that the log entry names the operation and
        // failures other than lack of memory are logged as a warning.
        try {
            std::unique_ptr<util::Bitset> bits = JniUtil::readBitSet(&agent, env, subscriptions);
            // release gives up the ownership here, so from this call on the metrics object is
            // responsible for the bit set.
            metrics->setSubscriptions(bits.release());
        } catch (const std::bad_alloc&) {
            agent.getLog()->log(util::Log::kSevere, "setProcessPerformanceSubscriptions(): Out of memory.");
        } catch (const std::exception& e) {
            agent.getLog()->logFormatted(
                util::Log::kWarning, "Error setting subscribed process performance measures: %s", e.what());
        }
    });
}

jint JNICALL getAbiBits(JNIEnv*, jclass) {
    // The value does not depend on the agent, yet guarded still asks for one: Java gets 0 while
    // there is none.
    return guarded(__LINE__, jint{0}, [](JavaAgent&) { return util::getBuildBits(); });
}

jstring JNICALL getOperatingSystem(JNIEnv* env, jclass) {
    // A missing agent or a failed string creation is reported as null, not as an empty string.
    return guarded(__LINE__, jstring{nullptr},
                   [&](JavaAgent& agent) { return newJavaString(agent, env, util::getBuildOsName()); });
}

jstring JNICALL getArchitecture(JNIEnv* env, jclass) {
    return guarded(__LINE__, jstring{nullptr},
                   [&](JavaAgent& agent) { return newJavaString(agent, env, util::getBuildArchName()); });
}

jstring JNICALL getNativeProperty(JNIEnv* env, jclass, jstring name) {
    return guarded(__LINE__, jstring{nullptr}, [&](JavaAgent& agent) -> jstring {
        if (name == nullptr) {
            return nullptr;
        }
        // Declared outside the block because it has to outlive the key, whose life ends before the
        // result string is made.
        util::String value;
        {
            AutoJniString key(&agent, env, name);
            value = agent.getAgentProperty(key.getStandardText());
        }
        // A property whose value is empty is reported as null, so Java never receives an empty
        // string from here.
        return value.length() == 0 ? nullptr : newJavaString(agent, env, value.c_str());
    });
}

void JNICALL setNativePropertiesNative(JNIEnv* env, jclass, jobjectArray keys, jobjectArray values) {
    guardedVoid(__LINE__, [&](JavaAgent& agent) {
        try {
            if (keys == nullptr || values == nullptr) {
                return;
            }
            const jsize count = env->GetArrayLength(keys);
            // Keys and values are paired by index, so with unequal lengths the whole update is
            // dropped: three keys with two values send nothing.
            if (count != env->GetArrayLength(values)) {
                return;
            }
            util::Properties properties(false);
            for (jsize i = 0; i < count; ++i) {
                // Both references belong to one round of the loop, so the number of local
                // references held does not grow with the length of the arrays.
                AutoJniLocalRef<jstring> key(env, static_cast<jstring>(env->GetObjectArrayElement(keys, i)));
                // Checked before the next JNI call, since most of them must not be made while an
                // exception is pending.
                JniExceptionHelper::throwIfPending(&agent, env, true);
                AutoJniLocalRef<jstring> value(env,
                                               static_cast<jstring>(env->GetObjectArrayElement(values, i)));
                JniExceptionHelper::throwIfPending(&agent, env, true);
                // A null on either side drops just this pair; the pairs before and after it are
                // still sent.
                if (key.get() == nullptr || value.get() == nullptr) {
                    continue;
                }
                AutoJniString keyText(&agent, env, key.get());
                AutoJniString valueText(&agent, env, value.get());
                properties.put(util::String(keyText.getStandardText()),
                               util::String(valueText.getStandardText()));
            }
            agent::InstrumentorClient* client = agent.getInstrumentorClient();
            // The pairs go out as one update after the loop, so a failure while reading them sends
            // none. Without a client they are dropped with no log line.
            if (client != nullptr) {
                client->updateAgentProperties(properties);
            }
        } catch (const std::exception& e) {
            agent.getLog()->logFormatted(util::Log::kSevere, "setNativePropertiesNative(): %s", e.what());
        }
    });
}

// ---- weak-reference dump

jboolean JNICALL startWeakRefDump(JNIEnv* env, jclass) {
    // Opens the dump that writeWeakRefDump feeds and finishWeakRefDump ends. False can mean that
    // the agent refused, that there is no agent or that the start failed.
    return guarded(__LINE__, jboolean{JNI_FALSE}, [&](JavaAgent& agent) -> jboolean {
        return agent.startWeakRefDump(env) ? JNI_TRUE : JNI_FALSE;
    });
}

void JNICALL writeWeakRefDump(JNIEnv* env, jclass, jbyteArray data, jlong count) {
    guardedVoid(__LINE__, [&](JavaAgent& agent) {
        if (data == nullptr || count <= 0) {
            return;
        }
        // Never more than the array holds.
        const jsize length = env->GetArrayLength(data);
        // With a count of 100 and an array of 64 bytes, 64 are written. The comparison is made in
        // jlong, so a count beyond the int range is not cut before it is limited.
        const jlong bytes = count > length ? static_cast<jlong>(length) : count;
        jbyte* elements = env->GetByteArrayElements(data, nullptr);
        if (elements == nullptr || env->ExceptionCheck()) {
            env->ExceptionClear();
            if (elements != nullptr) {
                env->ReleaseByteArrayElements(data, elements, JNI_ABORT);
            }
            return;
        }
        // Releases the elements on every way out, also when the write throws. JNI_ABORT skips the
        // copy back into the Java array, which is not needed because the bytes were only read.
        struct Release {
            JNIEnv* m_env;
            jbyteArray m_array;
            jbyte* m_elements;
            ~Release() { m_env->ReleaseByteArrayElements(m_array, m_elements, JNI_ABORT); }
        } release{env, data, elements};
        agent.writeWeakRefDump(elements, bytes);
    });
}

void JNICALL finishWeakRefDump(JNIEnv* env, jclass) {
    guardedVoid(__LINE__, [&](JavaAgent& agent) { agent.finishWeakRefDump(env); });
}

jboolean JNICALL isInstrumentorConnected(JNIEnv*, jclass) {
    return guarded(__LINE__, jboolean{JNI_FALSE}, [](JavaAgent& agent) -> jboolean {
        return agent.isInstrumentorConnected() ? JNI_TRUE : JNI_FALSE;
    });
}

// ---- metric browse

void JNICALL sendMetricBrowseData(JNIEnv* env, jclass, jobject buffer, jint count) {
    guardedVoid(__LINE__, [&](JavaAgent& agent) {
        if (buffer == nullptr || count <= 0) {
            return;
        }
        void* address = env->GetDirectBufferAddress(buffer);
        const jlong capacity = env->GetDirectBufferCapacity(buffer);
        // JNI answers with a null address or a capacity of -1 when the buffer is not direct or the
        // VM offers no direct access.
        if (address == nullptr || capacity < 0) {
            agent.getLog()->log(util::Log::kWarning,
                                "JavaAgent::sendMetricBrowseData(): the data is not in a direct buffer");
            return;
        }
        // Never more than the buffer holds.
        agent.sendMetricBrowseData(address, count > capacity ? static_cast<int32_t>(capacity) : count);
    });
}

// Only forwards to the agent: the order of the start, data, end and abort calls is not enforced
// here.
void JNICALL sendStartMetricBrowse(JNIEnv*, jclass, jint value, jint itemCount) {
    guardedVoid(__LINE__, [&](JavaAgent& agent) { agent.sendStartMetricBrowse(value, itemCount); });
}

void JNICALL sendEndMetricBrowse(JNIEnv*, jclass) {
    guardedVoid(__LINE__, [&](JavaAgent& agent) { agent.sendEndMetricBrowse(); });
}

void JNICALL sendAbortMetricBrowse(JNIEnv*, jclass, jbyte reason) {
    // Java's byte is signed and the agent takes an unsigned one: a reason of -1 goes out as 255.
    guardedVoid(__LINE__,
                [&](JavaAgent& agent) { agent.sendAbortMetricBrowse(static_cast<uint8_t>(reason)); });
}

// ---- the agent's life and threads

void JNICALL logOff(JNIEnv*, jclass) {
    guardedVoid(__LINE__, [&](JavaAgent& agent) {
        // Only an agent on JVMPI is shut down from here; with any other interface the call does
        // nothing.
        if (agent.getInterfaceKind() == JavaAgent::kInterfaceJvmpi) {
            agent.shutdown();
        }
    });
}

void JNICALL startThreadSampling(JNIEnv* env, jclass, jint tagId) {
    // The transaction is known by its tagId, so stopThreadSampling has to be given the same value
    // to end it.
    guardedVoid(__LINE__, [&](JavaAgent& agent) { agent.addSamplingTransaction(tagId, env); });
}

void JNICALL stopThreadSampling(JNIEnv* env, jclass, jint tagId) {
    guardedVoid(__LINE__, [&](JavaAgent& agent) { agent.removeSamplingTransaction(tagId, env); });
}

jobjectArray JNICALL getSudStackTraceElement(JNIEnv* env, jclass, jint depth) {
    return guarded(__LINE__, jobjectArray{nullptr}, [&](JavaAgent& agent) -> jobjectArray {
        // Both ends of the range are accepted: depths 0 and 4096 go on, while -1 and 4097 give
        // null. A stack is not read during the shut-down either.
        if (agent.isShuttingDown() || depth < 0 || depth > kMaxStackDepth) {
            return nullptr;
        }
        util::ArrayList<JavaStackFrame> frames;
        agent.createStackTrace(env, 1, true, depth, frames);
        // No frame at the asked depth gives null and not an array of empty texts, so Java can tell
        // the two apart.
        if (frames.size() == 0) {
            return nullptr;
        }
        const JavaStackFrame frame = frames.get(0);
        JavaStackFrameTexts texts;
        const int32_t kind = agent.getInterfaceKind();
        if (kind == JavaAgent::kInterfaceJvmti) {
            jvmtiEnv* jvmti = agent.getJvmtiEnv();
            if (jvmti == nullptr) {
                return nullptr;
            }
            // Starts as dead, so that only a successful GetPhase can lead past the check for the
            // live phase.
            jvmtiPhase phase = JVMTI_PHASE_DEAD;
            const jvmtiError error = jvmti->GetPhase(&phase);
            if (error != JVMTI_ERROR_NONE) {
                jvmti::logJvmtiError(jvmti, agent.getLog(), util::Log::kWarning, error,
                                     "Error during GetPhase", true);
                return nullptr;
            }
            if (phase != JVMTI_PHASE_LIVE) {
                if (agent.getLog()->isLoggable(util::Log::kFine)) {
                    agent.getLog()->log(util::Log::kFine,
                                        "GetStackTrace valid only during live-phase - skipping");
                }
                return nullptr;
            }
            jvmti::heap::JvmtiExtendedHeap::parseFrameJVMTI(agent, jvmti, env, frame, texts);
        } else if (kind == JavaAgent::kInterfaceJvmpi) {
            // With an interface that is neither of the two, texts keeps its initial values and the
            // array is still built from them.
            agent.describeJvmpiFrame(env, frame, texts);
        }
        AutoJniLocalRef<jclass> stringClass(env, JniUtil::findClass(&agent, env, "java/lang/String"));
        AutoJniLocalRef<jstring> empty(env, newJavaString(agent, env, ""));
        // Every slot starts as the empty string, so the array holds no null even before the loop
        // fills it.
        AutoJniLocalRef<jobjectArray> element(env, env->NewObjectArray(4, stringClass.get(), empty.get()));
        JniExceptionHelper::throwIfPending(&agent, env, false);
        if (element.get() == nullptr) {
            throw JniError("NewObjectArray gave no array");
        }
        // Java reads the parts by position: class, method, source file, then line. The line
        // travels as text too, because the array holds only strings.
        const util::String* values[4] = {&texts.m_className, &texts.m_methodName, &texts.m_sourceFile,
                                         &texts.m_line};
        for (jsize i = 0; i < 4; ++i) {
            // The local reference lasts for one round only; once stored, the string is kept alive
            // by the array.
            AutoJniLocalRef<jstring> text(env, newJavaString(agent, env, values[i]->c_str()));
            env->SetObjectArrayElement(element.get(), i, text.get());
            JniExceptionHelper::throwIfPending(&agent, env, false);
        }
        // release passes the reference on to the caller. Returning get() instead would let the
        // destructor delete it before Java receives it.
        return element.release();
    });
}

jobject JNICALL getVantOrellThreadGroup(JNIEnv* env, jclass) {
    return guarded(__LINE__, jobject{nullptr}, [&](JavaAgent& agent) -> jobject {
        jobject group = agent.getThreadGroup();
        // Java gets a new local reference, which the VM drops by itself in time, so the agent's
        // own reference stays untouched and remains usable for later calls.
        return group != nullptr ? env->NewLocalRef(group) : nullptr;
    });
}

void JNICALL setThreadName(JNIEnv* env, jclass, jobject thread, jstring) {
    guardedVoid(__LINE__, [&](JavaAgent& agent) {
        // The new name is not used. The agent is only told that what it holds about the thread is
        // out of date, and only when it works through JVMTI.
        if (thread != nullptr && agent.getInterfaceKind() == JavaAgent::kInterfaceJvmti) {
            agent.invalidateThreadInfo(env, thread);
        }
    });
}

// ---- agent classes

void JNICALL defineAdditionalAgentClass(JNIEnv* env, jclass, jobject loader, jstring name) {
    guardedVoid(__LINE__, [&](JavaAgent& agent) {
        if (name == nullptr) {
            return;
        }
        {
            AutoJniString text(&agent, env, name);
            agent.defineAgentClassByName(env, loader, text.getText());
        }
        // An exception left behind by the definition becomes a C++ one here, which guardedVoid
        // then logs. The block above has already ended the life of the name's text.
        JniExceptionHelper::throwIfPending(&agent, env, true);
    });
}

void JNICALL publishGcNames(JNIEnv* env, jclass, jstring names) {
    guardedVoid(__LINE__, [&](JavaAgent& agent) {
        if (names == nullptr) {
            return;
        }
        AutoJniString text(&agent, env, names);
        agent::InstrumentorClient* client = agent.getInstrumentorClient();
        // An empty list of names is not sent, so it cannot replace a value the Collector already
        // has.
        if (text.getText()[0] == '\0' || client == nullptr) {
            return;
        }
        util::Properties properties(false);
        properties.put(util::String(kGarbageCollectorsProperty), util::String(text.getStandardText()));
        try {
            client->updateAgentProperties(properties);
        } catch (const util::ConnectionError&) {
            // Without the Collector the names are sent with the next registration's properties.
        }
    });
}

void JNICALL fakeLoadClass(JNIEnv* env, jclass, jbyteArray bytes) {
    guardedVoid(__LINE__, [&](JavaAgent& agent) {
        // The agent works on a native copy of the class file, so the Java array need not stay
        // pinned while the class is handled.
        std::unique_ptr<util::Bin> copy = JniAgent::getBinForByteArray(&agent, env, bytes);
        if (copy == nullptr) {
            return;
        }
        // The load runs as part of the condition and so happens at every log level; only the
        // message depends on the level.
        if (!agent.fakeLoadClass(env, copy->getData(), static_cast<int32_t>(copy->getLength())) &&
            agent.getLog()->isLoggable(util::Log::kFine)) {
            agent.getLog()->log(util::Log::kFine, "fakeLoadClass(): the agent has no class-load hook");
        }
    });
}

void JNICALL updateTransactionStacks(JNIEnv*, jclass, jint count, jlong, jlong) {
    guardedVoid(__LINE__, [&](JavaAgent& agent) {
        // The addresses Java passes are not used: the entries are the sampling engine's own capture, which
        // only its sampling thread sees.
        shared::thread::Sampling* sampling = agent.getSampling();
        // Stays null when there is no sampling engine; the capture count is then 0, so the pointer
        // is never passed on.
        const shared::thread::TransactionEntry* entries = nullptr;
        const int32_t capture = sampling != nullptr ? sampling->getCurrentCapture(&entries) : 0;
        // Java's count can only lower the number of entries. With 3 captured, a count of 5 gives 3
        // and a count of 2 gives 2; a negative count gives 0 and nothing is captured.
        const int32_t n = clampTo<int32_t>(count, 0, capture);
        if (n > 0) {
            agent.captureTransactionStacks(n, entries);
        }
    });
}

// ---- CICSIntrospection

jint JNICALL endPath(JNIEnv*, jclass) {
    // The answer is -1 in every case, with or without an agent; the agent is needed only for the
    // debug line.
    return guarded(__LINE__, jint{-1}, [](JavaAgent& agent) {
        if (isCicsDebug(agent)) {
            agent.getLog()->log(util::Log::kDebug, "JCICS endPath called from unsupported platform");
        }
        return jint{-1};
    });
}

// The byte array is ignored: as with endPath, the answer is always -1.
jint JNICALL startLinkedPath(JNIEnv*, jclass, jbyteArray) {
    return guarded(__LINE__, jint{-1}, [](JavaAgent& agent) {
        if (isCicsDebug(agent)) {
            agent.getLog()->log(util::Log::kDebug, "JCICS startLinkedPath called from unsupported platform");
        }
        return jint{-1};
    });
}

// Each entry ties a Java method name and its JNI signature to a function, and the two must agree:
// "(IJJ)V" is an int and two longs with no result, as updateTransactionStacks takes them. A change
// to a native's parameters therefore needs the same change here and in the Java declaration.
const NativeMethod kAgentNatives[] = {
    nativeMethod("getLoadedClassesJVMPI", "()I", &getLoadedClassesJVMPI),
    nativeMethod("getUnloadedClassesJVMPI", "()J", &getUnloadedClassesJVMPI),
    nativeMethod("getTotalLoadedClassesJVMPI", "()J", &getTotalLoadedClassesJVMPI),
    nativeMethod("getGCActivationsJVMPI", "()J", &getGCActivationsJVMPI),
    nativeMethod("getGCCollectionTimeJVMPI", "()J", &getGCCollectionTimeJVMPI),
    nativeMethod("tickCount", "()J", &tickCount),
    nativeMethod("getConnectTickCount", "()J", &getConnectTickCount),
    nativeMethod("getConnectTimeStamp", "()J", &getConnectTimeStamp),
    nativeMethod("getTickFrequency", "()J", &getTickFrequency),
    nativeMethod("getLibraryStatus", "()I", &getLibraryStatus),
    nativeMethod("getCurrentThreadCpuTime", "()J", &getCurrentThreadCpuTime),
    nativeMethod("isGettingThreadCpuTimeExpensive", "()Z", &isGettingThreadCpuTimeExpensive),
    nativeMethod("getCurrentThreadCount", "()I", &getCurrentThreadCount),
    nativeMethod("logNative", "(ILjava/lang/String;)V", &logNative),
    nativeMethod("setNativeLoglevels", "(II)V", &setNativeLoglevels),
    nativeMethod("setProcessPerformanceSubscriptions", "(Ljava/util/BitSet;)V", &setProcessPerformanceSubscriptions),
    nativeMethod("getAbiBits", "()I", &getAbiBits),
    nativeMethod("getOperatingSystem", "()Ljava/lang/String;", &getOperatingSystem),
    nativeMethod("getArchitecture", "()Ljava/lang/String;", &getArchitecture),
    nativeMethod("getNativeProperty", "(Ljava/lang/String;)Ljava/lang/String;", &getNativeProperty),
    nativeMethod("setNativePropertiesNative", "([Ljava/lang/String;[Ljava/lang/String;)V", &setNativePropertiesNative),
    nativeMethod("startWeakRefDump", "()Z", &startWeakRefDump),
    nativeMethod("writeWeakRefDump", "([BJ)V", &writeWeakRefDump),
    nativeMethod("finishWeakRefDump", "()V", &finishWeakRefDump),
    nativeMethod("isInstrumentorConnected", "()Z", &isInstrumentorConnected),
    nativeMethod("sendMetricBrowseData", "(Ljava/nio/ByteBuffer;I)V", &sendMetricBrowseData),
    nativeMethod("sendStartMetricBrowse", "(II)V", &sendStartMetricBrowse),
    nativeMethod("sendEndMetricBrowse", "()V", &sendEndMetricBrowse),
    nativeMethod("sendAbortMetricBrowse", "(B)V", &sendAbortMetricBrowse),
    nativeMethod("logOff", "()V", &logOff),
    nativeMethod("startThreadSampling", "(I)V", &startThreadSampling),
    nativeMethod("stopThreadSampling", "(I)V", &stopThreadSampling),
    nativeMethod("getSudStackTraceElement", "(I)[Ljava/lang/String;", &getSudStackTraceElement),
    nativeMethod("getVantOrellThreadGroup", "()Ljava/lang/ThreadGroup;", &getVantOrellThreadGroup),
    nativeMethod("setThreadName", "(Ljava/lang/Thread;Ljava/lang/String;)V", &setThreadName),
    nativeMethod("defineAdditionalAgentClass", "(Ljava/lang/ClassLoader;Ljava/lang/String;)V", &defineAdditionalAgentClass),
    nativeMethod("publishGcNames", "(Ljava/lang/String;)V", &publishGcNames),
    nativeMethod("fakeLoadClass", "([B)V", &fakeLoadClass),
    nativeMethod("updateTransactionStacks", "(IJJ)V", &updateTransactionStacks),
};

// Kept apart from the table above because natives are registered per Java class, and these two
// belong to another one.
const NativeMethod kCicsNatives[] = {
    nativeMethod("endPath", "()I", &endPath),
    nativeMethod("startLinkedPath", "([B)I", &startLinkedPath),
};

}  // namespace

// Both tables are constants with static lifetime, so they can be asked for at any time and more
// than once.
NativeMethodTable getAgentNativeMethods(NativeClass nativeClass) {
    switch (nativeClass) {
        case NativeClass::kAgentNative:
            return tableOf(kAgentNatives);
        case NativeClass::kCicsIntrospection:
            return tableOf(kCicsNatives);
        default:
            // A class without natives here gets a null pointer with a count of 0, so the caller
            // has to go by the count.
            return NativeMethodTable{nullptr, 0};
    }
}

}  // namespace java
}  // namespace technology

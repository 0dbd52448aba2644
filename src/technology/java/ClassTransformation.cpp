/*
 * Sends a parsed class through the instrumentation client, hands any new bytes to the virtual
 * machine and builds the record by which the class is tracked. transformClass drives the path:
 * early exits, the timed exchange, checkTimes for warnings, then a switch on the status that
 * either returns null or goes on to makeRecord. The exchange object carries results between these
 * steps, and parts of it are moved out on the way. New bytes and record are separate results: the
 * bytes can already be handed over when the record comes back null.
 */
#include "technology/java/ClassTransformation.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "technology/java/ByteCodeParser.h"
#include "technology/java/JavaConfiguration.h"
#include "technology/java/JavaInstrumentorClient.h"
#include "technology/shared/ClassInfo.h"
#include "technology/shared/SharedAgent.h"
#include "util/Bin.h"
#include "util/Log.h"
#include "util/StringCache.h"
#include "util/TimeProvider.h"

namespace technology {
namespace java {

namespace {

// Also bounds the operands: a value above kMaxInt64 / kMicrosPerSecond cannot be multiplied by it
// without overflowing.
constexpr int64_t kMicrosPerSecond = 1000000;
constexpr int64_t kMaxInt64 = INT64_MAX;

// Passing a null pointer for %s is undefined, so names that failed to intern go through here
// before they are logged.
const char* orNull(const char* text) {
    return text != nullptr ? text : "(null)";
}

}  // namespace

ClassTransformation::ClassTransformation(shared::SharedAgent& agent, JavaInstrumentorClient& client,
                                         const JavaConfiguration& configuration, JavaClassServices& services)
    : m_agent(agent), m_client(client), m_configuration(configuration), m_services(services) {}

// Splits the ticks into whole seconds and a remainder, so that large tick values are not
// multiplied directly. With 2500 ticks at a frequency of 1000, whole is 2 and rest is 500, which
// gives 2000000 + 500000 = 2500000 microseconds.
int64_t ClassTransformation::ticksToMicros(int64_t ticks, int64_t frequency) {
    if (frequency < 1 || ticks <= 0) {
        return 0;
    }
    const int64_t whole = ticks / frequency;
    const int64_t rest = ticks % frequency;
    // Checked before the multiplication below, since signed overflow is undefined; the result
    // saturates instead.
    if (whole > kMaxInt64 / kMicrosPerSecond) {
        return kMaxInt64;
    }
    // rest < frequency: its share is below one second, scaled exactly unless the product would not fit.
    const int64_t part =
        rest <= kMaxInt64 / kMicrosPerSecond
            ? rest * kMicrosPerSecond / frequency
            : static_cast<int64_t>(static_cast<long double>(rest) * kMicrosPerSecond / frequency);
    const int64_t micros = whole * kMicrosPerSecond;
    // The sum is tested by subtraction, because adding first could itself overflow.
    return micros > kMaxInt64 - part ? kMaxInt64 : micros + part;
}

// Only logs: an exchange over its limit keeps its result. Both limits are compared in
// microseconds, a limit of 0 or less switches its check off, and an elapsed time equal to the
// limit gives no warning. The messages divide by 1000 to show milliseconds.
void ClassTransformation::checkTimes(const char* className, int64_t start, int64_t end,
                                     int64_t processingMicros) {
    const int64_t transformationLimit = m_configuration.getTransformationTimeout();
    const int64_t roundTripLimit = m_configuration.getRoundTripTimeout();
    // Leaves before the time provider is asked when both checks are off or the ticks did not
    // advance.
    if ((transformationLimit <= 0 && roundTripLimit <= 0) || end <= start) {
        return;
    }
    // A time provider without a frequency gives no elapsed time rather than a division by zero.
    const int64_t frequency = m_agent.getTimeProvider()->getFrequency();
    if (frequency < 1) {
        return;
    }
    const int64_t elapsed = ticksToMicros(end - start, frequency);
    util::Log* log = m_agent.getLog();
    if (transformationLimit > 0 && elapsed > transformationLimit) {
        log->logFormatted(util::Log::kWarning, "Transformation timeout exceeded for %s (%lldms)", className,
                          static_cast<long long>(elapsed / 1000));
    }
    // The Collector's own time counts only within the exchange: whatever it sends, the difference stays
    // within 0 .. elapsed.
    const int64_t processing =
        processingMicros < 0 ? 0 : (processingMicros > elapsed ? elapsed : processingMicros);
    // With 1500000 elapsed and 1200000 spent by the Collector, the round trip is 300000, logged as
    // 300ms if over the limit.
    const int64_t roundTrip = elapsed - processing;
    if (roundTripLimit > 0 && roundTrip > roundTripLimit) {
        log->logFormatted(util::Log::kWarning, "Roundtriptime exceeded for %s (%lldms)", className,
                          static_cast<long long>(roundTrip / 1000));
    }
}

shared::ClassInfo* ClassTransformation::transformClass(int32_t classLoaderId, int32_t* newLength,
                                                       unsigned char** newBytes, AllocateFunction allocate,
                                                       jvmtiEnv* jvmti, int32_t mode,
                                                       const ByteCodeParser& parser,
                                                       TransformationResult& exchange) {
    // Both early exits come before the exchange, so the output parameters and the exchange object
    // are left untouched.
    if (m_services.isShuttingDown()) {
        return nullptr;
    }
    util::Log* log = m_agent.getLog();
    const util::String className = parser.getClassName();
    if (m_configuration.getAgentDefinedCheck() && !m_services.areAgentClassesDefined()) {
        log->logFormatted(util::Log::kFine, "skipping %s due to not defined agent classes.",
                          className.c_str());
        return nullptr;
    }
    util::TimeProvider* time = m_agent.getTimeProvider();
    // The two tick readings enclose only the exchange, so copying the bytes and building the
    // record do not count. The time is recorded and checked for failed exchanges too, because the
    // status is looked at afterwards.
    const int64_t start = time->getTicks();
    const int32_t status =
        m_client.TransformClass(className.c_str(), classLoaderId, parser.getClassBytes(),
                                parser.getClassLength(), m_configuration.getRoundTripTimeout() > 0, exchange);
    const int64_t end = time->getTicks();
    m_agent.recordTransformationTime(start, end);
    checkTimes(className.c_str(), start, end, exchange.processingMicros);

    switch (status) {
        case 0: {
            // Status 0 relies on newBytes being set, as it is dereferenced without a test.
            const util::Bin& bytes = *exchange.newBytes;
            const uint32_t length = bytes.getLength();
            unsigned char* copy = nullptr;
            // Any mode other than kAllocateWithJvmti uses the allocation function. A missing
            // environment or function is treated like a failed allocation.
            if (mode == kAllocateWithJvmti) {
                const jvmtiError error = jvmti != nullptr ? jvmti->Allocate(static_cast<jlong>(length), &copy)
                                                          : JVMTI_ERROR_NULL_POINTER;
                if (error != JVMTI_ERROR_NONE || copy == nullptr) {
                    log->logFormatted(util::Log::kSevere,
                                      "Could not allocate memory for new class. (JVMTI error %d)",
                                      static_cast<int>(error));
                    // Thrown before newLength and newBytes are written, so the caller sees no
                    // half-set result.
                    throw std::bad_alloc();
                }
            } else {
                copy = allocate != nullptr ? static_cast<unsigned char*>(allocate(length)) : nullptr;
                if (copy == nullptr) {
                    log->log(util::Log::kSevere, "Could not allocate memory for new class.");
                    throw std::bad_alloc();
                }
            }
            // The virtual machine takes over its own block, so the bytes are copied rather than
            // passed on from the exchange.
            std::memcpy(copy, bytes.getData(), length);
            *newLength = static_cast<int32_t>(length);
            *newBytes = copy;
            // Frees the exchange's bytes early; the caller must not look for them there after a
            // success.
            exchange.newBytes.reset();
            if (log->isLoggable(util::Log::kFinest)) {
                log->logFormatted(util::Log::kFinest, "Class transformation succeeded: %ld Bytes",
                                  static_cast<long>(parser.getClassLength()));
            }
            break;
        }
        // Returns without a record, so this class is not tracked, unlike one that was answered
        // without new bytes.
        case JavaInstrumentorClient::kStatusNotSent:
            if (log->isLoggable(util::Log::kFinest)) {
                log->logFormatted(util::Log::kFinest,
                                  "Class not transformed, using original class: %ld Bytes",
                                  static_cast<long>(parser.getClassLength()));
            }
            return nullptr;
        // The class stays as it is and the output parameters are not written, but it still gets a
        // record.
        case JavaInstrumentorClient::kStatusNoNewBytes:
            break;
        default:
            log->logFormatted(util::Log::kSevere, "%s", m_client.getLastError().what());
            return nullptr;
    }
    return makeRecord(parser, classLoaderId, exchange);
}

// Interns the names, then either passes them to a new record or gives them all back. The class key
// and the recovery information leave the exchange only when the record is made.
shared::ClassInfo* ClassTransformation::makeRecord(const ByteCodeParser& parser, int32_t classLoaderId,
                                                   TransformationResult& exchange) {
    util::StringCache* cache = m_agent.getStringCache();
    const util::String className = parser.getClassName();
    const util::String superName = parser.getSuperClassName();
    const int32_t interfaceCount = parser.getInterfaceCount();
    const util::String* interfaces = parser.getInterfaces();

    // internCString can return null, which is noted in complete instead of returning at once, so
    // the warnings can show which name failed.
    const char* name = cache->internCString(className.c_str());
    // java/lang/Object has no super class: its record holds none.
    const char* superInterned = superName.isEmpty() ? nullptr : cache->internCString(superName.c_str());
    std::unique_ptr<const char*[]> interned;
    bool complete = name != nullptr && (superName.isEmpty() || superInterned != nullptr);
    if (interfaceCount > 0) {
        // One slot more than there are interfaces, for the null that ends the list. Without
        // interfaces the record gets a null array.
        interned.reset(new const char*[static_cast<size_t>(interfaceCount) + 1]);
        // Goes on after a failure so that every slot is filled; the logging and releasing loops
        // below read them all.
        for (int32_t i = 0; i < interfaceCount; ++i) {
            interned[i] = cache->internCString(interfaces[i].c_str());
            complete = complete && interned[i] != nullptr;
        }
        interned[interfaceCount] = nullptr;
    }
    if (complete) {
        std::unique_ptr<shared::ClassInfo> record(
            new shared::ClassInfo(name, std::move(exchange.classKey), classLoaderId, superInterned,
                                  std::move(interned), static_cast<uint16_t>(parser.getAccessFlags())));
        if (exchange.recoveryInfo != nullptr) {
            // release() hands the recovery bytes to the record, so the exchange no longer frees
            // them.
            record->setClassBytes(exchange.recoveryInfo.release());
        }
        return record.release();
    }

    util::Log* log = m_agent.getLog();
    log->logFormatted(util::Log::kWarning, "ByteCodeParser failed to parse class %s", orNull(name));
    log->logFormatted(util::Log::kWarning, "\t\textends %s",
                      superName.isEmpty() ? "(null)" : orNull(superInterned));
    // The array is null when there are no interfaces, but then this loop and the releasing one do
    // not run.
    for (int32_t i = 0; i < interfaceCount; ++i) {
        log->logFormatted(util::Log::kWarning, "\t\t%s%s%s", i == 0 ? "implements " : "\t",
                          orNull(interned[i]), i + 1 < interfaceCount ? "," : "");
    }
    log->log(util::Log::kWarning, "Class unloading will not be tracked for this class!");
    // What was interned goes back to the cache: nothing keeps it.
    if (name != nullptr) {
        cache->releaseCString(name);
    }
    if (superInterned != nullptr) {
        cache->releaseCString(superInterned);
    }
    for (int32_t i = 0; i < interfaceCount; ++i) {
        if (interned[i] != nullptr) {
            cache->releaseCString(interned[i]);
        }
    }
    return nullptr;
}

}  // namespace java
}  // namespace technology

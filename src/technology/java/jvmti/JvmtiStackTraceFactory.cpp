/*
 * Reads the calling thread's stack in one JVMTI call and appends the frames asked for, each with
 * its method and line, to the caller's list. Leading agent frames are passed over first, the skip
 * is applied after them, and only the frames that remain have their line looked up. A JVMTI
 * failure leaves as a JvmtiError, with the frames appended up to then still in the list.
 */
#include "technology/java/jvmti/JvmtiStackTraceFactory.h"

#include <algorithm>
#include <memory>

#include "technology/java/JavaAgent.h"
#include "technology/java/jvmti/JvmtiError.h"
#include "util/Log.h"

namespace technology {
namespace java {
namespace jvmti {

namespace {

// -5 becomes 0 and 10000 becomes 8192, so wanted, skip and the agent's room come to 16400 at most
// and cannot overflow an int32_t.
int32_t clampFrames(int32_t value) {
    return std::max<int32_t>(0, std::min<int32_t>(value, JvmtiStackTraceFactory::kMaxFrames));
}

// The line of a frame: -1 for a native frame and when the method has no line information.
int32_t lineOf(jvmtiEnv* jvmti, util::Log* log, const jvmtiFrameInfo& frame) {
    if (frame.location == -1) {
        return -1;
    }
    jint count = 0;
    jvmtiLineNumberEntry* table = nullptr;
    const jvmtiError error = jvmti->GetLineNumberTable(frame.method, &count, &table);
    if (error == JVMTI_ERROR_MUST_POSSESS_CAPABILITY || error == JVMTI_ERROR_ABSENT_INFORMATION ||
        error == JVMTI_ERROR_NATIVE_METHOD) {
        return -1;
    }
    if (error != JVMTI_ERROR_NONE) {
        throw JvmtiError(jvmti, error, "Could not get LineNumberTable");
    }
    const jint line = findLineNumber(count, table, frame.location);
    // The VM allocated the table, so it goes back through Deallocate once the look-up has read it.
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(table));
    if (line == -1 && log != nullptr && log->isLoggable(util::Log::kFine)) {
        log->log(util::Log::kFine, "Couldn't find line number in table!");
    }
    return line;
}

}  // namespace

void JvmtiStackTraceFactory::createStackTrace(int32_t maxFrames, bool skipAgentFrames, int32_t skipFrames,
                                              util::ArrayList<JavaStackFrame>& frames) {
    const int32_t wanted = clampFrames(maxFrames);
    const int32_t skip = clampFrames(skipFrames);
    if (wanted == 0) {
        return;
    }
    // The skipped frames are read too, so that a skip never eats into the frames asked for.
    const int32_t room = wanted + skip + kAgentFrameRoom;
    jvmtiFrameInfo local[kLocalFrames];
    std::unique_ptr<jvmtiFrameInfo[]> heap;
    jvmtiFrameInfo* buffer = local;
    // With 10 frames wanted and 2 skipped, room is 28 and the local array does; 50 wanted and none
    // skipped need 66.
    if (room > kLocalFrames) {
        heap.reset(new jvmtiFrameInfo[static_cast<size_t>(room)]);
        buffer = heap.get();
    }
    jint count = 0;
    const jvmtiError error = m_jvmti->GetStackTrace(nullptr, 0, room, buffer, &count);
    if (error != JVMTI_ERROR_NONE) {
        throw JvmtiError(m_jvmti, error, "Could not get StackTrace");
    }
    jint position = 0;
    if (skipAgentFrames && m_agent != nullptr) {
        while (position < count && m_agent->isAgentMethodId(buffer[position].method)) {
            ++position;
        }
    }
    // On a stack shorter than the skip, position now lies past count; end is then below it and
    // nothing is added.
    position += skip;
    util::Log* log = m_agent != nullptr ? m_agent->getLog() : nullptr;
    const jint end = std::min<jint>(count, position + wanted);
    for (jint i = position; i < end; ++i) {
        JavaStackFrame frame;
        frame.m_method = buffer[i].method;
        frame.m_line = lineOf(m_jvmti, log, buffer[i]);
        frames.add(frame);
    }
}

}  // namespace jvmti
}  // namespace java
}  // namespace technology

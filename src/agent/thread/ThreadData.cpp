/*
 * Keeps the name, group name and priority of one thread, with both texts as heap copies owned by
 * the record.
 */
#include "agent/thread/ThreadData.h"

#include <cstring>

#include "agent/thread/Thread.h"

namespace agent {
namespace thread {

namespace {

// A heap copy of the text, or of "-" for null.
char* copyOf(const char* text) {
    // Null is stored as a real copy of "-", so the destructor and setters can free whatever they
    // find.
    const char* source = text != nullptr ? text : kUnknownText.c_str();
    const size_t length = std::strlen(source);
    char* copy = new char[length + 1];
    std::memcpy(copy, source, length + 1);
    return copy;
}

}  // namespace

ThreadData::ThreadData(BaseAgent* agent, JNIEnv* env, int64_t startTicks)
    : m_agent(agent),
      m_env(env),
      m_startTicks(startTicks),
      m_groupKnown(false),
      m_name(nullptr),
      m_groupName(nullptr),
      m_priority(0) {}

ThreadData::~ThreadData() {
    delete[] m_name;
    delete[] m_groupName;
}

JNIEnv* ThreadData::getJniEnv() {
    return m_env;
}

void ThreadData::setJniEnv(JNIEnv* env) {
    m_env = env;
}

const char* ThreadData::getName() const {
    return m_name != nullptr ? m_name : kUnknownText.c_str();
}

const char* ThreadData::getGroupName() const {
    return m_groupName != nullptr ? m_groupName : kUnknownText.c_str();
}

void ThreadData::setName(const char* name) {
    // Copied before the old text is freed: passing getName() back in works, and a failed
    // allocation leaves the old name in place. Pointers from an earlier getName() end here.
    char* copy = copyOf(name);
    delete[] m_name;
    m_name = copy;
}

void ThreadData::setGroupName(const char* groupName) {
    char* copy = copyOf(groupName);
    delete[] m_groupName;
    m_groupName = copy;
}

}  // namespace thread
}  // namespace agent

#pragma once

#include <jni.h>

#include <cstdint>

namespace agent {

class BaseAgent;

namespace thread {

// The record of one virtual machine thread, kept by the virtual machine layer in the thread's local storage:
// the environment it was made with, the ticks at which the thread was first seen, and its name, group name
// and priority as the layer loaded them (the group only once). Written by the layer under the agent's thread
// lock or on the owning thread.
class ThreadData {
public:
    // The agent is not owned. startTicks: the time provider's ticks at the thread's start, or the agent's
    // start ticks for a thread first met later.
    ThreadData(BaseAgent* agent, JNIEnv* env, int64_t startTicks);
    ThreadData(const ThreadData&) = delete;
    ThreadData& operator=(const ThreadData&) = delete;

    // ---- virtual operations, in slot order

    // Frees name and group name.
    virtual ~ThreadData();
    // Fills name, group name and priority from the virtual machine.
    virtual void loadThreadInfo() = 0;
    virtual JNIEnv* getJniEnv();
    virtual void setJniEnv(JNIEnv* env);

    // ---- non-virtual operations

    // The stored text, or "-" when none is stored.
    const char* getName() const;
    const char* getGroupName() const;
    // Store a copy of the text, or of "-" for null, in place of the one stored before.
    void setName(const char* name);
    void setGroupName(const char* groupName);
    int32_t getPriority() const { return m_priority; }
    void setPriority(int32_t priority) { m_priority = priority; }
    int64_t getStartTicks() const { return m_startTicks; }
    // The group name has been read (the layer reads it only once).
    bool isGroupKnown() const { return m_groupKnown; }
    void setGroupKnown(bool known) { m_groupKnown = known; }
    BaseAgent* getAgent() const { return m_agent; }

private:
    BaseAgent* m_agent;
    JNIEnv* m_env;
    int64_t m_startTicks;
    bool m_groupKnown;
    char* m_name;
    char* m_groupName;
    int32_t m_priority;
};

}  // namespace thread
}  // namespace agent

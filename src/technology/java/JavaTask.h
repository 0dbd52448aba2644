#pragma once

#include <jni.h>

#include "util/Runnable.h"

namespace technology {
namespace java {

// A periodic task of the Java agent that runs inside the VM: the Java metrics timer thread ("qvmetricstimer",
// attached to the VM) runs every task once per pass of the native timer, in the order they were added. Tasks
// run on that one thread only, so they need no lock among themselves.
class JavaTask : public util::Runnable {
public:
    ~JavaTask() override = default;

    // Called on the Java metrics timer thread, still attached, just before it detaches from the VM: the task
    // gives back what it holds in the VM (global references). It may run again on a later thread.
    virtual void releaseJavaReferences(JNIEnv* env) { (void)env; }
};

}  // namespace java
}  // namespace technology

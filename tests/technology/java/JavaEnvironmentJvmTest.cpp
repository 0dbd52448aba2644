// The environment detection inside a real JVM: the class path comes from the VM's "java.class.path".

#include <gtest/gtest.h>
#include <jvmti.h>

#include <string>

#include "support/JvmFixture.h"
#include "technology/java/JavaEnvironment.h"

namespace {

using technology::java::JavaEnvironment;

class JavaEnvironmentJvmTest : public testsupport::JvmTest {};

TEST_F(JavaEnvironmentJvmTest, TheClassPathIsTheVmsOwn) {
    jvmtiEnv* jvmti = nullptr;
    JavaVM* vm = testsupport::Jvm::get().vm();
    ASSERT_EQ(JNI_OK, vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_2));
    JavaEnvironment environment(nullptr, jvmti);
    // The -cp value here differs from the VM's own class path, so the final comparison can hold
    // only if readJvmClassPath puts the VM's property in place of what the command line gave.
    environment.setCommandLine("java -cp /not/this Main");
    environment.readJvmClassPath();
    ASSERT_NE(nullptr, environment.getClassPath());
    EXPECT_EQ(std::string(testsupport::Jvm::classPath()), environment.getClassPath());
    // The test obtained this JVMTI environment itself through GetEnv, so it disposes it, once the
    // last call on the JavaEnvironment is done.
    jvmti->DisposeEnvironment();
}

}  // namespace

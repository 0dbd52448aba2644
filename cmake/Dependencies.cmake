find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# APR 1.x
pkg_check_modules(APR REQUIRED IMPORTED_TARGET apr-1)

find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)

# JNI / JVMTI headers of the installed JDK (headers only; the agent is loaded by a JVM).
if(NOT QV_JAVA_HOME)
    file(GLOB _qv_jdks LIST_DIRECTORIES true "/usr/lib/jvm/java-17-openjdk-*")
    list(GET _qv_jdks 0 _qv_jdk)
    set(QV_JAVA_HOME "${_qv_jdk}" CACHE PATH "JDK used for jni.h and jvmti.h")
endif()
set(QV_JNI_INCLUDE_DIRS "${QV_JAVA_HOME}/include" "${QV_JAVA_HOME}/include/linux")
# The JDK whose virtual machine and tools (libjvm, java, jcmd, jmap) run the JVM tests; the agent and the Java
# test classes are still built with QV_JAVA_HOME, so one build of them runs on an older and a newer VM.
set(QV_RUNTIME_JAVA_HOME "${QV_JAVA_HOME}" CACHE PATH "JDK whose virtual machine runs the JVM tests")

if(QV_BUILD_TESTS)
    find_package(GTest REQUIRED)
endif()
if(QV_BUILD_BENCH)
    find_package(benchmark REQUIRED)
endif()

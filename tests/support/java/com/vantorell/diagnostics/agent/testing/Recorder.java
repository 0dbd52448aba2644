package com.vantorell.diagnostics.agent.testing;

import java.lang.reflect.Constructor;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * The recording knob of the agent's Java side in tests. Every method of the test classes that the native
 * code calls records itself here as one line "Class.method(arguments)" (with the calling thread's name kept
 * beside it), and asks here whether it should throw or what it should return. Tests drain the lines and set
 * the switches through JNI (see tests/support/JvmRecorder.h); everything is static and synchronised, so any
 * thread may record while a test drains.
 */
public final class Recorder {
    private static final List<String> calls = new ArrayList<>();
    private static final List<String> threads = new ArrayList<>();
    private static final List<String> groups = new ArrayList<>();
    private static final Map<String, String[]> throwing = new HashMap<>();
    private static final Map<String, Object> results = new HashMap<>();

    private Recorder() {}

    /** Records "method(arguments)" and throws when a throw switch is set for the method. */
    public static void enter(String method, Object... arguments) {
        StringBuilder line = new StringBuilder(method).append('(');
        for (int i = 0; i < arguments.length; i++) {
            if (i > 0) {
                line.append(", ");
            }
            line.append(render(arguments[i]));
        }
        line.append(')');
        String[] toThrow;
        synchronized (Recorder.class) {
            calls.add(line.toString());
            threads.add(Thread.currentThread().getName());
            ThreadGroup group = Thread.currentThread().getThreadGroup();
            groups.add(group == null ? "-" : group.getName());
            toThrow = throwing.get(method);
        }
        if (toThrow != null) {
            Recorder.<RuntimeException>throwUnchecked(make(toThrow[0], toThrow[1]));
        }
    }

    /** The recorded lines in call order; the record is emptied. */
    public static synchronized String[] drain() {
        String[] result = calls.toArray(new String[0]);
        calls.clear();
        threads.clear();
        groups.clear();
        return result;
    }

    /** As drain, each line followed by " @ " and the name of the thread that made the call. */
    public static synchronized String[] drainWithThreads() {
        String[] result = new String[calls.size()];
        for (int i = 0; i < result.length; i++) {
            result[i] = calls.get(i) + " @ " + threads.get(i);
        }
        calls.clear();
        threads.clear();
        groups.clear();
        return result;
    }

    /** As drainWithThreads, each line followed by " in " and the thread's group at the time of the call. */
    public static synchronized String[] drainWithGroups() {
        String[] result = new String[calls.size()];
        for (int i = 0; i < result.length; i++) {
            result[i] = calls.get(i) + " @ " + threads.get(i) + " in " + groups.get(i);
        }
        calls.clear();
        threads.clear();
        groups.clear();
        return result;
    }

    /** From now on every call of method throws a new throwableClass(message) (the class needs that constructor). */
    public static synchronized void throwOn(String method, String throwableClass, String message) {
        throwing.put(method, new String[] {throwableClass, message});
    }

    /** From now on every call of method returns value (boxed for primitive results; null allowed). */
    public static synchronized void returnOn(String method, Object value) {
        results.put(method, value);
    }

    public static void returnIntOn(String method, int value) {
        returnOn(method, Integer.valueOf(value));
    }

    public static void returnLongOn(String method, long value) {
        returnOn(method, Long.valueOf(value));
    }

    public static void returnBooleanOn(String method, boolean value) {
        returnOn(method, Boolean.valueOf(value));
    }

    /** Drops every recorded line and every switch. */
    public static synchronized void reset() {
        calls.clear();
        threads.clear();
        groups.clear();
        throwing.clear();
        results.clear();
    }

    // ---- used by the test classes

    public static synchronized int intResult(String method, int fallback) {
        return results.containsKey(method) ? ((Number) results.get(method)).intValue() : fallback;
    }

    public static synchronized long longResult(String method, long fallback) {
        return results.containsKey(method) ? ((Number) results.get(method)).longValue() : fallback;
    }

    public static synchronized boolean booleanResult(String method, boolean fallback) {
        return results.containsKey(method) ? ((Boolean) results.get(method)).booleanValue() : fallback;
    }

    @SuppressWarnings("unchecked")
    public static synchronized <T> T objectResult(String method, T fallback) {
        return results.containsKey(method) ? (T) results.get(method) : fallback;
    }

    private static String render(Object argument) {
        if (argument instanceof byte[]) {
            return Arrays.toString((byte[]) argument);
        }
        if (argument instanceof Object[]) {
            return Arrays.toString((Object[]) argument);
        }
        if (argument instanceof ByteBuffer) {
            ByteBuffer buffer = (ByteBuffer) argument;
            StringBuilder bytes = new StringBuilder();
            for (int i = buffer.position(); i < buffer.limit(); i++) {
                bytes.append(i > buffer.position() ? " " : "").append(String.format("%02x", buffer.get(i) & 0xff));
            }
            return "ByteBuffer[direct=" + buffer.isDirect() + ", position=" + buffer.position() + ", limit="
                    + buffer.limit() + ", capacity=" + buffer.capacity() + ", bytes=" + bytes + "]";
        }
        if (argument instanceof String) {
            return "\"" + argument + "\"";
        }
        return String.valueOf(argument);
    }

    private static Throwable make(String throwableClass, String message) {
        try {
            Constructor<?> constructor = Class.forName(throwableClass).getConstructor(String.class);
            return (Throwable) constructor.newInstance(message);
        } catch (ReflectiveOperationException | ClassCastException e) {
            return new IllegalStateException("Recorder cannot make " + throwableClass, e);
        }
    }

    @SuppressWarnings("unchecked")
    private static <T extends Throwable> void throwUnchecked(Throwable throwable) throws T {
        throw (T) throwable;
    }
}

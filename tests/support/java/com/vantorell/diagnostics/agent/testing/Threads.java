package com.vantorell.diagnostics.agent.testing;

/** Looks at the VM's live Java threads for tests (for example: no thread left behind by a detached agent thread). */
public final class Threads {
    private Threads() {}

    /** The number of live Java threads with this name. */
    public static int countNamed(String name) {
        int count = 0;
        for (Thread thread : Thread.getAllStackTraces().keySet()) {
            if (thread.getName().equals(name)) {
                count++;
            }
        }
        return count;
    }

    /** The name of the thread group of the live thread with this name, or null when there is no such thread. */
    public static String groupOf(String name) {
        for (Thread thread : Thread.getAllStackTraces().keySet()) {
            if (thread.getName().equals(name)) {
                ThreadGroup group = thread.getThreadGroup();
                return group == null ? null : group.getName();
            }
        }
        return null;
    }

    /** Whether the live thread with this name is a daemon (false when there is no such thread). */
    public static boolean isDaemon(String name) {
        for (Thread thread : Thread.getAllStackTraces().keySet()) {
            if (thread.getName().equals(name)) {
                return thread.isDaemon();
            }
        }
        return false;
    }
}

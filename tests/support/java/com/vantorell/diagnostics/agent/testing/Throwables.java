package com.vantorell.diagnostics.agent.testing;

/** Throwables of awkward shapes, for tests of the rendering of Java exceptions. */
public final class Throwables {
    private Throwables() {}

    /** A throwable with the given message and exactly one stack element (Frames.method, Frames.java:line). */
    public static Exception withOneFrame(String message, int line) {
        Exception exception = new Exception(message);
        exception.setStackTrace(new StackTraceElement[] {new StackTraceElement("Frames", "method", "Frames.java", line)});
        return exception;
    }

    /** "outer" caused by "middle" caused by "inner", each with one frame (lines 1, 2, 3). */
    public static Exception chainOfThree() {
        Exception inner = withOneFrame("inner", 3);
        Exception middle = withOneFrame("middle", 2);
        middle.initCause(inner);
        Exception outer = withOneFrame("outer", 1);
        outer.initCause(middle);
        return outer;
    }

    /** A chain of count throwables "link 0" ... "link count-1", each without stack frames. */
    public static Exception chainOf(int count) {
        Exception cause = null;
        for (int i = count - 1; i >= 0; i--) {
            Exception link = new Exception("link " + i, cause);
            link.setStackTrace(new StackTraceElement[0]);
            cause = link;
        }
        return cause;
    }

    /** "a" caused by "b" caused by "a" again (a loop that initCause refuses to build). */
    public static Exception loop() {
        Looping a = new Looping("a");
        Looping b = new Looping("b");
        a.cause = b;
        b.cause = a;
        return a;
    }

    /** A throwable whose stack trace cannot be read (getStackTrace throws). */
    public static Exception unreadableStack() {
        return new UnreadableStack();
    }

    /** A throwable whose stack trace has a null element between two readable ones. */
    public static Exception nullFrame() {
        return new NullFrame();
    }

    /** A throwable whose toString throws. */
    public static Exception unprintable() {
        return new Unprintable();
    }

    private static final class UnreadableStack extends Exception {
        private static final long serialVersionUID = 1L;

        UnreadableStack() {
            super("no stack");
        }

        @Override
        public StackTraceElement[] getStackTrace() {
            throw new IllegalStateException("stack refused");
        }
    }

    private static final class NullFrame extends Exception {
        private static final long serialVersionUID = 1L;

        NullFrame() {
            super("hole");
        }

        @Override
        public StackTraceElement[] getStackTrace() {
            return new StackTraceElement[] {new StackTraceElement("Frames", "first", "Frames.java", 1), null,
                    new StackTraceElement("Frames", "third", "Frames.java", 3)};
        }
    }

    private static final class Unprintable extends Exception {
        private static final long serialVersionUID = 1L;

        Unprintable() {
            super("unprintable");
            setStackTrace(new StackTraceElement[0]);
        }

        @Override
        public String toString() {
            throw new IllegalStateException("toString refused");
        }
    }

    private static final class Looping extends Exception {
        private static final long serialVersionUID = 1L;
        private Throwable cause;

        Looping(String message) {
            super(message);
            setStackTrace(new StackTraceElement[0]);
        }

        @Override
        public synchronized Throwable getCause() {
            return cause;
        }
    }
}

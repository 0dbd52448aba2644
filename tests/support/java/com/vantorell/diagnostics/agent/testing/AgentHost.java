package com.vantorell.diagnostics.agent.testing;

import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.BooleanSupplier;
import java.util.stream.Stream;

/**
 * A small application for tests that run a whole VM with the agent loaded ("java -agentpath:..."). It
 * prints what it sees on standard output, one line each, starting with "host: ":
 * <ul>
 * <li>{@code --agent-calls N}: waits (at most 60 s) until the agent's Java side was called N times from
 * threads of the agent's thread group "vantorell" and prints those calls ("host: agent call ... @ thread in
 * group"); prints "host: no agent calls" when none came.</li>
 * <li>{@code --await FILE}: prints "host: waiting" and waits (at most 120 s) until the file exists, for example
 * until a test has attached the agent.</li>
 * <li>While it waits for either, the main thread waits on a latch that a daemon thread ("host-agent-calls",
 * "host-await") opens, which looks every 20 ms: a thread dump finds the main thread waiting.</li>
 * <li>{@code --known-heap 1}: builds the heap of {@link KnownHeap} and prints "host: known heap built".</li>
 * <li>{@code --exhaust-heap 1}: allocates until the Java heap is exhausted, lets go of it again and prints
 * "host: out of memory".</li>
 * <li>{@code --children 1}: prints the process's children and then all its descendants, as the platform's
 * process API sees them ("host: children:" and "host: descendants:", each followed by " pid=command" per
 * process).</li>
 * <li>{@code --glyphs 1}: prints "host: bootstrap has Glyphs$\uD835\uDC9CHolder = true" or "= false": whether
 * the agent defined its class whose name lies outside the basic plane.</li>
 * </ul>
 * It ends with "host: done" and exit status 0.
 */
public final class AgentHost {
    private AgentHost() {}

    public static void main(String[] args) throws Exception {
        System.out.println("host: started");
        for (int i = 0; i + 1 < args.length; i += 2) {
            if (args[i].equals("--agent-calls")) {
                awaitAgentCalls(Integer.parseInt(args[i + 1]));
            } else if (args[i].equals("--await")) {
                awaitFile(Paths.get(args[i + 1]));
            } else if (args[i].equals("--known-heap")) {
                KnownHeap.build();
                System.out.println("host: known heap built");
                System.out.flush();
            } else if (args[i].equals("--exhaust-heap")) {
                exhaustHeap();
            } else if (args[i].equals("--children")) {
                printProcesses("children", ProcessHandle.current().children());
                printProcesses("descendants", ProcessHandle.current().descendants());
            } else if (args[i].equals("--glyphs")) {
                System.out.println("host: bootstrap has Glyphs$\\uD835\\uDC9CHolder = "
                                   + bootstrapHas("com.vantorell.diagnostics.agent.Glyphs$\uD835\uDC9CHolder"));
                System.out.flush();
            }
        }
        System.out.println("host: done");
        System.out.flush();
    }

    private static void awaitAgentCalls(int wanted) throws InterruptedException {
        AtomicInteger seen = new AtomicInteger();
        awaitPolled("host-agent-calls", 60, () -> {
            for (String call : Recorder.drainWithGroups()) {
                if (call.endsWith(" in vantorell") && seen.get() < wanted) {
                    System.out.println("host: agent call " + call);
                    seen.incrementAndGet();
                }
            }
            return seen.get() >= wanted;
        });
        if (seen.get() == 0) {
            System.out.println("host: no agent calls");
        }
    }

    /**
     * Waits until condition holds or the seconds are up. A daemon thread of its own asks every 20 ms and opens a
     * latch at the end, so that the main thread waits on the latch all the while (a thread dump meanwhile
     * finds it waiting, never running inside the condition).
     */
    private static void awaitPolled(String name, long seconds, BooleanSupplier condition)
            throws InterruptedException {
        CountDownLatch done = new CountDownLatch(1);
        long deadline = System.nanoTime() + seconds * 1_000_000_000L;
        Thread poller = new Thread(() -> {
            try {
                while (!condition.getAsBoolean() && System.nanoTime() < deadline) {
                    Thread.sleep(20);
                }
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            } finally {
                done.countDown();
            }
        }, name);
        poller.setDaemon(true);
        poller.start();
        done.await();
    }

    private static boolean bootstrapHas(String name) {
        try {
            Class.forName(name, false, null);
            return true;
        } catch (ClassNotFoundException e) {
            return false;
        }
    }

    private static void exhaustHeap() {
        java.util.List<long[]> hoard = new java.util.ArrayList<>();
        try {
            for (;;) {
                hoard.add(new long[1 << 16]);
            }
        } catch (OutOfMemoryError e) {
            hoard = null;
            System.out.println("host: out of memory");
            System.out.flush();
        }
    }

    private static void printProcesses(String what, Stream<ProcessHandle> processes) {
        StringBuilder line = new StringBuilder("host: " + what + ":");
        processes.forEach(process -> line.append(' ').append(process.pid()).append('=')
                .append(process.info().command().orElse("?")));
        System.out.println(line);
        System.out.flush();
    }

    private static void awaitFile(Path file) throws InterruptedException {
        System.out.println("host: waiting");
        System.out.flush();
        awaitPolled("host-await", 120, () -> Files.exists(file));
    }
}

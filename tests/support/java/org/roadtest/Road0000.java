package org.roadtest;

import java.util.function.Supplier;

/**
 * The template of the class road tests' classes: the tests make classes of other names from its class file by
 * replacing "Road0000" with a name of the same length everywhere in it (see
 * com.vantorell.diagnostics.agent.testing.ClassRoad), and tell a transformation by the value changing from
 * "plain-" to another prefix of the same length.
 */
public final class Road0000 implements Supplier<String> {
    @Override
    public String get() {
        return "plain-Road0000";
    }
}

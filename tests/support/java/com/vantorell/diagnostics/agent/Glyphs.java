package com.vantorell.diagnostics.agent;

/**
 * An agent class with a nested class named outside the basic plane (U+1D49C), as a Collector may serve one:
 * its name reaches the agent in standard UTF-8 and the VM takes it in modified UTF-8. Nothing calls it.
 */
public final class Glyphs {
    private Glyphs() {}

    /** The nested class whose name holds U+1D49C. */
    public static final class 𝒜Holder {
        private 𝒜Holder() {}
    }
}

package com.vantorell.diagnostics.agent;

/** Raised by the event buffer natives when a record's buffer chain cannot grow. */
public class BufferOverflowException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    public BufferOverflowException(String message) {
        super(message);
    }
}

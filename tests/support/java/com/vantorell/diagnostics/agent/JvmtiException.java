package com.vantorell.diagnostics.agent;

/** A JVMTI failure handed to the Java side: the message and the JVMTI error code. */
public class JvmtiException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    private final int errorCode;

    public JvmtiException(String message, int errorCode) {
        super(message);
        this.errorCode = errorCode;
    }

    public int getErrorCode() {
        return errorCode;
    }
}

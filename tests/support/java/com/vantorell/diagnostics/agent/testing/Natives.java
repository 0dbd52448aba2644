package com.vantorell.diagnostics.agent.testing;

import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.util.ArrayList;
import java.util.List;

/** The native methods a class declares, for tests that hold them against the native registration tables. */
public final class Natives {
    private Natives() {}

    /** Every native method of the class as "name descriptor" (JNI form), in declaration-independent order. */
    public static String[] declared(Class<?> type) {
        List<String> result = new ArrayList<>();
        for (Method method : type.getDeclaredMethods()) {
            if (Modifier.isNative(method.getModifiers())) {
                StringBuilder descriptor = new StringBuilder(method.getName()).append(" (");
                for (Class<?> parameter : method.getParameterTypes()) {
                    descriptor.append(descriptorOf(parameter));
                }
                descriptor.append(')').append(descriptorOf(method.getReturnType()));
                result.add(descriptor.toString());
            }
        }
        result.sort(null);
        return result.toArray(new String[0]);
    }

    private static String descriptorOf(Class<?> type) {
        if (type.isArray()) {
            return "[" + descriptorOf(type.getComponentType());
        }
        if (type == void.class) {
            return "V";
        }
        if (type == boolean.class) {
            return "Z";
        }
        if (type == byte.class) {
            return "B";
        }
        if (type == char.class) {
            return "C";
        }
        if (type == short.class) {
            return "S";
        }
        if (type == int.class) {
            return "I";
        }
        if (type == long.class) {
            return "J";
        }
        if (type == float.class) {
            return "F";
        }
        if (type == double.class) {
            return "D";
        }
        return "L" + type.getName().replace('.', '/') + ";";
    }
}

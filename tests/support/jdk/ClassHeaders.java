import java.io.BufferedReader;
import java.io.BufferedWriter;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.PrintWriter;
import java.nio.charset.StandardCharsets;

// What the virtual machine itself reports about classes of the boot class path: for every class name read
// from standard input (internal form with '/', one per line) one line on standard output,
//   name TAB super-class name ("-" for none) TAB "interface" or "class" [TAB interface name]...
// in internal form, the interfaces in their declared order; a class that cannot be loaded gives
//   name TAB "!" TAB the exception.
// Classes are loaded without being initialised (Class.forName with initialize false and the boot loader).
// Run in source-file mode: java ClassHeaders.java < names
public class ClassHeaders {
    private static String internal(Class<?> c) {
        return c.getName().replace('.', '/');
    }

    public static void main(String[] args) throws Exception {
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
        PrintWriter out = new PrintWriter(new BufferedWriter(new OutputStreamWriter(System.out, StandardCharsets.UTF_8)));
        String line;
        while ((line = in.readLine()) != null) {
            if (line.isEmpty()) {
                continue;
            }
            StringBuilder b = new StringBuilder(line);
            try {
                Class<?> c = Class.forName(line.replace('/', '.'), false, null);
                b.setLength(0);
                b.append(internal(c));
                b.append('\t').append(c.getSuperclass() == null ? "-" : internal(c.getSuperclass()));
                b.append('\t').append(c.isInterface() ? "interface" : "class");
                for (Class<?> i : c.getInterfaces()) {
                    b.append('\t').append(internal(i));
                }
            } catch (Throwable t) {
                b.append("\t!\t").append(t);
            }
            out.println(b);
        }
        out.flush();
    }
}

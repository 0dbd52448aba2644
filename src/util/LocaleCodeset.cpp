#include "util/LocaleCodeset.h"

#include <langinfo.h>
#include <locale.h>

namespace util {

String readLocaleCodeset() {
    // A locale object of its own: the process's locale is the program's, and changing it is not ours to do.
    const locale_t environment = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (environment != static_cast<locale_t>(0)) {
        const char* codeset = nl_langinfo_l(CODESET, environment);
        // Copied before the object goes: the text lives in it.
        String text(codeset != nullptr ? codeset : "");
        freelocale(environment);
        if (!text.isEmpty()) {
            return text;
        }
    }
    const char* current = nl_langinfo(CODESET);
    return String(current != nullptr ? current : "");
}

String getLocaleCodeset() {
    // Read once: the environment does not change its locale, and loading the locale's data for every channel
    // would map and unmap it again and again.
    static const String codeset = readLocaleCodeset();
    return codeset;
}

}  // namespace util

#pragma once

#include "util/String.h"

namespace util {

// The character set of the texts of this process's environment: the codeset of the locale its environment
// names for character classes (LC_ALL, then LC_CTYPE, then LANG), whether or not the program called setlocale
// yet. A Java VM calls it only after its agents loaded, so the process's own locale still says
// "ANSI_X3.4-1968" at that time under any environment. When the environment names a locale this system does
// not know, the process's current codeset (what setlocale would have kept); "" when even that is unknown.
// Read once per load of this library (the first call's answer stays): loading the locale's data for every
// channel would map and unmap it again and again.
String getLocaleCodeset();
// The same, read now.
String readLocaleCodeset();

}  // namespace util

#pragma once

#include "util/String.h"

namespace agent {

// Masking of secrets in process command lines before they are logged or reported. An argument names a secret
// when its key contains "password", "passwd", "secret" or "token" (any case, see isSecretOptionName).

// The text that replaces a secret value.
constexpr const char* kSecretValueMask = "***";

// One argument as it may be shown: "key=value" or "key:value" with a secret key becomes "key=***" or
// "key:***" (the key ends at the first '=' or ':', or else at the first '='); otherwise the value's
// comma-separated "key=value" items with a secret key get "***" as their value, as in
// "-agentpath:lib.so=name=a,token=***" (a double quote that opened the argument is closed again). Every
// other argument is returned unchanged.
util::String maskSecretArgument(const util::String& argument);

// True for an argument that is a switch naming a secret whose value follows as the next argument, such as
// "--password" or "-token": it starts with '-', carries neither '=' nor ':', is no "-D" property and names a
// secret.
bool takesSecretValue(const util::String& argument);

// A command line with its arguments split at blanks outside double quotes: every argument is passed through
// maskSecretArgument, and the argument following one for which takesSecretValue holds is replaced by "***".
// The blanks between the arguments stay as they were.
util::String maskCommandLine(const util::String& commandLine);
util::String maskCommandLine(const char* commandLine);

}  // namespace agent

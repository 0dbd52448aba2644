/*
 * Turns an argument vector into a list of typed settings and builds the usage text from the
 * declared parameters. parse() keeps one dash option open until the next element shows whether it
 * brings the value, and hands finished settings to addValue(), which overwrites a named setting or
 * appends a new one. An appended setting keeps its type only when matchesParameter() accepts its
 * name, so parameters have to be added before parsing. Lookups scan the same list in order and
 * return the first match.
 */
#include "apputil/CommandLine.h"

#include "util/Exceptions.h"

namespace apputil {

CommandLine::CommandLine() : m_position(0) {}

CommandLine::~CommandLine() = default;

// The elements "-a=1", "-b", "2", "3" and "-c" give a=1, b=2, an unnamed 3 and c without a value.
bool CommandLine::parse(int count, const char* const* vector) {
    int32_t section = ConfValue::kApplicationArgument;
    ConfValue pending;
    bool pendingNamed = false;
    for (int i = 1; i < count; ++i) {
        util::String element(vector[i] != nullptr ? vector[i] : "");
        element.trim();
        if (element.isEmpty()) {
            throw util::OutOfRangeException();
        }
        if (element.equals("-vmargs")) {
            section = ConfValue::kVmArgument;
            continue;
        }
        // A leading dash starts a new option and never a value: "-n -5" gives the two options n
        // and 5, while "-n=-5" gives n the value -5.
        if (element.charAt(0) == '-') {
            if (pendingNamed) {
                addValue(pending);
            }
            pending = ConfValue();
            pendingNamed = false;
            const int equals = element.indexOf('=');
            if (equals < 0) {
                pending = ConfValue(element.substring(1).trim(), util::String(), section);
                pendingNamed = true;
            } else {
                addValue(ConfValue(element.substring(1, equals).trim(), element.substring(equals + 1), section));
            }
            continue;
        }
        pending.setValue(element);
        pending.setType(section);
        addValue(pending);
        pending = ConfValue();
        pendingNamed = false;
    }
    // No later element closes an option at the end of the vector, so it is stored here.
    if (pendingNamed) {
        addValue(pending);
    }
    return true;
}

bool CommandLine::addValue(const ConfValue& value) {
    const util::String& name = value.getName();
    ConfValue* existing = name.isEmpty() ? nullptr : getValue(name);
    // parse() cuts off only the first dash, so "--add-opens" arrives here as "-add-opens".
    if (existing != nullptr && !name.equals("server") && !name.equals("-add-opens") &&
        !name.equals("-add-modules")) {
        // Formatted before setValue(), while the existing setting still holds the old text.
        m_warning.format("Command line parameter -%s specified twice, new value '%s' overwrites '%s'",
                         name.c_str(), value.getValue().c_str(), existing->getValue().c_str());
        existing->setValue(value.getValue());
        existing->setType(value.getType());
        return true;
    }
    if (matchesParameter(value)) {
        m_values.emplace_back(new ConfValue(value));
    } else {
        m_values.emplace_back(new ConfValue(value.getName(), value.getValue(), ConfValue::kOther));
    }
    return true;
}

bool CommandLine::matchesParameter(const ConfValue& value) const {
    const util::String& name = value.getName();
    for (const auto& parameter : m_parameters) {
        const util::String parameterName = parameter->getName();
        const int star = parameterName.indexOf('*');
        if (star > 0 && name.startsWith(parameterName.substring(0, star))) {
            return true;
        }
        // Option "ea:x" has its colon at 2, so its first two characters are compared with the
        // parameter's; the length test keeps shorter parameter names out.
        const int colon = name.indexOf(':');
        if (colon > 0 && parameterName.length() >= colon && name.regionEquals(parameterName, colon)) {
            return true;
        }
        if (parameterName.equals(name)) {
            return true;
        }
    }
    return false;
}

ConfValue* CommandLine::getValue(const util::String& name) const {
    for (const auto& value : m_values) {
        if (value->getName().equals(name)) {
            return value.get();
        }
    }
    return nullptr;
}

const ConfValue& CommandLine::getValueOrEmpty(const util::String& name) const {
    const ConfValue* value = getValue(name);
    return value != nullptr ? *value : m_empty;
}

ConfValue* CommandLine::first() {
    m_position = 0;
    return m_values.empty() ? nullptr : m_values[0].get();
}

ConfValue* CommandLine::next() {
    if (m_position + 1 >= m_values.size()) {
        // Once the end is reached, further calls give null until first() resets the position, as
        // long as no value is added.
        m_position = m_values.size();
        return nullptr;
    }
    return m_values[++m_position].get();
}

void CommandLine::addParameter(Parameter* parameter) {
    if (parameter != nullptr) {
        m_parameters.emplace_back(parameter);
    }
}

Parameter* CommandLine::findParameter(const util::String& name) const {
    for (const auto& parameter : m_parameters) {
        if (parameter->getName().equals(name)) {
            return parameter.get();
        }
    }
    return nullptr;
}

bool CommandLine::isParameterWithoutUsage(const util::String& name) const {
    const Parameter* parameter = findParameter(name);
    return parameter != nullptr && parameter->getUsageLine().isEmpty();
}

// Drops the declared parameters too, so they must be added again before the next parse().
void CommandLine::clear() {
    m_parameters.clear();
    m_values.clear();
    m_position = 0;
}

const util::String& CommandLine::getUsage(bool withHidden) {
    m_usage = "\nAvailable options:\n";
    for (const auto& parameter : m_parameters) {
        if (!parameter->isHidden()) {
            m_usage.append(parameter->getUsageLine());
        }
    }
    if (withHidden) {
        m_usage.append("\nHidden options:\n");
        for (const auto& parameter : m_parameters) {
            if (parameter->isHidden()) {
                m_usage.append(parameter->getUsageLine());
            }
        }
    }
    m_usage.append("\n");
    return m_usage;
}

}  // namespace apputil

#pragma once

#include <memory>
#include <vector>

#include "apputil/ConfValue.h"
#include "util/String.h"

namespace apputil {

// A parameter a program declares on its command line: its name (may end in '*' to accept every name with
// that start), its usage line and whether the usage text hides it.
class Parameter {
public:
    virtual ~Parameter() = default;
    virtual util::String getName() const = 0;
    virtual util::String getUsageLine() const = 0;
    virtual bool isHidden() const = 0;
};

// A program's argument vector as named settings. "-name=value", "-name value" and a lone "-name" give one
// value each, a lone value without a pending option has an empty name, "-vmargs" makes the following values
// Java VM arguments. Options that no declared parameter accepts are stored with type 5.
class CommandLine {
public:
    CommandLine();
    virtual ~CommandLine();
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    // Parses the elements after the program name; always true. An element that is empty after trimming
    // throws util::OutOfRangeException, the values before it stay stored.
    bool parse(int count, const char* const* vector);
    // Adds a value: an option given twice takes the new value (and the warning text says so), except the
    // names "server", "-add-opens" and "-add-modules" and unnamed values, which may repeat. Always true.
    bool addValue(const ConfValue& value);
    bool matchesParameter(const ConfValue& value) const;

    ConfValue* getValue(const util::String& name) const;
    const ConfValue& getValueOrEmpty(const util::String& name) const;
    bool hasValue(const util::String& name) const { return getValue(name) != nullptr; }
    int size() const { return static_cast<int>(m_values.size()); }
    ConfValue* first();
    ConfValue* next();

    // Takes ownership of the parameter.
    void addParameter(Parameter* parameter);
    Parameter* findParameter(const util::String& name) const;
    bool isParameterWithoutUsage(const util::String& name) const;
    void clear();
    const util::String& getUsage(bool withHidden);
    // The last warning of addValue; empty when none.
    const util::String& getWarning() const { return m_warning; }

private:
    ConfValue m_empty;
    std::vector<std::unique_ptr<Parameter>> m_parameters;
    std::vector<std::unique_ptr<ConfValue>> m_values;
    util::String m_usage;
    util::String m_warning;
    size_t m_position;
};

}  // namespace apputil

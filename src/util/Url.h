#pragma once

#include "util/Map.h"
#include "util/String.h"

namespace util {

// An absolute URL split into scheme, host (with its port), path, query and fragment. The text is rebuilt
// after a part changed; the query parameters are decoded into a map on first use.
class Url {
public:
    using ParameterMap = Map<String, String>;

    Url();
    // All parts copied; the parameter map is copied entry by entry (or left out when the source has none).
    Url(const Url& other);
    Url& operator=(const Url& other);
    ~Url();

    // Splits url ("scheme://host[/path][?query][#fragment]"). A URL without "://", with nothing before it or
    // with an empty host is refused (false): it keeps the text and the fragment, its other parts are empty.
    bool parse(const String& url);

    const String& getScheme() const { return m_scheme; }
    const String& getHost() const { return m_host; }
    const String& getPath() const { return m_path; }
    const String& getQuery() const { return m_query; }
    const String& getFragment() const { return m_fragment; }

    void setScheme(const String& scheme);
    void setHost(const String& host);
    void setPath(const String& path);
    // Replaces the query and drops the decoded parameters.
    void setQuery(const String& query);
    void setFragment(const String& fragment);

    // The URL text; after a change it is rebuilt as scheme "://" host path ["?" query] ["#" fragment].
    String toString() const;

    // value is cleared; true with the decoded value when the query has a parameter called name (names are
    // compared after decoding the query, name itself is taken as is). A name repeated in the query gives its
    // last value; "a=1=2" (more than one "=") is left out.
    bool getParameter(const String& name, String& value);

    // Form encoding: ASCII letters, digits and "*-._" stay, a space becomes "+", every other byte "%XX".
    static String urlEncode(const String& text);
    // Every byte at or below 32 as a signed char (controls, space, bytes from 0x80 on) becomes "%XX".
    static String escapeControlCharacters(const String& text);
    // "+" becomes a space and "%XX" (two hex digits) the byte; any other "%" stays as it is.
    static String urlDecode(const String& text);

private:
    void buildParameters();

    mutable bool m_dirty;
    mutable String m_text;
    String m_scheme;
    String m_host;
    String m_path;
    String m_query;
    String m_fragment;
    ParameterMap* m_parameters;
};

}  // namespace util

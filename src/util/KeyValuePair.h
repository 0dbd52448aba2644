#pragma once

namespace util {

// A key and its value, kept together (pooled pairs of the web request attachments).
template <typename K, typename V>
struct KeyValuePair {
    K m_key;
    V m_value;
};

}  // namespace util

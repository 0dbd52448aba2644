// Feeds arbitrary bytes to the settings file reader and to the Collector peer list reader: neither may
// crash or hang, and no endpoint that breaks the validation rules may come out of a peer list.
#include <apr_general.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "agent/CollectorPeerList.h"
#include "agent/ConfigFile.h"
#include "agent/Configuration.h"
#include "agent/EndPoint.h"
#include "util/Exceptions.h"
#include "util/Log.h"
#include "util/String.h"

namespace {

// The peer list reader reads from a path: each input goes to a file in a fresh private directory, removed
// again right after the read.
class ScratchFile {
public:
    ScratchFile(const uint8_t* data, size_t size) {
        char directory[] = "/tmp/qvfuzz.XXXXXX";
        if (mkdtemp(directory) == nullptr) {
            return;
        }
        m_directory = directory;
        m_path = m_directory + "/peers";
        FILE* file = fopen(m_path.c_str(), "wb");
        if (file == nullptr) {
            return;
        }
        const bool written = fwrite(data, 1, size, file) == size;
        m_ok = fclose(file) == 0 && written;
    }
    ~ScratchFile() {
        if (!m_path.empty()) {
            unlink(m_path.c_str());
        }
        if (!m_directory.empty()) {
            rmdir(m_directory.c_str());
        }
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    bool ok() const { return m_ok; }
    const std::string& path() const { return m_path; }

private:
    std::string m_directory;
    std::string m_path;
    bool m_ok = false;
};

void checkEndPoints(const agent::CollectorGroups& groups) {
    for (const agent::CollectorGroup& group : groups) {
        if (group.isEmpty()) {
            abort();
        }
        for (const agent::EndPoint& endPoint : group) {
            if (!endPoint.isValid()) {
                abort();
            }
        }
    }
}

void fuzzSettings(const uint8_t* data, size_t size) {
    agent::ConfigFile file;
    file.registerDirective("section", false, true);
    try {
        file.parse(reinterpret_cast<const char*>(data), static_cast<int64_t>(size), "fuzz", nullptr);
    } catch (const agent::config::ConfigException&) {
        return;
    }
    // The directives applied to a configuration: refused values keep the previous ones.
    {
        agent::Configuration configuration(nullptr, "qvagentcore");
        try {
            configuration.applyConfigSection(*file.getRootSection());
        } catch (const agent::config::ConfigException&) {
        }
        if (configuration.getLogFileSize() < 0 || !util::Log::isValidLevel(configuration.getFileLogLevel())) {
            abort();
        }
    }
    // The value readers on every directive of the tree.
    const agent::config::ConfigNode* node = file.getRootSection()->getFirstChild();
    while (node != nullptr) {
        agent::ConfigFile::getBoolValue(node, false);
        agent::ConfigFile::getIntValue(node, 0);
        const int64_t bytes = agent::ConfigFile::getSizeValue(node, 1);
        if (bytes < 0) {
            abort();
        }
        const int32_t level = agent::ConfigFile::getLevelValue(node, 4);
        if (level < 0 || level > 8) {
            abort();
        }
        if (node->getFirstChild() != nullptr) {
            node = node->getFirstChild();
            continue;
        }
        while (node != nullptr && node->getNextSibling() == nullptr) {
            node = node->getParent();
        }
        if (node != nullptr) {
            node = node->getNextSibling();
        }
    }
}

void fuzzPeerList(const uint8_t* data, size_t size) {
    agent::CollectorGroups groups;
    // the whole input as one Collector text
    agent::CollectorGroup list;
    agent::CollectorPeerList::parseEndPointList(
        util::String(reinterpret_cast<const char*>(data), static_cast<int>(size)), list,
        agent::EndPoint::kDefaultCollectorPort, nullptr);
    groups.add(list);
    if (list.isEmpty()) {
        groups.removeAt(0);
    }
    checkEndPoints(groups);
    // the input as a peer list file
    ScratchFile file(data, size);
    if (!file.ok()) {
        return;
    }
    agent::CollectorGroups loaded;
    try {
        agent::CollectorPeerList::loadServers(file.path().c_str(), loaded, nullptr);
    } catch (const std::exception&) {
        return;
    }
    checkEndPoints(loaded);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return apr_initialize() == APR_SUCCESS ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 200000) {
        return 0;
    }
    // The first byte picks the reader; the rest is the file.
    if ((data[0] & 1) == 0) {
        fuzzSettings(data + 1, size - 1);
    } else {
        fuzzPeerList(data + 1, size - 1);
    }
    return 0;
}

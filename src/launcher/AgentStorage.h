#pragma once

#include <apr_errno.h>
#include <apr_pools.h>

#include <cstdint>

#include "util/AbstractBin.h"
#include "util/AprPool.h"
#include "util/ArrayList.h"
#include "util/String.h"
#include "util/Version.h"

namespace agent {
class Configuration;
}

namespace launcher {

class Bootstrap;

// The operating-system kind, architecture kind and pointer bits an agent library is built for.
struct PlatformKinds {
    int32_t m_osType;
    int32_t m_architecture;
    int32_t m_pointerBits;

    // The kinds of this build.
    static PlatformKinds ofThisBuild();
    // "<os>-<architecture>-<bits>", e.g. "linux-x86-64".
    util::String toString() const;
};

// The agent storage directory as the launcher uses it: the downloaded agent libraries below
// "agent/downloads", the local module places and the trust rules for every library the launcher may load.
//
// A library is used only when it is a regular file (not a link) that belongs to the effective user or root
// and that neither group nor others may write, inside one of the trusted places:
//   - the download folder of the storage (for the storage path S: S/agent/downloads/...),
//   - the local library folder (D/agent/lib/ or D/agent/lib64/, D the storage derived from the launcher's
//     own path, else S),
//   - the folder of the launcher's executable (E/<platform>/<file>), never the current directory.
// Every folder from the place's root down to the library must be a real folder (not a link) of the same
// owners and without group or world write; the root itself must be such a folder too. A library or folder
// that breaks a rule is refused with a warning. Folders and files the storage creates get private
// permissions (StoragePaths::getPrivatePermissions).
//
// Used on one thread (the one that runs the bootstrap).
class AgentStorage {
public:
    static constexpr const char* kBrisquelSubPath = "bris/quel";
    static constexpr const char* kVersionedSubPath = "zelmok/native";
    static constexpr const char* kLegacySubPath = "native";
    static constexpr const char* kBrisquelMarker = "/bris/quel/";
    // Digests are read in blocks of this size.
    static constexpr int kHashBlockSize = 65536;
    static constexpr int kDigestSize = 16;
    // The status of a digest that does not match. APR has the same number (APR_EMISMATCH) for passwords
    // that differ: describeStatus names it for what it means here.
    static constexpr apr_status_t kDigestMismatch = 70024;
    // The status of a library, folder or path that the trust rules refuse (EACCES).
    static constexpr apr_status_t kRefused = APR_FROM_OS_ERROR(13);

    // The storage paths of the configuration; the launcher's own path is the bootstrap's agent path. Logs
    // "Using %s as Agent storage" at info level.
    AgentStorage(Bootstrap& bootstrap, agent::Configuration& configuration, apr_pool_t* parent);
    // The same with the two storage paths given (the second may be empty).
    AgentStorage(Bootstrap& bootstrap, const util::String& storagePath, const util::String& agentStoragePath,
                 apr_pool_t* parent);
    virtual ~AgentStorage();
    AgentStorage(const AgentStorage&) = delete;
    AgentStorage& operator=(const AgentStorage&) = delete;

    // The storage path, absolute and normalised.
    const util::String& getStoragePath() const { return m_storagePath; }
    // The storage derived from the launcher's path (absolute), or empty.
    const util::String& getAgentStoragePath() const { return m_agentStoragePath; }
    // S/agent/downloads.
    util::String getDownloadsPath() const;

    // S/agent/downloads/<sub-path>/<version>/<platform>/<file>; the sub-path is "bris/quel" for the newer
    // product, else "zelmok/native" from version 7.0.0.0 on and "native" below. Empty when the file name is
    // not a plain file name (isSafeFileName) or a part of the version is negative.
    util::String getVersionedAgentPath(const util::Version& version, bool brisquel,
                                       const util::String& libraryFileName,
                                       const PlatformKinds& platform) const;

    // 0 when path names a library the launcher may load (see the class comment) that opens for reading;
    // otherwise the status of the failed open (not found: APR_ENOENT) or kRefused, with a warning.
    apr_status_t isReadable(const util::String& path);
    // isReadable, then, with a digest, checkHash.
    apr_status_t checkAgentBinary(const util::String& path, const util::AbstractBin* digest);
    // 0 when the MD5 digest of the whole file equals the digest (length and bytes); kDigestMismatch when
    // not, with the warning "checkHash(): downloaded Agent has different hash"; the status of a failed open
    // or read with the warning "checkHash(): unable to hash downloaded Agent: %s". Links are not followed.
    apr_status_t checkHash(const util::String& path, const util::AbstractBin& digest);
    // 0 when the MD5 digest of everything the descriptor reads from its current position equals the digest
    // (length and bytes); kDigestMismatch when not; the status of a failed read. Logs nothing.
    static apr_status_t checkDigestOfDescriptor(int fd, const util::AbstractBin& digest);

    // Creates the missing folders up to the parent of path with private permissions; every folder of the
    // parent's chain must then be trusted (kRefused otherwise). Only inside the download folder.
    apr_status_t createPath(const util::String& path);
    // createPath, then storeLibrary.
    apr_status_t store(const util::String& path, const util::AbstractBin* digest,
                       const util::AbstractBin& bytes);
    // Replaces the library at path: the bytes go to a new private temporary file next to it (created
    // exclusively, never through a link), are flushed, the digest of the temporary file is checked, and only
    // then is it renamed over path. On any failure the temporary file is removed and the previous library
    // stays. A missing digest or one of the wrong size is refused (kDigestMismatch): downloaded code is never
    // stored unchecked.
    apr_status_t storeLibrary(const util::String& path, const util::AbstractBin* digest,
                              const util::AbstractBin& bytes);

    // The local module: E/<platform>/<file>, else D/agent/lib[64]/<file> (64 for 64-bit platforms); the
    // first that isReadable accepts, or empty.
    util::String getLocalAgentPath(const util::String& libraryFileName, const PlatformKinds& platform);
    // The newest library below zelmok/native, else the newest below native under 7.0.0.0, else the local
    // module; empty when none. The newer product's folder is not searched, digests are not checked.
    util::String findLatestAgentBinary(const util::String& libraryFileName, const PlatformKinds& platform);
    // The library <directory>/<version>/<platform>/<file> of the highest version below upperBound that
    // isReadable accepts; only folders whose whole name is a version (parseVersionName) count; ties keep the
    // first found. Empty when none.
    util::String scanLastestAgentVersion(const util::String& directory, const util::String& libraryFileName,
                                         const PlatformKinds& platform, const util::Version& upperBound);

    // The text of a status of the storage steps: "downloaded Agent has different hash" for kDigestMismatch,
    // else APR's error text.
    static util::String describeStatus(apr_status_t status);

    // True when path is below S/agent/downloads.
    bool isInDownloads(const util::String& path) const;
    // True when the path contains "/bris/quel/".
    static bool isBrisquelPath(const util::String& path);
    // Exactly four numbers separated by '.', each of decimal digits only without a needless leading zero and
    // within the int32 range: "7.2.0.1697". Anything else (three parts, signs, blanks, suffixes) is false.
    static bool parseVersionName(const char* name, util::Version& version);
    // A text that may stand in a file name: not empty, not "." and without '/', "..", NUL or control
    // characters.
    static bool isSafeFileName(const util::String& name);

    // 0 when anchor is a trusted folder (links followed) and every entry below it down to path is a trusted
    // folder that is not a link, path itself a trusted regular file (isFile) or folder. APR_ENOENT when an
    // entry is missing; kRefused with the reason otherwise (also when path is not below anchor).
    static apr_status_t checkTrustedChain(const util::String& anchor, const util::String& path, bool isFile,
                                          util::String& reason);
    // The root of the trusted place that holds path (see the class comment), or empty when none does.
    util::String findTrustedRoot(const util::String& path) const;

protected:
    // Called when the temporary file of storeLibrary is complete and its digest matched, right before it
    // replaces the library.
    virtual void onLibraryVerified(const util::String& temporaryPath);

private:
    void init();
    // The places a library may come from: (root, folder below which the library lies).
    struct TrustedPlace {
        util::String m_root;
        util::String m_folder;
    };

    Bootstrap& m_bootstrap;
    util::AprPool m_pool;
    util::String m_storagePath;
    util::String m_agentStoragePath;
    util::String m_executableFolder;
    util::ArrayList<TrustedPlace> m_places;
};

}  // namespace launcher

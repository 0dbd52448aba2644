/*
 * Decides which agent library files on disk may be loaded and puts downloaded ones in place.
 * Construction makes the paths absolute and fills m_places, which isReadable consults through
 * findTrustedRoot before checkTrustedChain walks the path entry by entry. The searches for a
 * downloaded or local library pass their candidates through isReadable. Storing first creates the
 * folders, then writes a temporary file that is hashed before it replaces the target. Outcomes
 * travel as status codes; the static checks only fill a reason text, and the instance methods log
 * it.
 */
#include "launcher/AgentStorage.h"

#include <apr_file_info.h>
#include <apr_file_io.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <vector>

#include "agent/StoragePaths.h"
#include "launcher/Bootstrap.h"
#include "util/AprException.h"
#include "util/FileUtil.h"
#include "util/Log.h"
#include "util/Md5Digest.h"
#include "util/Path.h"
#include "util/PlatformInfo.h"
#include "util/String.h"

namespace launcher {

namespace {

const util::Version kFirstVersionedRelease(7, 0, 0, 0);
const util::Version kNoUpperBound(INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX);

// An absolute, normalised form of path (relative paths taken from the working directory).
util::String absolutePath(const util::String& path) {
    // Empty stays empty instead of becoming the working directory, because init tests for
    // emptiness to tell an absent path.
    if (path.isEmpty()) {
        return path;
    }
    if (util::Path::isAbsolute(path)) {
        return util::Path::normalize(path);
    }
    try {
        return util::Path::resolve(path, util::Path::getCurrentDirectory());
    } catch (const std::exception&) {
        return util::Path::normalize(path);
    }
}

// True when path lies below folder (both normalised).
bool isBelow(const util::String& path, const util::String& folder) {
    if (folder.isEmpty() || path.length() <= folder.length() + 1 || !path.startsWith(folder)) {
        return false;
    }
    // The character after the prefix must be a slash, so /opt/agentx does not count as below
    // /opt/agent.
    return folder.equals("/") || path.charAt(folder.length()) == '/';
}

// One decimal number of a version name: digits only, no needless leading zero, within int32.
bool parseVersionPart(const char* begin, const char* end, int32_t& value) {
    if (end - begin > 1 && *begin == '0') {
        return false;
    }
    return util::String::parseDigits(begin, end, value);
}

}  // namespace

PlatformKinds PlatformKinds::ofThisBuild() {
    return PlatformKinds{util::PlatformInfo::getOsType(), util::PlatformInfo::getArchitecture(),
                         util::PlatformInfo::getPointerBits()};
}

util::String PlatformKinds::toString() const {
    return util::PlatformInfo::formatPlatformString(m_osType, m_architecture, m_pointerBits);
}

AgentStorage::AgentStorage(Bootstrap& bootstrap, agent::Configuration& configuration, apr_pool_t* parent)
    : m_bootstrap(bootstrap), m_pool(parent, "AgentStorage_pool") {
    m_storagePath = agent::getStoragePath(configuration, m_pool.get());
    m_agentStoragePath = agent::getStorageFromAgentPath(configuration, m_pool.get());
    init();
}

AgentStorage::AgentStorage(Bootstrap& bootstrap, const util::String& storagePath,
                           const util::String& agentStoragePath, apr_pool_t* parent)
    : m_bootstrap(bootstrap),
      m_pool(parent, "AgentStorage_pool"),
      m_storagePath(storagePath),
      m_agentStoragePath(agentStoragePath) {
    init();
}

AgentStorage::~AgentStorage() = default;

// Both constructors call this once the raw paths are set. The paths are made absolute first,
// because the places are built from them by concatenation and isBelow later compares nothing but
// text.
void AgentStorage::init() {
    m_storagePath = absolutePath(m_storagePath);
    m_agentStoragePath = absolutePath(m_agentStoragePath);
    const util::String executable = absolutePath(m_bootstrap.getAgentPath());
    if (!executable.isEmpty()) {
        m_executableFolder = util::Path::getParent(executable);
    }
    // The storage derived from the launcher's path wins when present. getLocalAgentPath repeats
    // this choice, and the two must agree, or its candidate falls outside the folders registered
    // here.
    const util::String& local = m_agentStoragePath.isEmpty() ? m_storagePath : m_agentStoragePath;
    // The root is the whole storage path, not the download folder, so the chain check also covers
    // the folders between the two. Where folders nest, findTrustedRoot returns the root of the
    // place added first.
    m_places.add(TrustedPlace{m_storagePath, getDownloadsPath()});
    m_places.add(TrustedPlace{local, local + "/agent/lib"});
    m_places.add(TrustedPlace{local, local + "/agent/lib64"});
    if (!m_executableFolder.isEmpty()) {
        m_places.add(TrustedPlace{m_executableFolder, m_executableFolder});
    }
    m_bootstrap.logAt(util::Log::kInfo, "Using %s as Agent storage", m_storagePath.c_str());
}

void AgentStorage::onLibraryVerified(const util::String&) {}

util::String AgentStorage::getDownloadsPath() const {
    return m_storagePath + "/" + agent::getDownloadsSubPath();
}

util::String AgentStorage::getVersionedAgentPath(const util::Version& version, bool brisquel,
                                                 const util::String& libraryFileName,
                                                 const PlatformKinds& platform) const {
    if (!isSafeFileName(libraryFileName) || version.getMajor() < 0 || version.getMinor() < 0 ||
        version.getRevision() < 0 || version.getBuild() < 0) {
        return util::String();
    }
    const char* subPath = brisquel                                       ? kBrisquelSubPath
                          : version.compare(kFirstVersionedRelease) >= 0 ? kVersionedSubPath
                                                                         : kLegacySubPath;
    util::String path;
    path.format("%s/%s/%s/%s/%s/%s", m_storagePath.c_str(), agent::getDownloadsSubPath(), subPath,
                version.toString().c_str(), platform.toString().c_str(), libraryFileName.c_str());
    return path;
}

bool AgentStorage::isInDownloads(const util::String& path) const {
    return isBelow(util::Path::normalize(path), getDownloadsPath());
}

util::String AgentStorage::findTrustedRoot(const util::String& path) const {
    // isBelow compares plain text, so the path has to be normalised first. The result is the
    // place's root, not its folder, since isReadable starts the chain check there.
    const util::String normalized = util::Path::normalize(path);
    for (const TrustedPlace& place : m_places) {
        // An unset storage path leaves a place with an empty root; skipping it keeps an empty
        // return value meaning that no place matched.
        if (!place.m_root.isEmpty() && isBelow(normalized, place.m_folder)) {
            return place.m_root;
        }
    }
    return util::String();
}

apr_status_t AgentStorage::checkTrustedChain(const util::String& anchor, const util::String& path,
                                             bool isFile, util::String& reason) {
    const util::String normalized = util::Path::normalize(path);
    // The anchor itself is acceptable only when a folder is asked for: createPath ends up there
    // when nothing exists below the storage path yet.
    if (!util::Path::isAbsolute(anchor) ||
        !(isBelow(normalized, anchor) || (!isFile && normalized == anchor))) {
        reason.format("not inside %s", anchor.c_str());
        return kRefused;
    }
    if (!agent::StoragePaths::isTrustedDirectory(anchor, reason)) {
        reason = util::String("folder ") + anchor + ": " + reason;
        return kRefused;
    }
    // position rests on the slash after the prefix already checked. With anchor /var/q and path
    // /var/q/agent/x.so it starts at 6, the first entry is /var/q/agent (next is 12), and the
    // second is the whole path (next is 17), which is the last. For the anchor / it starts at 0,
    // on the slash itself.
    int position = anchor.equals("/") ? 0 : anchor.length();
    while (position < normalized.length()) {
        int next = normalized.indexOf('/', position + 1);
        const bool last = next < 0;
        if (last) {
            next = normalized.length();
        }
        const util::String entry = normalized.substring(0, next);
        struct stat info;
        // lstat looks at the entry itself, so a symbolic link is seen as one and fails the type
        // test below instead of being followed.
        if (::lstat(entry.c_str(), &info) != 0) {
            // errno is copied before the formatting calls can overwrite it. It is returned instead
            // of kRefused, so isReadable can tell an absent file from a refused one.
            const int error = errno;
            reason.format("%s: %s", entry.c_str(), util::getAprErrorText(APR_FROM_OS_ERROR(error)).c_str());
            return APR_FROM_OS_ERROR(error);
        }
        const bool wantFile = last && isFile;
        if (wantFile ? !S_ISREG(info.st_mode) : !S_ISDIR(info.st_mode)) {
            reason.format("%s is %s", entry.c_str(),
                          S_ISLNK(info.st_mode) ? "a symbolic link"
                          : wantFile            ? "not a regular file"
                                                : "not a folder");
            return kRefused;
        }
        util::String why;
        if (!agent::StoragePaths::isTrustedOwnerAndMode(info.st_uid, info.st_mode, why)) {
            reason = entry + " is " + why;
            return kRefused;
        }
        position = next;
    }
    return APR_SUCCESS;
}

apr_status_t AgentStorage::isReadable(const util::String& path) {
    const util::String normalized = absolutePath(path);
    const util::String root = findTrustedRoot(normalized);
    if (root.isEmpty()) {
        m_bootstrap.logAt(util::Log::kWarning, "Refusing agent library %s: outside of the agent storage",
                          normalized.c_str());
        return kRefused;
    }
    util::String reason;
    apr_status_t status = checkTrustedChain(root, normalized, true, reason);
    // A refusal is a warning, another failure only debug output, because the local lookup and the
    // version scan probe paths that may not exist.
    if (status == kRefused) {
        m_bootstrap.logAt(util::Log::kWarning, "Refusing agent library %s: %s", normalized.c_str(),
                          reason.c_str());
        return status;
    }
    if (status != APR_SUCCESS) {
        m_bootstrap.debug("Agent library %s not usable: %s", normalized.c_str(), reason.c_str());
        return status;
    }
    int fd = -1;
    status = util::openRegularFile(normalized.c_str(), fd);
    util::FdCloser closer(fd);
    return status;
}

apr_status_t AgentStorage::checkAgentBinary(const util::String& path, const util::AbstractBin* digest) {
    const apr_status_t status = isReadable(path);
    if (status != APR_SUCCESS || digest == nullptr) {
        return status;
    }
    return checkHash(path, *digest);
}

apr_status_t AgentStorage::checkDigestOfDescriptor(int fd, const util::AbstractBin& digest) {
    util::Md5Digest md5;
    // The whole file, however the reads are cut.
    std::vector<uint8_t> block(kHashBlockSize);
    // read may deliver fewer bytes than asked, so only a return of zero ends the file; EINTR
    // repeats the call with nothing hashed. A file of 150000 bytes read in full blocks arrives as
    // 65536, 65536 and 18928 bytes.
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return APR_FROM_OS_ERROR(errno);
        }
        if (n == 0) {
            break;
        }
        md5.update(block.data(), static_cast<int32_t>(n));
    }
    uint8_t actual[util::Md5Digest::kDigestSize];
    md5.final(actual);
    // The length is compared first, so memcmp cannot read past the end of a digest shorter than
    // actual.
    if (digest.getLength() != static_cast<uint32_t>(util::Md5Digest::kDigestSize) ||
        std::memcmp(actual, digest.getData(), sizeof(actual)) != 0) {
        return kDigestMismatch;
    }
    return APR_SUCCESS;
}

apr_status_t AgentStorage::checkHash(const util::String& path, const util::AbstractBin& digest) {
    int fd = -1;
    apr_status_t status = util::openRegularFile(path.c_str(), fd);
    util::FdCloser closer(fd);
    if (status == APR_SUCCESS) {
        status = checkDigestOfDescriptor(fd, digest);
    }
    if (status == kDigestMismatch) {
        m_bootstrap.logAt(util::Log::kWarning, "checkHash(): downloaded Agent has different hash");
    } else if (status != APR_SUCCESS) {
        m_bootstrap.logAt(util::Log::kWarning, "checkHash(): unable to hash downloaded Agent: %s",
                          util::getAprErrorText(status).c_str());
    }
    return status;
}

apr_status_t AgentStorage::createPath(const util::String& path) {
    const util::String normalized = absolutePath(path);
    if (!isBelow(normalized, getDownloadsPath())) {
        m_bootstrap.logAt(util::Log::kWarning, "Refusing to create %s: outside of the agent download folder",
                          normalized.c_str());
        return kRefused;
    }
    const util::String parent = util::Path::getParent(normalized);
    // The folders that exist already must be trusted before anything is made below them.
    util::String existing = parent;
    struct stat info;
    while (existing.length() > m_storagePath.length() && ::lstat(existing.c_str(), &info) != 0 &&
           errno == ENOENT) {
        existing = util::Path::getParent(existing);
    }
    util::String reason;
    apr_status_t status = checkTrustedChain(m_storagePath, existing, false, reason);
    if (status == APR_SUCCESS) {
        status = util::Path::makeDirectories(
            parent, agent::StoragePaths::getPrivatePermissions(parent, m_pool.get(), true), m_pool.get());
        // A failure to create folders keeps its own status and is not logged here, whereas a chain
        // failure of either pass becomes kRefused.
        if (status != APR_SUCCESS) {
            return status;
        }
        // The first pass covered only the folders that existed beforehand; this one also takes in
        // those that makeDirectories has just added.
        status = checkTrustedChain(m_storagePath, parent, false, reason);
    }
    if (status != APR_SUCCESS) {
        m_bootstrap.logAt(util::Log::kWarning, "Refusing agent library folder %s: %s", parent.c_str(),
                          reason.c_str());
        return kRefused;
    }
    m_bootstrap.debug("Creating path %s succeeded", normalized.c_str());
    return APR_SUCCESS;
}

apr_status_t AgentStorage::store(const util::String& path, const util::AbstractBin* digest,
                                 const util::AbstractBin& bytes) {
    const apr_status_t status = createPath(path);
    return status != APR_SUCCESS ? status : storeLibrary(path, digest, bytes);
}

apr_status_t AgentStorage::storeLibrary(const util::String& path, const util::AbstractBin* digest,
                                        const util::AbstractBin& bytes) {
    const util::String target = absolutePath(path);
    // Tested before anything is written, because the callback below dereferences the digest
    // without a test of its own.
    if (digest == nullptr || digest->getLength() != static_cast<uint32_t>(kDigestSize)) {
        m_bootstrap.logAt(util::Log::kWarning, "Refusing to store agent library %s without a valid digest",
                          target.c_str());
        return kDigestMismatch;
    }
    const util::String parent = util::Path::getParent(target);
    util::String reason;
    apr_status_t status = isBelow(target, getDownloadsPath())
                              ? checkTrustedChain(m_storagePath, parent, false, reason)
                              : kRefused;
    if (status != APR_SUCCESS) {
        m_bootstrap.logAt(util::Log::kWarning, "Refusing to store agent library %s: %s", target.c_str(),
                          reason.isEmpty() ? "outside of the agent download folder" : reason.c_str());
        return status;
    }
    try {
        util::writeFileAtomically(target.c_str(), bytes.getData(), bytes.getLength(), m_pool.get(),
                                  agent::StoragePaths::getPrivatePermissions(target, m_pool.get(), false),
                                  [this, digest](const char* temporary) -> int32_t {
                                      // Hashing reads the temporary file back, so the digest is
                                      // compared with what was written and not with the bytes in
                                      // memory.
                                      const apr_status_t checked = checkHash(temporary, *digest);
                                      if (checked == APR_SUCCESS) {
                                          onLibraryVerified(temporary);
                                      }
                                      return checked;
                                  });
    } catch (const util::AprException& e) {
        return e.getStatus();
    }
    return APR_SUCCESS;
}

util::String AgentStorage::getLocalAgentPath(const util::String& libraryFileName,
                                             const PlatformKinds& platform) {
    if (!isSafeFileName(libraryFileName)) {
        return util::String();
    }
    util::String candidates[2];
    if (!m_executableFolder.isEmpty()) {
        candidates[0].format("%s/%s/%s", m_executableFolder.c_str(), platform.toString().c_str(),
                             libraryFileName.c_str());
    }
    const util::String& local = m_agentStoragePath.isEmpty() ? m_storagePath : m_agentStoragePath;
    candidates[1].format("%s/agent/lib%s/%s", local.c_str(), platform.m_pointerBits == 64 ? "64" : "",
                         libraryFileName.c_str());
    for (const util::String& candidate : candidates) {
        if (!candidate.isEmpty() && isReadable(candidate) == APR_SUCCESS) {
            return candidate;
        }
    }
    return util::String();
}

util::String AgentStorage::findLatestAgentBinary(const util::String& libraryFileName,
                                                 const PlatformKinds& platform) {
    const util::String downloads = getDownloadsPath();
    // Each source is tried only when the one before gave nothing. A download therefore wins over
    // the local module even if that one is newer, as the local module's version is not looked at.
    util::String path = scanLastestAgentVersion(downloads + "/" + kVersionedSubPath, libraryFileName,
                                                platform, kNoUpperBound);
    if (path.isEmpty()) {
        path = scanLastestAgentVersion(downloads + "/" + kLegacySubPath, libraryFileName, platform,
                                       kFirstVersionedRelease);
    }
    if (path.isEmpty()) {
        path = getLocalAgentPath(libraryFileName, platform);
    }
    return path;
}

util::String AgentStorage::scanLastestAgentVersion(const util::String& directory,
                                                   const util::String& libraryFileName,
                                                   const PlatformKinds& platform,
                                                   const util::Version& upperBound) {
    m_bootstrap.debug("scanning directory %s for latest agent version", directory.c_str());
    util::AprPool scratch(m_pool.get(), "AgentStorage_scan");
    apr_dir_t* dir = nullptr;
    apr_status_t status = apr_dir_open(&dir, directory.c_str(), scratch.get());
    if (status != APR_SUCCESS) {
        m_bootstrap.debug("scanning directory %s for latest agent version failed: %s", directory.c_str(),
                          util::getAprErrorText(status).c_str());
        return util::String();
    }
    util::Version best(0, 0, 0, 0);
    util::String result;
    const util::String platformText = platform.toString();
    apr_finfo_t entry;
    while ((status = apr_dir_read(&entry, APR_FINFO_TYPE | APR_FINFO_NAME, dir)) == APR_SUCCESS ||
           status == APR_INCOMPLETE) {
        util::Version version;
        if (entry.filetype != APR_DIR || entry.name == nullptr || !parseVersionName(entry.name, version)) {
            continue;
        }
        util::String candidate;
        candidate.format("%s/%s/%s/%s", directory.c_str(), entry.name, platformText.c_str(),
                         libraryFileName.c_str());
        if (version > best && version < upperBound && isReadable(candidate) == APR_SUCCESS) {
            best = version;
            result = candidate;
        }
    }
    // apr_dir_read reports the regular end of a directory as ENOENT, so another status is a real
    // read error. The best match so far is returned even then.
    if (!APR_STATUS_IS_ENOENT(status)) {
        m_bootstrap.logAt(util::Log::kSevere, "scanLastestAgentVersion(%s): %s", directory.c_str(),
                          util::getAprErrorText(status).c_str());
    }
    apr_dir_close(dir);
    m_bootstrap.debug("latest agent version in %s is %s", directory.c_str(), best.toString().c_str());
    return result;
}

util::String AgentStorage::describeStatus(apr_status_t status) {
    return status == kDigestMismatch ? util::String("downloaded Agent has different hash")
                                     : util::getAprErrorText(status);
}

bool AgentStorage::isBrisquelPath(const util::String& path) {
    // Looks at the text alone, so the path need not exist. The marker's closing slash keeps a
    // folder such as bris/quelx from matching.
    return path.indexOf(util::String(kBrisquelMarker)) >= 0;
}

bool AgentStorage::parseVersionName(const char* name, util::Version& version) {
    if (name == nullptr) {
        return false;
    }
    int32_t parts[4];
    const char* begin = name;
    for (int i = 0; i < 4; ++i) {
        const char* end = begin;
        while (*end != '\0' && *end != '.') {
            ++end;
        }
        // The first three parts must end at a dot and the fourth at the terminator. 7.2.0 fails at
        // i = 2, where the terminator comes too early, and 7.2.0.1.5 fails at i = 3, where a dot
        // still follows.
        if ((i < 3) != (*end == '.') || !parseVersionPart(begin, end, parts[i])) {
            return false;
        }
        begin = *end == '.' ? end + 1 : end;
    }
    // Assigned only after all four parts have passed, so the caller's value is untouched on
    // failure.
    version = util::Version(parts[0], parts[1], parts[2], parts[3]);
    return true;
}

bool AgentStorage::isSafeFileName(const util::String& name) {
    const int length = name.length();
    // A strlen below the stored length reveals an embedded NUL, which would cut the path short in
    // a C call. Two dots are refused anywhere in the name, so a..b is turned down too.
    if (length == 0 || name.equals(".") || std::strlen(name.c_str()) != static_cast<size_t>(length) ||
        name.indexOf('/') >= 0 || name.indexOf(util::String("..")) >= 0) {
        return false;
    }
    for (int i = 0; i < length; ++i) {
        // Where char is signed, bytes from 0x80 up would be negative without the cast and fail the
        // control character test, which would refuse UTF-8 names.
        const unsigned char c = static_cast<unsigned char>(name.c_str()[i]);
        if (c < 0x20 || c == 0x7f) {
            return false;
        }
    }
    return true;
}

}  // namespace launcher

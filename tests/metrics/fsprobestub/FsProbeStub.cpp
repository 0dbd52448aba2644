// A stand-in for the file system probe program in the probe's tests (it links nothing of the project and
// writes the exchange with its own code). Its behaviour at the start comes from its file name: "mute" never
// greets, "stranger" greets with other bytes, "quitter" ends at once; any other name greets as the program
// does. It then reads requests (u32 sequence, u32 length + directory, u32 length + device path; little-
// endian) and answers by the directory's last part: "hang" writes its process id into "<directory>.pid" and
// waits until it is killed, "closer" does the same after it closed its socket, "die" ends without an answer,
// "garbage" answers with another sequence, "long-link" with a link target past the limit, "chatter" with the
// answer twice; anything else with a made-up look: statvfs and stat done, fragment size 4096, 1000 blocks,
// 400 free, 300 available, the directory's device 77 and mode 040755 (with a device path also a link to
// "sda1" and the device's mode 060660, device number 8:1).
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool writeAll(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = write(1, bytes.data() + done, bytes.size() - done);
        if (written <= 0) {
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

bool readExact(char* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t got = read(0, buffer + done, size - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

bool readWord(uint32_t& value) {
    unsigned char bytes[4];
    if (!readExact(reinterpret_cast<char*>(bytes), 4)) {
        return false;
    }
    value = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
    return true;
}

bool readText(std::string& text) {
    uint32_t length = 0;
    if (!readWord(length) || length > 65536) {
        return false;
    }
    text.assign(length, '\0');
    return length == 0 || readExact(&text[0], length);
}

void word(std::string& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>(value >> (8 * i)));
    }
}

void wide(std::string& out, uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<char>(value >> (8 * i)));
    }
}

// The made-up look (see above); with a link target of the given length instead of "sda1" when linkLength.
std::string answer(uint32_t sequence, bool device, size_t linkLength = 0) {
    std::string out;
    word(out, sequence);
    word(out, device ? 1 | 2 | 4 | 8 : 1 | 2);
    // f_bsize, f_frsize, f_blocks, f_bfree, f_bavail, f_files, f_ffree, f_favail, f_fsid, f_flag, f_namemax
    for (uint64_t figure : {4096, 4096, 1000, 400, 300, 50, 20, 20, 9, 0, 255}) {
        wide(out, figure);
    }
    // st_dev, st_ino, st_mode, st_nlink, st_uid, st_gid, st_rdev, st_size of the directory, then the device
    for (uint64_t field : {77, 2, 040755, 2, 0, 0, 0, 0}) {
        wide(out, field);
    }
    for (uint64_t field :
         {5ull, 100ull, device ? 060660ull : 0ull, 1ull, 0ull, 6ull, device ? 0x801ull : 0ull, 0ull}) {
        wide(out, field);
    }
    const std::string link = linkLength > 0 ? std::string(linkLength, 'x') : device ? "sda1" : "";
    word(out, static_cast<uint32_t>(link.size()));
    out += link;
    return out;
}

std::string lastPart(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main() {
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string name = lastPart(length > 0 ? std::string(self, static_cast<size_t>(length)) : "");
    if (name == "quitter") {
        return 0;
    }
    if (name == "mute") {
        for (;;) {
            pause();
        }
    }
    if (!writeAll(name == "stranger" ? "hello!!!" : "qvfsprb1")) {
        return 1;
    }
    for (;;) {
        uint32_t sequence = 0;
        std::string directory;
        std::string device;
        if (!readWord(sequence) || !readText(directory) || !readText(device)) {
            return 0;
        }
        const std::string what = lastPart(directory);
        if (what == "hang" || what == "closer") {
            // Its process id beside the directory, for the test.
            const std::string pid = std::to_string(getpid()) + "\n";
            const int file = open((directory + ".pid").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (file >= 0) {
                const ssize_t written = write(file, pid.data(), pid.size());
                close(file);
                if (written != static_cast<ssize_t>(pid.size())) {
                    return 1;
                }
            }
            if (what == "closer") {
                close(0);
                close(1);
            }
            for (;;) {
                pause();
            }
        }
        if (what == "die") {
            return 3;
        }
        std::string out;
        if (what == "garbage") {
            out = answer(sequence + 7, !device.empty());
        } else if (what == "long-link") {
            out = answer(sequence, true, 300);
        } else if (what == "chatter") {
            out = answer(sequence, !device.empty()) + answer(sequence, !device.empty());
        } else {
            out = answer(sequence, !device.empty());
        }
        if (!writeAll(out)) {
            return 1;
        }
    }
}

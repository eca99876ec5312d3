// What the name checks' tests build: loop devices, mounts made by a shell
// command, and bytes that differ from block to block. Shared by tavikone's
// tests (clash_test.cpp) and the viewer's (view_endings_test.cpp).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "harness.h"

// Runs a shell command; its output when it fails.
inline bool shell(const std::string& command, std::string* output = nullptr) {
    std::string text;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return false;
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr) text += buf;
    bool ok = pclose(p) == 0;
    if (output != nullptr) *output = text;
    return ok;
}

// Bytes that differ from block to block, so that a comparison that reads
// the wrong place shows.
inline std::string noise(size_t n, uint32_t seed = 1) {
    std::string bytes(n, '\0');
    for (char& c : bytes) {
        seed = seed * 1103515245 + 12345;
        c = static_cast<char>(seed >> 24);
    }
    return bytes;
}

// A loop device over an image file, detached at the end. A test that only
// compares it as a device takes it `asDevice`; the others need the program
// to follow it to its backing file, which the portable build cannot.
struct LoopDevice {
    enum Use { asDevice, asItsFile };
    LoopDevice() = default;
    explicit LoopDevice(const std::string& image, Use use = asItsFile) {
        std::string out;
        if (use == asItsFile && !linuxPaths) {
            why = "the portable build, as macOS and the BSDs, has no loop devices to follow to their files";
        } else if (geteuid() != 0) {
            why = "loop devices need root";
        } else if (!shell("losetup -f --show " + image, &out)) {
            why = "losetup failed: " + out;
        } else {
            // The device's name, after any warning (an image whose size is
            // no multiple of 512 gets one).
            size_t at = out.rfind("/dev/");
            path = at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
            if (path.empty()) why = "losetup gave no device: " + out;
        }
    }
    ~LoopDevice() {
        if (!path.empty()) shell("losetup -d " + path);
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    std::string path, why;
};

// Loop devices on loop devices on an image file, the last one on top.
struct LoopChain {
    LoopChain(const std::string& image, int depth) {
        std::string below = image;
        for (int i = 0; i < depth && why.empty(); ++i) {
            devices.push_back(std::make_unique<LoopDevice>(below));
            below = devices.back()->path;
            why = devices.back()->why;
        }
    }
    ~LoopChain() {
        while (!devices.empty()) devices.pop_back(); // the top one first
    }
    std::string top() const { return devices.back()->path; }
    std::vector<std::unique_ptr<LoopDevice>> devices;
    std::string why;
};

// A mount made by a shell command, taken down at the end.
struct Mount {
    Mount(const std::string& command, const std::string& at) : at(at) {
        std::string out;
        if (geteuid() != 0) why = "mounts need root";
        else if (!shell(command, &out)) why = "cannot mount: " + out;
    }
    ~Mount() {
        if (why.empty()) shell("umount " + at);
    }
    std::string at, why;
};

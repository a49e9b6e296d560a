#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

// Classic pcap files of the IP packets the engine handles, for reading with common packet
// analysers. Every field is written in the machine's own byte order, as the format allows: the
// reader tells the order from the magic number.
namespace Pcap {

constexpr uint32_t kMagicMicroseconds = 0xA1B2C3D4;
constexpr uint16_t kVersionMajor = 2;
constexpr uint16_t kVersionMinor = 4;
constexpr uint32_t kLinkTypeRawIp = 101;  // each record starts with the IPv4 or IPv6 header
constexpr std::size_t kGlobalHeaderLength = 24;
constexpr std::size_t kRecordHeaderLength = 16;

constexpr uint32_t kDefaultSnapLength = 2048;
constexpr uint64_t kDefaultMaxFileSize = 0xA00000;  // 10 MiB
constexpr int kFileCount = 10;                      // VPN.0.pcap (current) to VPN.9.pcap (oldest)
constexpr unsigned kFileMode = 0600;                // new files: the owner's alone

// DNS answers come without an IP header; they are stored as UDP packets between two
// placeholder endpoints, from and to DnsParser::kDnsPort, so that an analyser decodes them as DNS.
constexpr std::size_t kDnsAnswerPacketCapacity = 2000;

}  // namespace Pcap

// One rotating set of capture files in a folder. Nothing is written while no file is open, and
// write errors are ignored: a capture must never disturb the traffic it records. Used from one
// thread only (the engine's event-loop thread).
class CPcapWriter {
public:
    using Clock = std::chrono::system_clock;

    explicit CPcapWriter(uint32_t snapLength = Pcap::kDefaultSnapLength,
                         uint64_t maxFileSize = Pcap::kDefaultMaxFileSize);
    ~CPcapWriter();
    CPcapWriter(const CPcapWriter&) = delete;
    CPcapWriter& operator=(const CPcapWriter&) = delete;

    // Starts capturing into directory + "/VPN.0.pcap", appending to a file already there; a new
    // file is made with Pcap::kFileMode, and a new or empty file gets the global header first.
    // The files hold the network's clear traffic, so the folder must be the node user's (or
    // root's) and writable by nobody else, and an existing VPN.0.pcap must be a regular file of
    // the node's user with no other links; it is then given Pcap::kFileMode. False, with Error()
    // telling why, when the folder or the file is refused or cannot be opened.
    bool Open(const std::string& directory);
    void Close();
    bool IsOpen() const { return mPcapFile != nullptr; }
    const std::string& Error() const { return mPcapError; }

    // A descriptor of the folder when it is fit for capture files (see Open), -1 with the reason
    // otherwise. The path is walked with CSafePath::WalkToFolder: every folder on the way must be
    // safe to look into, and the folder itself is never a symbolic link, trailing "/" or "/."
    // included. The caller closes the descriptor.
    static int OpenFolder(const std::string& directory, std::string& reason);

    // Appends one record holding the packet's first snap-length bytes, then rotates when the
    // file has grown past the size limit.
    void Write(const uint8_t* packet, std::size_t length, Clock::time_point time = Clock::now());

    // Records a DNS message received by the engine's own resolver as a UDP packet from
    // 0.0.0.0 port 53 to 0.0.0.0 port 53. A message too long for the packet buffer is skipped.
    void WriteDnsAnswer(const uint8_t* message, std::size_t length,
                        Clock::time_point time = Clock::now());

    // The global header, and raw bytes, written to the open file; false when nothing (or not
    // everything) was written.
    bool WriteHeader();
    bool WriteToFile(const void* data, std::size_t length);

    // Past the size limit: VPN.9 is removed, 8..0 become 9..1, and a fresh VPN.0 is opened.
    // When that cannot be opened, capturing stops: the handler given to OnStop is called once,
    // with Error() telling why.
    void Rotate();
    void OnStop(std::function<void()> handler);

    // directory + "/VPN." + n + ".pcap"
    std::string FileName(int n) const;

    const std::string& Directory() const { return mPcapDirectory; }
    uint32_t SnapLength() const { return mPcapSnapLength; }
    uint64_t MaxFileSize() const { return mPcapMaxFileSize; }

private:
    bool OpenCurrentFile();
    bool Refuse(int fd, const char* reason);
    static std::string BaseName(int n);

    FILE* mPcapFile = nullptr;
    // The folder as it was checked when the capture started: every later name is looked up
    // under it, so that a folder path swapped later cannot send the files elsewhere.
    int mPcapDirFd = -1;
    std::string mPcapError;
    std::function<void()> mStopHandler;
    std::string mPcapDirectory;
    uint32_t mPcapSnapLength;
    uint64_t mPcapMaxFileSize;
};

#include "PcapWriter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "IpParser.h"

namespace {

// Fields in the machine's byte order, one after the other.
template <typename T>
unsigned char* Put(unsigned char* at, T value) {
    std::memcpy(at, &value, sizeof value);
    return at + sizeof value;
}

sockaddr_storage DnsPlaceholderEndpoint() {
    sockaddr_storage storage{};
    auto& sin = reinterpret_cast<sockaddr_in&>(storage);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(Pcap::kDnsPort);
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    return storage;
}

}  // namespace

CPcapWriter::CPcapWriter(uint32_t snapLength, uint64_t maxFileSize)
    : mPcapSnapLength(snapLength), mPcapMaxFileSize(maxFileSize) {}

CPcapWriter::~CPcapWriter() { Close(); }

bool CPcapWriter::Open(const std::string& directory) {
    Close();
    mPcapDirectory = directory;
    return OpenCurrentFile();
}

void CPcapWriter::Close() {
    if (mPcapFile == nullptr) return;
    fclose(mPcapFile);
    mPcapFile = nullptr;
}

bool CPcapWriter::OpenCurrentFile() {
    // The packets are the network's clear traffic: only the owner may read them.
    int fd = open(FileName(0).c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, Pcap::kFileMode);
    if (fd < 0) return false;
    mPcapFile = fdopen(fd, "ab+");
    if (mPcapFile == nullptr) {
        int error = errno;
        close(fd);
        errno = error;
        return false;
    }
    // A file opened for appending and reading starts at position 0 whatever it holds; only the
    // end tells whether it already has a header.
    fseek(mPcapFile, 0, SEEK_END);
    if (ftell(mPcapFile) == 0) {
        WriteHeader();
        fflush(mPcapFile);
    }
    return true;
}

void CPcapWriter::Write(const uint8_t* packet, std::size_t length, Clock::time_point time) {
    if (mPcapFile == nullptr) return;
    auto sinceEpoch = time.time_since_epoch();
    auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch - seconds);
    auto captured = static_cast<uint32_t>(std::min<std::size_t>(length, mPcapSnapLength));

    unsigned char header[Pcap::kRecordHeaderLength];
    unsigned char* at = Put(header, static_cast<uint32_t>(seconds.count()));
    at = Put(at, static_cast<uint32_t>(micros.count()));
    at = Put(at, captured);
    Put(at, static_cast<uint32_t>(length));

    if (WriteToFile(header, sizeof header)) fflush(mPcapFile);
    if (WriteToFile(packet, captured)) fflush(mPcapFile);
    Rotate();
}

void CPcapWriter::WriteDnsAnswer(const uint8_t* message, std::size_t length,
                                 Clock::time_point time) {
    if (mPcapFile == nullptr) return;
    const sockaddr_storage endpoint = DnsPlaceholderEndpoint();
    unsigned char packet[Pcap::kDnsAnswerPacketCapacity];
    unsigned long headerLength = 0;
    if (!IpParser::ComposeIpPacket(endpoint, endpoint, IpParser::kProtocolUdp, message, length,
                                   true, packet, sizeof packet, headerLength)) {
        return;
    }
    Write(packet, headerLength + length, time);
}

bool CPcapWriter::WriteHeader() {
    unsigned char header[Pcap::kGlobalHeaderLength];
    unsigned char* at = Put(header, Pcap::kMagicMicroseconds);
    at = Put(at, Pcap::kVersionMajor);
    at = Put(at, Pcap::kVersionMinor);
    at = Put(at, int32_t{0});   // time zone offset
    at = Put(at, uint32_t{0});  // timestamp accuracy
    at = Put(at, mPcapSnapLength);
    Put(at, Pcap::kLinkTypeRawIp);
    return WriteToFile(header, sizeof header);
}

bool CPcapWriter::WriteToFile(const void* data, std::size_t length) {
    if (mPcapFile == nullptr) return false;
    return fwrite(data, 1, length, mPcapFile) == length;
}

void CPcapWriter::Rotate() {
    if (mPcapFile == nullptr) return;
    long position = ftell(mPcapFile);
    if (position < 0 || static_cast<uint64_t>(position) <= mPcapMaxFileSize) return;
    Close();
    // Failures are ignored: a missing older file just leaves a gap in the numbers.
    remove(FileName(Pcap::kFileCount - 1).c_str());
    for (int n = Pcap::kFileCount - 2; n >= 0; --n) {
        rename(FileName(n).c_str(), FileName(n + 1).c_str());
    }
    OpenCurrentFile();
}

std::string CPcapWriter::FileName(int n) const {
    return mPcapDirectory + "/VPN." + std::to_string(n) + ".pcap";
}

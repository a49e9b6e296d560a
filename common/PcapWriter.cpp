#include "PcapWriter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "DnsParser.h"
#include "IpParser.h"
#include "SafePath.h"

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
    sin.sin_port = htons(DnsParser::kDnsPort);
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    return storage;
}

// Why a folder may not hold capture files, or null when it may. Anyone who can write into the
// folder could plant a link or a file of their own under the next file's name, or take the files
// away, so only the node's user and root may: no group at all, whoever it is. An access-control
// list that lets anyone else write shows in the group bits, which are then its mask; one that
// cannot be read is refused alike.
const char* FolderRefusal(const CSafePath::SFolder& folder) {
    const struct stat& status = folder.status;
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 || folder.othersCanWrite)
        return "writable by group or others";
    if (status.st_uid != geteuid() && status.st_uid != 0) return "owned by another user";
    return nullptr;
}

// Why an opened capture file may not be appended to, or null when it may. A file of another
// user, or a second name of some other file, would hand the clear traffic to whoever planted it
// or write it into a file that never was a capture.
const char* FileRefusal(const struct stat& status) {
    if (!S_ISREG(status.st_mode)) return "not a regular file";
    if (status.st_uid != geteuid()) return "owned by another user";
    if (status.st_nlink != 1) return "has more than one name";
    return nullptr;
}

}  // namespace

CPcapWriter::CPcapWriter(uint32_t snapLength, uint64_t maxFileSize)
    : mPcapSnapLength(snapLength), mPcapMaxFileSize(maxFileSize) {}

CPcapWriter::~CPcapWriter() { Close(); }

void CPcapWriter::OnStop(std::function<void()> handler) { mStopHandler = std::move(handler); }

int CPcapWriter::OpenFolder(const std::string& directory, std::string& reason) {
    // Walked one folder at a time, so that neither a link higher up nor a trailing "/" or "/."
    // (which would have the kernel follow a link in the folder's own place) leads elsewhere.
    CSafePath::CFd folder;
    const CSafePath::SResult walked = CSafePath::WalkToFolder(directory, folder);
    if (walked.failure == CSafePath::EFailure::kLink) {
        reason = walked.reason;
        return -1;
    }
    if (walked.failure == CSafePath::EFailure::kUntrusted) {
        reason = walked.entry + ": " + walked.reason;
        return -1;
    }
    if (walked.Failed()) {
        reason = std::strerror(walked.systemError);
        return -1;
    }
    CSafePath::SFolder checked;
    const char* refusal = !CSafePath::CheckFolder(folder.Get(), checked) ? std::strerror(errno)
                                                                         : FolderRefusal(checked);
    if (refusal == nullptr) return folder.Release();
    reason = refusal;
    return -1;
}

bool CPcapWriter::Open(const std::string& directory) {
    Close();
    mPcapDirectory = directory;
    mPcapDirFd = OpenFolder(directory, mPcapError);
    if (mPcapDirFd >= 0 && OpenCurrentFile()) return true;
    Close();
    return false;
}

void CPcapWriter::Close() {
    if (mPcapFile != nullptr) fclose(mPcapFile);
    mPcapFile = nullptr;
    if (mPcapDirFd >= 0) close(mPcapDirFd);
    mPcapDirFd = -1;
}

bool CPcapWriter::Refuse(int fd, const char* reason) {
    if (fd >= 0) close(fd);
    mPcapError = reason;
    errno = EPERM;
    return false;
}

bool CPcapWriter::OpenCurrentFile() {
    // The folder is checked again at every file: it may have been opened to others since.
    CSafePath::SFolder folder;
    if (!CSafePath::CheckFolder(mPcapDirFd, folder)) return Refuse(-1, std::strerror(errno));
    if (const char* refusal = FolderRefusal(folder)) return Refuse(-1, refusal);
    struct stat status {};
    // The packets are the network's clear traffic: only the owner may read them. A link in the
    // file's place is never followed, and a non-blocking open keeps a planted FIFO from
    // stalling the loop before it is refused.
    int fd = openat(mPcapDirFd, BaseName(0).c_str(),
                    O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK,
                    Pcap::kFileMode);
    if (fd < 0) return Refuse(-1, std::strerror(errno));
    if (fstat(fd, &status) != 0) return Refuse(fd, std::strerror(errno));
    if (const char* refusal = FileRefusal(status)) return Refuse(fd, refusal);
    if ((status.st_mode & 07777) != Pcap::kFileMode && fchmod(fd, Pcap::kFileMode) != 0)
        return Refuse(fd, std::strerror(errno));
    mPcapFile = fdopen(fd, "ab+");
    if (mPcapFile == nullptr) return Refuse(fd, std::strerror(errno));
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
    fclose(mPcapFile);
    mPcapFile = nullptr;
    // Failures are ignored: a missing older file just leaves a gap in the numbers. The names are
    // taken under the folder checked at the start, whatever its path leads to now.
    unlinkat(mPcapDirFd, BaseName(Pcap::kFileCount - 1).c_str(), 0);
    for (int n = Pcap::kFileCount - 2; n >= 0; --n) {
        renameat(mPcapDirFd, BaseName(n).c_str(), mPcapDirFd, BaseName(n + 1).c_str());
    }
    if (!OpenCurrentFile() && mStopHandler) mStopHandler();
}

std::string CPcapWriter::BaseName(int n) { return "VPN." + std::to_string(n) + ".pcap"; }

std::string CPcapWriter::FileName(int n) const { return mPcapDirectory + "/" + BaseName(n); }

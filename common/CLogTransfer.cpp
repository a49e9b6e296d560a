#include "CLogTransfer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>

#include <chrono>
#include <thread>

#include "NetTools.h"
#include "PrintableText.h"

namespace {

// How long Stop lets a woken consumer finish before the file goes away.
constexpr auto kStopGrace = std::chrono::milliseconds(200);
// Gap rule: a record this late after the previous one while the consumer has been silent longer
// than kGapPollSeconds counts as a stall of the printer.
constexpr time_t kGapAddSeconds = 2;
constexpr time_t kGapPollSeconds = 10;

const void* AddressBytes(const sockaddr_storage& addr) {
    if (addr.ss_family == AF_INET) return &reinterpret_cast<const sockaddr_in&>(addr).sin_addr;
    return &reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr;
}

// Writes the address as inet_ntop does; false with the error text written when it fails.
bool AppendNtop(CLogText& out, const sockaddr_storage& addr) {
    char buffer[INET6_ADDRSTRLEN];
    if (inet_ntop(addr.ss_family, AddressBytes(addr), buffer, sizeof(buffer)) == nullptr) {
        out.Append("[err " + std::to_string(errno) + "]");
        return false;
    }
    out.Append(buffer);
    return true;
}

bool IsIpFamily(int family) { return family == AF_INET || family == AF_INET6; }

}  // namespace

// ---- CLogEvent ----

CLogEvent::CLogEvent(CLogTransfer& owner, int tag)
    : mOwner(owner), mIsError(false), mLevel(kUnset), mTag(tag), mTime(time(nullptr)) {}

CLogEvent::CLogEvent(CLogTransfer& owner, logLevelType level, int tag)
    : mOwner(owner), mIsError(level == kError), mLevel(level), mTag(tag), mTime(time(nullptr)) {}

CLogEvent::~CLogEvent() {
    int screenLevel = GetScreenLevel();
    int fileLevel = GetFileLevel();
    if (mLevel > screenLevel && mLevel > fileLevel) return;
    LogEventStorage record;
    record.isError = mIsError;
    record.level = mLevel;
    record.tag = mTag;
    if (screenLevel >= mLevel) record.screenText = mScreenText.Take();
    if (fileLevel >= mLevel) record.fileText = mFileText.Take();
    record.time = mTime;
    mOwner.AddEvent(std::move(record));
}

CLogEvent& CLogEvent::operator<<(const char* text) {
    LogText::Append(mScreenText, text);
    LogText::Append(mFileText, text);
    return *this;
}

CLogEvent& CLogEvent::operator<<(const std::string& text) {
    LogText::Append(mScreenText, text);
    LogText::Append(mFileText, text);
    return *this;
}

CLogEvent& CLogEvent::operator<<(const sockaddr_storage& addr) {
    LogText::Append(mScreenText, addr);
    LogText::Append(mFileText, addr);
    return *this;
}

CLogEvent& CLogEvent::operator<<(const TaskProcessor::sockaddr_union& addr) {
    LogText::Append(mScreenText, addr);
    LogText::Append(mFileText, addr);
    return *this;
}

int CLogEvent::GetScreenLevel() const { return mOwner.GetScreenLevel(); }

int CLogEvent::GetFileLevel() const { return mOwner.GetFileLevel(); }

CLogEvent::logLevelType CLogEvent::LogLevelFromInt(int value) {
    if (value >= kOff && value <= kDebug) return value;
    return kError;
}

// ---- texts of values ----

namespace LogText {

void Append(CLogText& out, const char* text) {
    if (text == nullptr) {
        out.Fail();
        return;
    }
    out.Append(text);
}

void Append(CLogText& out, const std::string& text) { out.Append(text); }

void Append(CLogText& out, const sockaddr_storage& addr) {
    if (!IsIpFamily(addr.ss_family)) {
        out.Append("[unknown addr family");
        Append(out, addr.ss_family);
        out.Append("]");
        return;
    }
    if (!AppendNtop(out, addr)) return;
    out.Append(":");
    Append(out, CNetTools::GetPort(addr));
}

void Append(CLogText& out, const TaskProcessor::sockaddr_union& addr) {
    if (!IsIpFamily(addr.storage.ss_family)) {
        out.Append("[unknown addr family ");
        Append(out, addr.storage.ss_family);
        out.Append("]");
        return;
    }
    if (!AppendNtop(out, addr.storage)) return;
    unsigned short port = CNetTools::GetPort(addr.storage);
    if (port == 0) return;
    out.Append(":");
    Append(out, port);
}

void AppendLevelled(CLogText& out, const TaskProcessor::sockaddr_union& addr) {
    out.Append(CNetTools::IpToStr(addr.storage));
    out.Append(":");
    Append(out, CNetTools::GetPort(addr.storage));
}

}  // namespace LogText

// ---- CLogTransfer: queue ----

CLogTransfer::~CLogTransfer() {
    if (mLogFile != nullptr) fclose(mLogFile);
}

void CLogTransfer::AddEvent(CLogEvent::LogEventStorage& record) {
    // The copy is made before the lock, so loggers hold it only for the append.
    AddEvent(CLogEvent::LogEventStorage(record));
}

void CLogTransfer::AddEvent(CLogEvent::LogEventStorage&& record) {
    bool toFile = GetFileLevel() != 0;
    std::string fileLine;
    if (toFile) fileLine = FormatFileLine(record);
    Enqueue(std::move(record));
    if (toFile) WriteFileLine(fileLine);
}

void CLogTransfer::Enqueue(CLogEvent::LogEventStorage&& record) {
    std::lock_guard<std::mutex> lock(mMutex);
    time_t now = time(nullptr);
    if (mLastPoll != 0 && mLastAdd != 0 && mLastAdd + kGapAddSeconds < now &&
        mLastPoll + kGapPollSeconds < now && !mQueue.empty()) {
        ++mGapCount;
    }
    mLastAdd = now;
    mQueue.push_back(std::move(record));
    if (mQueue.size() > kMaxQueued) {
        mQueue.erase(mQueue.begin(), mQueue.begin() + kDropOnOverflow);
        mLossCount += kDropOnOverflow;
    }
    mCondition.notify_all();
}

void CLogTransfer::WaitForRecords(std::unique_lock<std::mutex>& lock) {
    mCondition.wait(lock, [this] { return !mQueue.empty() || mStop; });
}

std::deque<CLogEvent::LogEventStorage> CLogTransfer::GetLogMessages(bool wait) {
    std::unique_lock<std::mutex> lock(mMutex);
    mLastPoll = time(nullptr);
    if (wait) WaitForRecords(lock);
    std::deque<CLogEvent::LogEventStorage> batch;
    batch.swap(mQueue);
    return batch;
}

bool CLogTransfer::GetLogMessage(CLogEvent::LogEventStorage& out) {
    std::unique_lock<std::mutex> lock(mMutex);
    mLastPoll = time(nullptr);
    if (mReaderQueue.empty()) {
        WaitForRecords(lock);
        for (auto& record : mQueue) mReaderQueue.push_back(std::move(record));
        mQueue.clear();
    }
    if (mReaderQueue.empty()) return false;
    out = std::move(mReaderQueue.front());
    mReaderQueue.pop_front();
    return true;
}

void CLogTransfer::SetDir(const std::string&) {}

void CLogTransfer::Stop() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStop = true;
        mCondition.notify_all();
    }
    std::this_thread::sleep_for(kStopGrace);
    std::lock_guard<std::mutex> fileLock(mFileMutex);
    if (mLogFile != nullptr) {
        fclose(mLogFile);
        mLogFile = nullptr;
    }
}

uint64_t CLogTransfer::GetGapCount() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mGapCount;
}

uint64_t CLogTransfer::GetLossCount() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLossCount;
}

time_t CLogTransfer::GetLastPollTime() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLastPoll;
}

// ---- CLogTransfer: log file ----

bool CLogTransfer::OpenLogFile(const std::string& dir) {
    std::lock_guard<std::mutex> fileLock(mFileMutex);
    if (mLogFile != nullptr) fclose(mLogFile);
    mDirectory = dir;
    // "e": a program started by exec, such as the node restarting after its registration, must
    // not inherit the log file.
    mLogFile = fopen(LogFileName(mDirectory, 0).c_str(), "ab+e");
    return mLogFile != nullptr;
}

void CLogTransfer::SetMaxFileSize(uint64_t bytes) {
    std::lock_guard<std::mutex> fileLock(mFileMutex);
    mMaxFileSize = bytes;
}

std::string CLogTransfer::LogFileName(const std::string& dir, int index) {
    return dir + "/Brenx_c." + std::to_string(index) + ".txt";
}

std::string CLogTransfer::FormatFileLine(const CLogEvent::LogEventStorage& record) {
    tm local{};
    char stamp[64] = "";
    if (localtime_r(&record.time, &local) != nullptr) {
        strftime(stamp, sizeof(stamp), "%Y-%m-%d %I:%M:%S", &local);
    }
    // One record, one line, whatever names from outside its text holds.
    return std::string(stamp) + " " + std::to_string(record.tag) + " - " +
           PrintableLine(record.fileText) + "\n";
}

void CLogTransfer::WriteFileLine(const std::string& line) {
    std::lock_guard<std::mutex> fileLock(mFileMutex);
    if (mLogFile == nullptr) return;
    // A short write loses this line only; it is neither flushed nor counted for rotation.
    if (fwrite(line.data(), 1, line.size(), mLogFile) != line.size()) return;
    fflush(mLogFile);
    long size = ftell(mLogFile);
    if (size >= 0 && static_cast<uint64_t>(size) > mMaxFileSize) RotateFiles();
}

void CLogTransfer::RotateFiles() {
    fclose(mLogFile);
    remove(LogFileName(mDirectory, kLogFileCount - 1).c_str());
    for (int n = kLogFileCount - 1; n >= 1; --n) {
        rename(LogFileName(mDirectory, n - 1).c_str(), LogFileName(mDirectory, n).c_str());
    }
    // A failed reopen ends file logging.
    mLogFile = fopen(LogFileName(mDirectory, 0).c_str(), "ab+e");
}

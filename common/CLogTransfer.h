#pragma once

#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "TaskManagment/SockaddrUnion.h"

class CLogTransfer;

// One of a log line's two texts. It behaves like an output stream for what the log writes: after
// a null string it takes no more text. A plain string keeps a line that nobody reads cheap; a
// stream object would cost a locale set-up per text.
class CLogText {
public:
    void Append(std::string_view text) {
        if (!mFailed) mText.append(text);
    }
    void Fail() { mFailed = true; }
    bool Failed() const { return mFailed; }
    const std::string& str() const { return mText; }
    std::string Take() { return std::move(mText); }

private:
    std::string mText;
    bool mFailed = false;
};

// One log line under construction. Each line carries two texts, one for the screen and one for
// the log file, each filled only up to its own level, so detail meant for one output costs
// nothing when only the other would take it. The destructor queues the line in its transfer.
class CLogEvent {
public:
    // 0 off, 1 errors, 2 normal, 3 verbose, 4 debug.
    using logLevelType = int;
    static constexpr logLevelType kOff = 0;
    static constexpr logLevelType kError = 1;
    static constexpr logLevelType kNormal = 2;
    static constexpr logLevelType kVerbose = 3;
    static constexpr logLevelType kDebug = 4;
    // Only inside an event: nothing levelled was written yet, so the line is never queued.
    static constexpr logLevelType kUnset = 5;

    // The queued record.
    struct LogEventStorage {
        bool isError = false;
        int level = kUnset;
        int tag = 0;
        std::string screenText;
        std::string fileText;
        time_t time = 0;
    };

    CLogEvent(CLogTransfer& owner, int tag);
    CLogEvent(CLogTransfer& owner, logLevelType level, int tag);
    CLogEvent(const CLogEvent&) = delete;
    CLogEvent& operator=(const CLogEvent&) = delete;
    ~CLogEvent();

    // Unlevelled appends: both texts, level unchanged. A null text appends nothing and leaves
    // both texts in their failed state, so the rest of the line is not appended either.
    CLogEvent& operator<<(const char* text);
    CLogEvent& operator<<(const std::string& text);
    CLogEvent& operator<<(const sockaddr_storage& addr);
    CLogEvent& operator<<(const TaskProcessor::sockaddr_union& addr);
    template <typename T>
    requires std::is_arithmetic_v<T> CLogEvent& operator<<(T value);

    // Levelled append: only to the texts whose level admits L; lowers the event's level to L.
    template <typename T>
    CLogEvent& OutputMessage(logLevelType level, const T& value);

    template <typename... Args>
    CLogEvent& Verbose(const Args&... args) {
        (OutputMessage(kVerbose, args), ...);
        return *this;
    }
    template <typename... Args>
    CLogEvent& Debug(const Args&... args) {
        (OutputMessage(kDebug, args), ...);
        return *this;
    }

    // Callers test these before building costly text.
    int GetScreenLevel() const;
    int GetFileLevel() const;

    logLevelType GetLevel() const { return mLevel; }
    bool IsError() const { return mIsError; }

    // 0..4 map to themselves, anything else to errors only.
    static logLevelType LogLevelFromInt(int value);

private:
    CLogTransfer& mOwner;
    bool mIsError;
    logLevelType mLevel;
    int mTag;
    CLogText mScreenText;
    CLogText mFileText;
    time_t mTime;
};

// Text of a value as the log line shows it: numbers in decimal, characters as they are.
namespace LogText {

// A null text puts the line's text into its failed state.
void Append(CLogText& out, const char* text);
void Append(CLogText& out, const std::string& text);
// Address and ":port", port always written.
void Append(CLogText& out, const sockaddr_storage& addr);
// Address, and ":port" only when the port is set.
void Append(CLogText& out, const TaskProcessor::sockaddr_union& addr);

template <typename T>
void Append(CLogText& out, const T& value) {
    using V = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<V, bool>) {
        out.Append(value ? "1" : "0");
    } else if constexpr (std::is_same_v<V, char> || std::is_same_v<V, signed char> ||
                         std::is_same_v<V, unsigned char>) {
        char c = static_cast<char>(value);
        out.Append(std::string_view(&c, 1));
    } else if constexpr (std::is_integral_v<V>) {
        char digits[24];
        auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
        out.Append(std::string_view(digits, static_cast<size_t>(end - digits)));
    } else if constexpr (std::is_pointer_v<V> && std::is_convertible_v<V, const char*>) {
        // A char* (getenv, for one) may be null: treat it as the const char* text it is.
        Append(out, static_cast<const char*>(value));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        out.Append(std::string_view(value));
    } else {
        // Anything else (floating point, user types) as a default-formatted stream writes it.
        std::ostringstream text;
        text << value;
        out.Append(text.str());
    }
}

// Levelled output of addresses goes through the address tools: the port is always written.
template <typename T>
void AppendLevelled(CLogText& out, const T& value) {
    Append(out, value);
}
void AppendLevelled(CLogText& out, const TaskProcessor::sockaddr_union& addr);

}  // namespace LogText

// The thread-safe queue between every logging thread and the one printer. Optionally each record
// also goes to a rotating log file (current "Brenx_c.0.txt", oldest "Brenx_c.9.txt").
class CLogTransfer {
public:
    static constexpr size_t kMaxQueued = 5000;
    static constexpr size_t kDropOnOverflow = 1000;
    static constexpr uint64_t kDefaultMaxFileSize = 1048576;
    static constexpr int kLogFileCount = 10;

    CLogTransfer() = default;
    CLogTransfer(const CLogTransfer&) = delete;
    CLogTransfer& operator=(const CLogTransfer&) = delete;
    ~CLogTransfer();

    // Queues a copy of the record.
    void AddEvent(CLogEvent::LogEventStorage& record);
    // Queues the record itself: an ending event has no further use for its texts.
    void AddEvent(CLogEvent::LogEventStorage&& record);
    // All queued records, oldest first. With wait, blocks until a record is queued or Stop.
    std::deque<CLogEvent::LogEventStorage> GetLogMessages(bool wait);
    // One record at a time; false only once stopped with nothing left.
    bool GetLogMessage(CLogEvent::LogEventStorage& out);
    // Kept for the interface: the log directory is chosen when a file is opened.
    void SetDir(const std::string& dir);
    // Ends every wait for good and closes the log file.
    void Stop();

    int GetScreenLevel() const { return mScreenLevel.load(std::memory_order_relaxed); }
    int GetFileLevel() const { return mFileLevel.load(std::memory_order_relaxed); }
    // Levels outside 0..4 map as LogLevelFromInt maps them: a transfer's level above 4 would let
    // events with no levelled output through.
    void SetScreenLevel(int level) {
        mScreenLevel.store(CLogEvent::LogLevelFromInt(level), std::memory_order_relaxed);
    }
    void SetFileLevel(int level) {
        mFileLevel.store(CLogEvent::LogLevelFromInt(level), std::memory_order_relaxed);
    }

    uint64_t GetGapCount();
    uint64_t GetLossCount();
    time_t GetLastPollTime();

    // Opens dir + "/Brenx_c.0.txt" for appending; file lines are written while the file level is
    // not 0. Nothing in the program calls this.
    bool OpenLogFile(const std::string& dir);
    void SetMaxFileSize(uint64_t bytes);

    static std::string LogFileName(const std::string& dir, int index);
    // "%Y-%m-%d %I:%M:%S <tag> - <file text>\n", local time.
    static std::string FormatFileLine(const CLogEvent::LogEventStorage& record);

private:
    void WaitForRecords(std::unique_lock<std::mutex>& lock);
    void Enqueue(CLogEvent::LogEventStorage&& record);
    void WriteFileLine(const std::string& line);
    void RotateFiles();

    uint64_t mGapCount = 0;
    uint64_t mLossCount = 0;
    std::deque<CLogEvent::LogEventStorage> mQueue;
    std::deque<CLogEvent::LogEventStorage> mReaderQueue;
    std::mutex mMutex;
    std::condition_variable mCondition;
    // File writes happen outside the queue lock, so a slow disk never stalls the loggers'
    // queueing; this lock only orders writers, rotation and Stop.
    std::mutex mFileMutex;
    FILE* mLogFile = nullptr;
    uint64_t mMaxFileSize = kDefaultMaxFileSize;
    std::string mDirectory;
    bool mStop = false;
    std::atomic<int> mFileLevel{0};
    std::atomic<int> mScreenLevel{2};
    time_t mLastPoll = 0;
    time_t mLastAdd = 0;
};

template <typename T>
requires std::is_arithmetic_v<T> CLogEvent& CLogEvent::operator<<(T value) {
    // Unlevelled appends write every integer as its number, a single byte too (a protocol number
    // or a flags field is a uint8_t); only levelled output writes a char as a character.
    if constexpr (std::is_integral_v<T> && sizeof(T) == 1 && !std::is_same_v<T, bool>) {
        return *this << static_cast<long>(value);
    } else {
        LogText::Append(mScreenText, value);
        LogText::Append(mFileText, value);
        return *this;
    }
}

template <typename T>
CLogEvent& CLogEvent::OutputMessage(logLevelType level, const T& value) {
    int screenLevel = GetScreenLevel();
    int fileLevel = GetFileLevel();
    if (screenLevel < level && fileLevel < level) return *this;
    if (level < mLevel) mLevel = level;
    if (screenLevel >= level) LogText::AppendLevelled(mScreenText, value);
    if (fileLevel >= level) LogText::AppendLevelled(mFileText, value);
    return *this;
}

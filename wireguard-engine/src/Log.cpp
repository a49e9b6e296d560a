#include "Log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace brenx::wg {
namespace {

std::atomic<LogHook> log_hook{nullptr};

constexpr int kPrefixSize = 28;  // "2026-12-16T13:30:48.123456Z "
constexpr int kLineCapacity = 512;

int WritePrefix(char* line) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char date[20];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &utc);
    // The width stays fixed even for years beyond 9999: the receiver cuts at a fixed position.
    std::snprintf(line, kPrefixSize + 1, "%.19s.%06uZ ", date,
                  static_cast<unsigned>(now.tv_nsec / 1000) % 1000000u);
    return kPrefixSize;
}

}  // namespace

void SetLogHook(LogHook hook) { log_hook.store(hook); }

void Log(const char* format, ...) {
    LogHook hook = log_hook.load();
    if (hook == nullptr) return;
    char line[kLineCapacity];
    int used = WritePrefix(line);
    va_list args;
    va_start(args, format);
    int size = std::vsnprintf(line + used, sizeof line - used - 1, format, args);
    va_end(args);
    if (size < 0) return;
    used += size < kLineCapacity - used - 2 ? size : kLineCapacity - used - 2;
    line[used++] = '\n';
    line[used] = '\0';
    hook(line);
}

}  // namespace brenx::wg

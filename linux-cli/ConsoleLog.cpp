#include "ConsoleLog.h"

#include <chrono>
#include <thread>

#include "ConfigParser.h"
#include "PrintableText.h"

std::atomic<bool> g_stopLogs{false};

namespace ConsoleLog {

namespace {

const char* const kServerReady = "Server ready";
constexpr auto kPauseAfterLastBatch = std::chrono::seconds(1);

}  // namespace

char LetterOfLevel(int level) {
    switch (level) {
        case CLogEvent::kError:
            return 'E';
        case CLogEvent::kNormal:
            return 'M';
        case CLogEvent::kVerbose:
            return 'V';
        case CLogEvent::kDebug:
            return 'D';
        default:
            return 'I';
    }
}

std::string FormatLine(const struct tm& localTime, char letter, const char* text) {
    return FormatLine(localTime, letter, std::string_view(text == nullptr ? "" : text));
}

std::string FormatLine(const struct tm& localTime, char letter, std::string_view rawText) {
    // Texts carry names from outside; none may end the line or reach the terminal as a command.
    const std::string printable = PrintableLine(rawText);
    const char* text = printable.c_str();
    // The field after the seconds has always been 0; it stays for readers of the format.
    const unsigned fraction = 0;
    const char* format = "%04u-%02u-%02u %02u:%02u:%02u.%04u [%c] %s\n";
    auto field = [](int value) { return static_cast<unsigned>(value); };
    const int length =
        snprintf(nullptr, 0, format, field(localTime.tm_year + 1900), field(localTime.tm_mon + 1),
                 field(localTime.tm_mday), field(localTime.tm_hour), field(localTime.tm_min),
                 field(localTime.tm_sec), fraction, letter, text);
    if (length < 0) return {};
    std::string line(static_cast<std::size_t>(length) + 1, '\0');
    snprintf(line.data(), line.size(), format, field(localTime.tm_year + 1900),
             field(localTime.tm_mon + 1), field(localTime.tm_mday), field(localTime.tm_hour),
             field(localTime.tm_min), field(localTime.tm_sec), fraction, letter, text);
    line.pop_back();
    return line;
}

void WriteLine(FILE* out, char letter, const char* text) {
    WriteLine(out, letter, std::string_view(text == nullptr ? "" : text));
}

void WriteLine(FILE* out, char letter, std::string_view text) {
    const time_t now = time(nullptr);
    struct tm local = {};
    localtime_r(&now, &local);
    const std::string line = FormatLine(local, letter, text);
    fwrite(line.data(), 1, line.size(), out);
    fflush(out);
}

void PrintBatch(const std::deque<CLogEvent::LogEventStorage>& batch,
                const SPrinterSettings& settings, const std::function<void()>& onServerReady,
                const std::atomic<bool>& stopLogs, FILE* out) {
    for (const CLogEvent::LogEventStorage& record : batch) {
        if (record.level <= 0 || record.level > settings.logLevel) continue;
        if (!stopLogs.load())
            WriteLine(out, LetterOfLevel(record.level), std::string_view(record.screenText));
        if (!settings.linkPrinted && settings.isServer && record.screenText == kServerReady &&
            onServerReady) {
            onServerReady();
        }
    }
}

void RunPrinter(const SPrinterSettings& settings,
                const std::function<std::shared_ptr<CLogTransfer>()>& getTransfer,
                const std::function<void()>& onServerReady, const std::atomic<bool>& stopLogs,
                FILE* out) {
    while (true) {
        std::shared_ptr<CLogTransfer> transfer = getTransfer();
        std::deque<CLogEvent::LogEventStorage> batch;
        if (transfer) batch = transfer->GetLogMessages(true);
        if (batch.empty()) {
            std::this_thread::sleep_for(kPauseAfterLastBatch);
            return;
        }
        PrintBatch(batch, settings, onServerReady, stopLogs, out);
    }
}

}  // namespace ConsoleLog

void LogPrinterC(char letter, const char* text) {
    if (g_stopLogs.load()) return;
    ConsoleLog::WriteLine(stderr, letter, text);
}

bool PrintServerLink(const CConfigParser& parser, FILE* out) {
    std::string block, link;
    if (!parser.GetQrCode(block)) return false;
    std::string text = "To connect to this server use:\n" + block;
    if (parser.GetServerLink(link)) text += link + "\n\n";
    fwrite(text.data(), 1, text.size(), out);
    fflush(out);
    return true;
}

bool PrintServerLink(const std::string& dataId, const std::string& dataKey, FILE* out) {
    CConfigParser parser;
    parser.isServer = true;
    parser.dataId = dataId;
    parser.dataKey = dataKey;
    return PrintServerLink(parser, out);
}

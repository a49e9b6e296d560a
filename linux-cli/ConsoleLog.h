#pragma once

#include <time.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "CLogTransfer.h"

class CConfigParser;

// Set once a registration run has finished: from then on no console log line is printed.
extern std::atomic<bool> g_stopLogs;

// Console log lines: "YYYY-MM-DD hh:mm:ss.0000 [L] text" on standard error, local time.
namespace ConsoleLog {

// The letter of a log record's level: E, M, V, D for 1 to 4, I for anything else.
char LetterOfLevel(int level);
// One line for the given local time. Whatever the text holds, the result is one line: control
// bytes and bytes that are not UTF-8 are written as \xNN (see PrintableText.h).
std::string FormatLine(const struct tm& localTime, char letter, std::string_view text);
std::string FormatLine(const struct tm& localTime, char letter, const char* text);
// One line with the current local time, written in one piece and flushed, so that lines from
// several threads never mix within a line.
void WriteLine(FILE* out, char letter, std::string_view text);
void WriteLine(FILE* out, char letter, const char* text);

// What the printer thread takes from main when it starts.
struct SPrinterSettings {
    int logLevel = 2;
    bool isServer = false;
    std::string dataKey;
    bool linkPrinted = false;  // main printed the server link at start-up
};

// Prints the batch's records up to the configured level, oldest first, unless stopLogs is set.
// onServerReady is called after each "Server ready" line of a server whose link main did not
// print; it prints the link.
void PrintBatch(const std::deque<CLogEvent::LogEventStorage>& batch,
                const SPrinterSettings& settings, const std::function<void()>& onServerReady,
                const std::atomic<bool>& stopLogs, FILE* out);

// The printer thread's body: takes batch after batch from the transfer that getTransfer gives,
// waiting for records in between. Ends, after a second's pause, once a batch comes back empty
// (the transfer was stopped, or there is none).
void RunPrinter(const SPrinterSettings& settings,
                const std::function<std::shared_ptr<CLogTransfer>()>& getTransfer,
                const std::function<void()>& onServerReady,
                const std::atomic<bool>& stopLogs = g_stopLogs, FILE* out = stderr);

}  // namespace ConsoleLog

// One console log line on standard error, unless g_stopLogs is set.
void LogPrinterC(char letter, const char* text);

// Prints "To connect to this server use:\n", the QR text block and the link; false, printing
// nothing, when the parser gives no link.
bool PrintServerLink(const CConfigParser& parser, FILE* out = stdout);
// The same for a server's data id and data key (what the printer has on "Server ready").
bool PrintServerLink(const std::string& dataId, const std::string& dataKey, FILE* out = stdout);

#pragma once
// The diagnostic log: "KeltraConnect.log" in the current directory, opened for append, one
// time-stamped line per message that passes the log level. Nothing in the program reads it back,
// and a log that cannot be written never stops the program.

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>

// 0 no log file, 1 only messages of level 0, 2 every message. Set by the command line before
// anything is logged.
using LogLevel = std::int32_t;
extern LogLevel g_logLevel;

// The open log file, or null while logging is off or when the file could not be opened.
extern std::FILE* g_logFile;

// Formats like printf and writes one line when `level` passes the log level. The program uses
// levels 0, 1, 3 and 4; only 0 is kept at log level 1. A message longer than 1999 characters is
// cut there.
void LogMessage(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// "<local time> - <text>\n", when `level` passes the log level.
void WriteLogLine(int level, const std::string& text);

// Writes `text` as it is and flushes. The first call takes g_logFile as the stream for the rest
// of the process, so the file must be open before the first line is logged.
void WriteLogText(const std::string& text);

// "YYYY-MM-DD hh:mm:ss - "
std::string FormatLogPrefix();
// "YYYY-MM-DD hh:mm:ss", the local time now.
std::string FormatLocalTime();
// The current directory with a trailing separator.
std::string GetLogDirectory();
// Opens the log file into g_logFile; a failure leaves it null and the program runs on unlogged.
void OpenLogFile();
// The native library's form: sets the log level and, for levels 1 and 2, opens the log file
// anew; the file an earlier call opened is closed first (level 0 too), and the writer follows
// the new file.
void OpenLogFile(LogLevel level);

// One object lives for the whole process; when it is destroyed at exit it ends the run's part of
// the log with an empty line.
class CDbgLog {
public:
    CDbgLog() = default;
    CDbgLog(const CDbgLog&) = delete;
    CDbgLog& operator=(const CDbgLog&) = delete;
    virtual ~CDbgLog();

private:
    std::ostringstream m_text;
};

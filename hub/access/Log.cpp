#include "hub/access/Log.h"

#include <cstdarg>

#include "platform/Files.h"
#include "platform/Time.h"

LogLevel g_logLevel = 0;
std::FILE* g_logFile = nullptr;

namespace {

// The stream the writer took on its first use; it outlives every change of g_logFile.
std::FILE* s_writerStream = nullptr;
bool s_writerStreamTaken = false;

// The file the library's OpenLogFile(level) opened last, which it closes before the next.
std::FILE* s_levelLogFile = nullptr;

// Errors of the write and the flush are of no use to any caller: the log is best effort.
void writeAndFlush(std::FILE* stream, const std::string& text) {
    std::fprintf(stream, "%s", text.c_str());
    std::fflush(stream);
}

CDbgLog s_dbgLog;

}  // namespace

void LogMessage(int level, const char* format, ...) {
    char message[2000];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    WriteLogLine(level, message);
}

void WriteLogLine(int level, const std::string& text) {
    if (g_logLevel == 0 || (g_logLevel == 1 && level != 0)) {
        return;
    }
    WriteLogText(FormatLogPrefix());
    WriteLogText(text);
    WriteLogText("\n");
}

void WriteLogText(const std::string& text) {
    if (!s_writerStreamTaken) {
        s_writerStream = g_logFile;
        s_writerStreamTaken = true;
    }
    if (s_writerStream != nullptr) {
        writeAndFlush(s_writerStream, text);
    }
}

std::string FormatLogPrefix() {
    return FormatLocalTime() + " - ";
}

std::string FormatLocalTime() {
    const plat::LocalTime t = plat::localTime();
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    return text;
}

std::string GetLogDirectory() {
    return plat::joinPath(plat::currentDirectory(), "");
}

void OpenLogFile() {
    g_logFile = std::fopen((GetLogDirectory() + "KeltraConnect.log").c_str(), "a+");
}

void OpenLogFile(LogLevel level) {
    if (s_levelLogFile != nullptr) std::fclose(s_levelLogFile);
    g_logLevel = level;
    g_logFile = nullptr;
    if (level != 0) OpenLogFile();
    s_levelLogFile = g_logFile;
    s_writerStream = g_logFile;
    s_writerStreamTaken = true;
}

CDbgLog::~CDbgLog() {
    m_text << '\n';
    m_text.flush();
    if (s_writerStream != nullptr) {
        writeAndFlush(s_writerStream, m_text.str());
    }
}

/*
 * File-backed and channel-backed sinks for the error log, plus the process-wide log pointer, which
 * starts at the file sink. The file sink writes each line under m_lock, with a prefix holding the
 * UTC time, process, thread and module. It flushes after every write and checks the file size
 * every kSizeCheckInterval writes, rotating the file to .bak when it passes the limit. Until Open
 * succeeds, the write methods return -1. The channel sink forwards each line to the current
 * platform channel's diagnostic log.
 */
#include "UFileErrorLog.h"

#include "UConvert.h"
#include "UException.h"
#include "platform/Process.h"
#include "platform/VpnChannel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

// Defined here so that the log in force and the file sink it starts at are set up together.
namespace {
UFileErrorLog g_fileErrorLog;
UVPNChannelErrorLog g_channelErrorLog;
} // namespace

std::atomic<IUErrorLog*> g_pErrorLog{&g_fileErrorLog};

UFileErrorLog& processFileErrorLog() { return g_fileErrorLog; }
UVPNChannelErrorLog& processChannelErrorLog() { return g_channelErrorLog; }

UFileErrorLogBase::UFileErrorLogBase() : m_processId(platform::currentProcessId()) {}

void UFileErrorLogBase::setOption(const char16_t* name, const char16_t* value)
{
    // Only the module_name option is recognised; any other name is ignored.
    if (name && std::u16string_view(name) == u"module_name")
        m_moduleName = value;
}

UFileErrorLog::~UFileErrorLog() { Close(); }

namespace {

// fopen() with the file created (or kept) private to the user: the log holds addresses, host
// names and the gateway's replies.
std::FILE* openPrivate(const std::string& path, const std::string& mode)
{
    const bool update = mode.find('+') != std::string::npos;
    int flags = 0;
    // Only the first mode letter and a '+' matter. 'a' appends, 'r' reads, and anything else, an
    // empty mode included, truncates; "a+" becomes O_RDWR, O_CREAT and O_APPEND.
    switch (mode.empty() ? 'w' : mode[0]) {
    case 'a': flags = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    case 'r': flags = update ? O_RDWR : O_RDONLY; break;
    default: flags = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    }
    // O_CLOEXEC keeps the descriptor out of child processes.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return nullptr;
    // A file that existed before keeps its mode through open(): narrow it.
    if ((flags & O_CREAT) && ::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        // errno is saved across close() so the caller sees the original error, which openFile then
        // returns.
        const int error = errno;
        ::close(fd);
        errno = error;
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, mode.c_str());
    if (!file) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return file;
}

} // namespace

int UFileErrorLog::Open(const char16_t* fileName, const char16_t* mode)
{
    // An already open log is left as it is, level and size limit included.
    if (m_file)
        return 0;
    // The size limit is 0x500000 bytes (5 MiB) and the level is 31.
    m_sizeLimit = 0x500000;
    m_level.store(31, std::memory_order_relaxed);
    return openFile((fileName && *fileName) ? UString(fileName) : UString(u"log.txt"),
                    UString(mode && *mode ? mode : u"w"));
}

int UFileErrorLog::openFile(const UString& fileName, const UString& mode)
{
    m_fileName = fileName;
    std::FILE* file = openPrivate(m_fileName.toUtf8(), mode.toUtf8());
    if (!file)
        return errno;
    {
        std::lock_guard lock(m_lock);
        m_file = file;
        m_lineCounter = 0;
        // The blank line is written without a prefix and separates this session from earlier
        // content in an appended file.
        writeAll("\n", 1);
    }
    // The banner is written after the lock scope ends because WriteText reaches WriteLine, which
    // takes m_lock itself.
    WriteText(u" \n");
    WriteText(u" =====================================\n");
    WriteLog(u" module = %s\n", SGetModuleFileName());
    WriteText(u" =====================================\n");
    WriteText(u" \n");
    WriteLog(48, u"current log level = %d\n", getLevel());
    return 0;
}

int UFileErrorLog::Close()
{
    std::lock_guard lock(m_lock);
    if (m_file) {
        std::fflush(m_file);
        std::fclose(m_file);
        m_file = nullptr;
    }
    return 0;
}

bool UFileErrorLog::writeAll(const void* data, std::size_t size)
{
    // A zero-size write counts as success without calling fwrite.
    return size == 0 || std::fwrite(data, 1, size, m_file) == size;
}

bool UFileErrorLog::writePrefix()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    // The milliseconds come from the same time point as the seconds, so the two parts agree.
    const int millis = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    const std::string prefix =
        UFormat(u"%04d-%02d-%02d,%2d:%02d:%02d:%03d, %d,%d,%s, ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec, millis, m_processId, platform::currentThreadId(), m_moduleName)
            .toUtf8();
    return writeAll(prefix.data(), prefix.size());
}

int UFileErrorLog::WriteLine(const UString& line)
{
    std::lock_guard lock(m_lock);
    if (!m_file)
        return -1;
    const std::string bytes = line.toUtf8();
    // The prefix is written first. If it fails the line is skipped, and the result is -1 instead
    // of the character count.
    const bool ok = writePrefix() && writeAll(bytes.data(), bytes.size());
    afterWrite();
    return ok ? line.GetLength() : -1;
}

int UFileErrorLog::WriteLogBytes(const char16_t* text, const void* data, int length)
{
    std::lock_guard lock(m_lock);
    if (!m_file)
        return -1;
    const std::string head = UFormat(u"4,,,, %s", text).toUtf8();
    const bool ok = writePrefix() && writeAll(head.data(), head.size()) &&
                    (length <= 0 || (data && writeAll(data, static_cast<std::size_t>(length)))) && writeAll("\n", 1);
    afterWrite();
    return ok ? length : -1;
}

int UFileErrorLog::WriteLogByte(const void* data, int length)
{
    std::lock_guard lock(m_lock);
    if (!m_file)
        return -1;
    int result = length;
    try {
        // Failures are thrown as UException and caught right here, so callers only ever see -1.
        if (length > 0 && (!data || !writeAll(data, static_cast<std::size_t>(length))))
            throw UException(u"UFileErrorLog::WriteLogByte() - fwrite() failed, error=%d", errno);
        if (!writeAll("\n\n", 2))
            throw UException(u"UFileErrorLog::WriteLogByte() - _ftprintf() failed, error=%d", errno);
    } catch (const UException&) {
        result = -1;
    }
    afterWrite();
    return result;
}

void UFileErrorLog::afterWrite()
{
    if (!m_file)
        return;
    std::fflush(m_file);
    // The size is checked only on every kSizeCheckInterval-th write, which keeps ftell off the
    // common path.
    if (++m_lineCounter % kSizeCheckInterval != 0)
        return;
    const long size = std::ftell(m_file);
    if (size < 0 || static_cast<unsigned long>(size) <= m_sizeLimit)
        return;
    const UString name = m_fileName;
    Close();
    const std::string path = name.toUtf8();
    const std::string backup = path + ".bak";
    // rename replaces any earlier .bak. The backup is narrowed to owner access like the live file.
    if (std::rename(path.c_str(), backup.c_str()) == 0)
        ::chmod(backup.c_str(), S_IRUSR | S_IWUSR);
    // The level and the size limit in force stay as they are: only the file starts afresh.
    openFile(name, UString(u"w"));
}

int UVPNChannelErrorLog::WriteLine(const UString& line)
{
    platform::VpnChannel* channel = platform::currentChannel();
    // Returns 0 whether or not a channel exists, so callers cannot tell a dropped line from a sent
    // one.
    if (!channel)
        return 0;
    channel->LogDiagnosticMessage(line.view());
    return 0;
}

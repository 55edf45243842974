#pragma once
// Log sinks: a text file (UTF-8) and the platform VPN channel's diagnostic log.

#include "IUErrorLog.h"
#include "UObject.h"

#include <cstdint>
#include <cstdio>
#include <mutex>

class UFileErrorLogBase : public UObject, public IUErrorLog {
public:
    UFileErrorLogBase();
    // "module_name" sets the module printed in every file line; other names are ignored.
    void setOption(const char16_t* name, const char16_t* value) override;

protected:
    UString m_moduleName;
    std::uint32_t m_processId;
    std::uint32_t m_sizeLimit = 0x500000;
};

class UFileErrorLog : public UFileErrorLogBase {
public:
    static constexpr unsigned kSizeCheckInterval = 50;  // writes between two size checks

    UFileErrorLog() = default;
    ~UFileErrorLog() override;
    UFileErrorLog(const UFileErrorLog&) = delete;
    UFileErrorLog& operator=(const UFileErrorLog&) = delete;

    // Opens (mode "w" empties the file; null or empty name: "log.txt"), sets the level to 31 and
    // writes a header. The file is made readable and writable by its owner only (mode 0600).
    // 0, or the operating system's error code.
    int Open(const char16_t* fileName, const char16_t* mode) override;
    int Close() override;
    int WriteLogBytes(const char16_t* text, const void* data, int length) override;
    int WriteLogByte(const void* data, int length) override;
    int WriteLine(const UString& line) override;
    const char16_t* getFileName() override { return m_fileName.c_str(); }

    // Open resets the limit to 5 MiB; tests lower it afterwards to see the file roll over.
    void setSizeLimit(std::uint32_t bytes) { m_sizeLimit = bytes; }

private:
    bool writeAll(const void* data, std::size_t size);
    bool writePrefix();
    // Opens the file and writes the header; level and size limit are left as they are.
    int openFile(const UString& fileName, const UString& mode);
    // After every write: flush and, every 50th write, start afresh when the file is too large,
    // keeping the previous contents as "<name>.bak" (also 0600) and the level in force.
    void afterWrite();

    std::recursive_mutex m_lock;
    UString m_fileName;
    std::FILE* m_file = nullptr;
    std::uint32_t m_lineCounter = 0;
};

class UVPNChannelErrorLog : public UObject, public IUErrorLog {
public:
    int Open(const char16_t*, const char16_t*) override { return 0; }
    int Close() override { return 0; }
    int WriteLogBytes(const char16_t*, const void*, int) override { return 0; }
    int WriteLogByte(const void*, int) override { return 0; }
    // Forwards the line, unchanged, to the calling thread's platform channel; a thread without
    // one drops it. A failing channel raises platform::PlatformException. Returns 0.
    int WriteLine(const UString& line) override;
    const char16_t* getFileName() override { return nullptr; }
};

// The process-wide sinks. g_pErrorLog starts at the file log.
UFileErrorLog& processFileErrorLog();
UVPNChannelErrorLog& processChannelErrorLog();

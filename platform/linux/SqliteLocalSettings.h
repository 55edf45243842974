#pragma once
// The local settings on SQLite: one file in a private directory, one table of text pairs.

#include "platform/LocalSettings.h"

#include <mutex>
#include <string>

struct sqlite3;

namespace platform {

class SqliteLocalSettings final : public LocalSettings {
public:
    // How long a call waits for another process's transaction before failing.
    static constexpr int kBusyTimeoutMs = 5000;

    // Opens the store at path, creating the file (0600) and missing directories (0700). An existing
    // file readable by others is narrowed to 0600. Throws PlatformException naming the file and the
    // cause when the directory is not private, the file is not the user's regular file, cannot be
    // read, or is not an intact store; such a file is left as it is.
    explicit SqliteLocalSettings(std::string path);
    ~SqliteLocalSettings() override;

    SqliteLocalSettings(const SqliteLocalSettings&) = delete;
    SqliteLocalSettings& operator=(const SqliteLocalSettings&) = delete;

    // $XDG_STATE_HOME/orvvpn/settings.db, or ~/.local/state/orvvpn/settings.db when that is unset
    // or not absolute.
    static std::string defaultPath();

    const std::string& path() const noexcept { return m_path; }

    std::optional<std::u16string> lookup(std::u16string_view key) override;
    void apply(const std::vector<Change>& changes) override;

private:
    [[noreturn]] void fail(HResult code, const std::string& what) const;
    [[noreturn]] void failSqlite(const std::string& what, int rc) const;
    void exec(const char* sql);

    std::string m_path;
    sqlite3* m_db = nullptr;
    std::mutex m_mutex; // one connection, used by one call at a time
};

} // namespace platform

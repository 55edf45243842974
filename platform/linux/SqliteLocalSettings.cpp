// The local settings on SQLite.
//
// The store uses SQLite's rollback journal, not WAL: writes are a few small values per connect, so
// WAL's concurrency buys nothing, while the rollback journal keeps the store one file with no
// shared-memory side file and works on any file system a home directory may live on. Two processes
// are serialised by SQLite's file locks; each waits up to kBusyTimeoutMs for the other's
// transaction. Writes begin IMMEDIATE so a writer takes its lock before reading and never has to
// upgrade a shared lock (which could fail at once with "database is locked").

#include "SqliteLocalSettings.h"

#include "platform/ErrorCodes.h"
#include "platform/TextUtf.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

std::string parentOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

class Statement {
public:
    Statement(sqlite3* db, const char* sql) : m_rc(sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr)) {}
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    int prepared() const { return m_rc; }
    sqlite3_stmt* get() const { return m_stmt; }
    int bind(int index, std::u16string_view text)
    {
        // A null pointer would bind SQL NULL; an empty text stays an empty text.
        const char16_t* data = text.empty() ? u"" : text.data();
        return sqlite3_bind_text16(m_stmt, index, data, static_cast<int>(text.size() * sizeof(char16_t)),
                                   SQLITE_TRANSIENT);
    }
    int step() { return sqlite3_step(m_stmt); }

private:
    sqlite3_stmt* m_stmt = nullptr;
    int m_rc;
};

} // namespace

std::string SqliteLocalSettings::defaultPath()
{
    const char* state = std::getenv("XDG_STATE_HOME");
    std::string base;
    if (state && state[0] == '/') {
        base = state;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || home[0] != '/') {
            const passwd* pw = getpwuid(geteuid());
            home = pw ? pw->pw_dir : nullptr;
        }
        if (!home || home[0] != '/')
            throw PlatformException(E_FAIL_HR, u"no home directory for the settings file");
        base = std::string(home) + "/.local/state";
    }
    return base + "/orvvpn/settings.db";
}

void SqliteLocalSettings::fail(HResult code, const std::string& what) const
{
    throw PlatformException(code, text::toUtf16("settings file " + m_path + ": " + what));
}

void SqliteLocalSettings::failSqlite(const std::string& what, int rc) const
{
    const int primary = rc & 0xFF;
    const std::string cause = m_db && sqlite3_errcode(m_db) == rc ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc);
    HResult code = E_FAIL_HR;
    if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT)
        code = HR_SETTINGS_CORRUPT;
    else if (primary == SQLITE_CANTOPEN || primary == SQLITE_PERM || primary == SQLITE_READONLY || primary == SQLITE_AUTH)
        code = HR_SETTINGS_ACCESS_DENIED;
    fail(code, what + ": " + cause);
}

void SqliteLocalSettings::exec(const char* sql)
{
    const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        failSqlite(sql, rc);
}

SqliteLocalSettings::SqliteLocalSettings(std::string path) : m_path(std::move(path))
{
    if (m_path.empty())
        throw PlatformException(E_INVALIDARG_HR, u"settings file path is empty");

    // The directory: missing parts are created private; the last one must be ours and writable
    // only by us, so nobody else can replace the file.
    const std::string dir = parentOf(m_path);
    for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/')
            continue;
        const std::string part = dir.substr(0, pos);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            fail(errno == EACCES ? HR_SETTINGS_ACCESS_DENIED : E_FAIL_HR,
                 "cannot create directory " + part + ": " + std::strerror(errno));
    }
    struct stat ds {};
    if (::stat(dir.c_str(), &ds) != 0)
        fail(E_FAIL_HR, "cannot reach directory " + dir + ": " + std::strerror(errno));
    if (!S_ISDIR(ds.st_mode))
        fail(E_FAIL_HR, dir + " is not a directory");
    if (ds.st_uid != ::geteuid() || (ds.st_mode & 022) != 0)
        fail(HR_SETTINGS_ACCESS_DENIED, "directory " + dir + " is not private (owned and writable only by this user)");

    // The file: created 0600; an existing one must be this user's regular file. Wider permissions
    // are narrowed: the records inside are only as safe as the file, and narrowing ends the
    // exposure at once, where refusing would leave the file as it is and the connection broken.
    const int fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP)
            fail(HR_SETTINGS_ACCESS_DENIED, "cannot open: is a symbolic link");
        fail(err == EACCES || err == EPERM ? HR_SETTINGS_ACCESS_DENIED : E_FAIL_HR,
             std::string("cannot open: ") + std::strerror(err));
    }
    struct stat fs {};
    std::string problem;
    if (::fstat(fd, &fs) != 0)
        problem = std::string("cannot inspect: ") + std::strerror(errno);
    else if (!S_ISREG(fs.st_mode))
        problem = "not a regular file";
    else if (fs.st_uid != ::geteuid())
        problem = "belongs to another user";
    else if ((fs.st_mode & 077) != 0 && ::fchmod(fd, fs.st_mode & 0700) != 0)
        problem = std::string("cannot restrict its permissions to the owner: ") + std::strerror(errno);
    ::close(fd);
    if (!problem.empty())
        fail(HR_SETTINGS_ACCESS_DENIED, problem);

    // No CREATE flag: SQLite opens the file checked above and never makes or replaces one.
    const int rc = sqlite3_open_v2(m_path.c_str(), &m_db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX, nullptr);
    try {
        if (rc != SQLITE_OK)
            failSqlite("cannot open", rc);
        sqlite3_busy_timeout(m_db, kBusyTimeoutMs);

        // A damaged file is reported, never rebuilt: the user's saved state stays for inspection.
        {
            Statement check(m_db, "PRAGMA quick_check(3)");
            if (check.prepared() != SQLITE_OK)
                failSqlite("cannot read", check.prepared());
            const int step = check.step();
            if (step != SQLITE_ROW)
                failSqlite("cannot read", step);
            const auto* verdict = reinterpret_cast<const char*>(sqlite3_column_text(check.get(), 0));
            if (!verdict || std::strcmp(verdict, "ok") != 0) {
                std::string findings = verdict ? verdict : "no verdict";
                std::replace(findings.begin(), findings.end(), '\n', ' ');
                fail(HR_SETTINGS_CORRUPT, "damaged: " + findings);
            }
        }
        exec("PRAGMA journal_mode=DELETE");
        exec("CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL)");
    } catch (...) {
        sqlite3_close(m_db);
        m_db = nullptr;
        throw;
    }
}

SqliteLocalSettings::~SqliteLocalSettings()
{
    sqlite3_close(m_db);
}

std::optional<std::u16string> SqliteLocalSettings::lookup(std::u16string_view key)
{
    std::lock_guard lock(m_mutex);
    Statement select(m_db, "SELECT value FROM settings WHERE key = ?1");
    if (select.prepared() != SQLITE_OK)
        failSqlite("cannot read", select.prepared());
    if (const int rc = select.bind(1, key); rc != SQLITE_OK)
        failSqlite("cannot read", rc);
    const int rc = select.step();
    if (rc == SQLITE_DONE)
        return std::nullopt;
    if (rc != SQLITE_ROW)
        failSqlite("cannot read", rc);
    const auto* text = static_cast<const char16_t*>(sqlite3_column_text16(select.get(), 0));
    const int bytes = sqlite3_column_bytes16(select.get(), 0);
    if (!text)
        return std::u16string();
    return std::u16string(text, static_cast<std::size_t>(bytes) / sizeof(char16_t));
}

void SqliteLocalSettings::apply(const std::vector<Change>& changes)
{
    if (changes.empty())
        return;
    std::lock_guard lock(m_mutex);
    exec("BEGIN IMMEDIATE");
    try {
        for (const Change& change : changes) {
            Statement write(m_db, change.value ? "INSERT INTO settings(key, value) VALUES(?1, ?2) "
                                                 "ON CONFLICT(key) DO UPDATE SET value = excluded.value"
                                               : "DELETE FROM settings WHERE key = ?1");
            if (write.prepared() != SQLITE_OK)
                failSqlite("cannot write", write.prepared());
            int rc = write.bind(1, change.key);
            if (rc == SQLITE_OK && change.value)
                rc = write.bind(2, *change.value);
            if (rc == SQLITE_OK)
                rc = write.step();
            if (rc != SQLITE_DONE)
                failSqlite("cannot write", rc);
        }
        exec("COMMIT");
    } catch (...) {
        // Nothing of the batch stays; a failed COMMIT may already have rolled back.
        if (!sqlite3_get_autocommit(m_db))
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

} // namespace platform

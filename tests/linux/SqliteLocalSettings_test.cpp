// The local settings on SQLite: files and modes, transactions, two processes, damaged files.

#include "SqliteLocalSettings.h"
#include "Utf.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace platform;
namespace fs = std::filesystem;

namespace {

// Returns the value as UTF-8, or the text "(absent)" when lookup finds nothing, so a missing key
// and a key holding an empty string give different results in the expectations.
std::string value(LocalSettings& s, std::u16string_view key)
{
    const auto v = s.lookup(key);
    return v ? u8(*v) : std::string("(absent)");
}

// Keeps only the permission bits, setuid, setgid and sticky included. A failed stat is recorded as
// a test failure, and the zero-initialised st then makes the result 0.
mode_t modeOf(const fs::path& p)
{
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Returns the whole file as raw bytes. A file that cannot be opened yields an empty string.
std::string readAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces the file's content with exactly these bytes. The chmod comes after the write because
// the mode given to open applies only when the file is created, and the umask reduces even that.
void writeAll(const fs::path& p, const std::string& bytes, mode_t mode = 0600)
{
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    ::chmod(p.c_str(), mode);
}

// Runs SQL on the file directly, as another program would.
void rawSql(const fs::path& file, const char* sql)
{
    // Uses its own sqlite3 connection, apart from any SqliteLocalSettings. The error text is
    // copied before sqlite3_free, and the connection is closed before the final assertion, so it
    // is released even when the statement fails.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
    const std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
}

// Each test gets a new temporary root. The store's directory lies two levels below it and does not
// exist yet, so the first open has to create both levels.
class SqliteLocalSettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in place, so afterwards pattern holds the name of the
        // created directory.
        char pattern[] = "/tmp/orv-settings-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
        m_dir = m_root / "state" / "orvvpn";
        m_file = m_dir / "settings.db";
    }
    void TearDown() override
    {
        std::error_code ec;
        // Owner permissions are added back on the root before removal because some tests narrow
        // modes. Errors are collected in ec and ignored.
        fs::permissions(m_root, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(m_root, ec);
    }

    // The failure of opening path: its code and message.
    static PlatformException openFailure(const fs::path& path)
    {
        // Construction is expected to throw, and the exception is returned by value. If it opens,
        // a failure is recorded and an exception with code 0 and an empty message is returned, so
        // the caller's checks on code and message fail as well.
        try {
            SqliteLocalSettings s(path.string());
        } catch (const PlatformException& e) {
            return e;
        }
        ADD_FAILURE() << "opened " << path;
        return PlatformException(0, u"");
    }

    fs::path m_root;
    fs::path m_dir;
    fs::path m_file;
};

// The first scope ends before the reopen, so the second object reads what the first one wrote to
// the file.
TEST_F(SqliteLocalSettingsTest, CreatesPrivateDirectoryAndFileAndKeepsValuesAcrossReopen)
{
    {
        SqliteLocalSettings s(m_file.string());
        EXPECT_EQ(modeOf(m_dir), 0700u);
        EXPECT_EQ(modeOf(m_root / "state"), 0700u);
        EXPECT_EQ(modeOf(m_file), 0600u);

        EXPECT_FALSE(s.contains(u"session_1_data"));
        s.insert(u"session_1_data", u"c2VjcmV0");
        s.insert(u"session_1_time", u"1700000000");
        // Key and value hold a character beyond the Basic Multilingual Plane, a surrogate pair in
        // UTF-16, and must come back unchanged.
        s.insert(u"text \u00e9\U0001F600", u"v\u00e9\U0001F600");
        s.insert(u"empty", u"");
        // A batch whose changes carry values stores each one, even an empty value under a new key
        // and a value under the empty key.
        s.apply({{u"empty view", std::u16string()}, {u"", u"empty key"}});
        s.insert(u"session_1_time", u"1700000001"); // replaces
        s.remove(u"never there");
        EXPECT_TRUE(s.contains(u"empty"));
        EXPECT_EQ(value(s, u"empty"), "");
        EXPECT_EQ(value(s, u"empty view"), "");
        // A default-constructed string_view is empty, so it finds the row stored under u"".
        EXPECT_EQ(value(s, std::u16string_view()), "empty key");
    }
    SqliteLocalSettings again(m_file.string());
    EXPECT_EQ(value(again, u"session_1_data"), "c2VjcmV0");
    EXPECT_EQ(value(again, u"session_1_time"), "1700000001");
    EXPECT_EQ(value(again, u"text \u00e9\U0001F600"), u8(u"v\u00e9\U0001F600"));
    again.remove(u"session_1_data");
    EXPECT_FALSE(again.contains(u"session_1_data"));
    // A write through the reopened store still leaves the file at 0600.
    EXPECT_EQ(modeOf(m_file), 0600u);
}

TEST_F(SqliteLocalSettingsTest, UmaskDoesNotWidenAndWideFileIsNarrowed)
{
    // Under umask 0 the store's own requested modes are all that limit the new directory and file.
    // The old umask is restored right after the scope so later code runs as before.
    const mode_t old = ::umask(0);
    { SqliteLocalSettings s(m_file.string()); }
    ::umask(old);
    EXPECT_EQ(modeOf(m_dir), 0700u);
    EXPECT_EQ(modeOf(m_file), 0600u);

    // After the file is widened to 0644 from outside, opening and writing bring it back to 0600.
    ASSERT_EQ(::chmod(m_file.c_str(), 0644), 0);
    { SqliteLocalSettings s(m_file.string()); s.insert(u"k", u"v"); }
    EXPECT_EQ(modeOf(m_file), 0600u);
}

// A 0777 directory is refused with access denied. The message names the directory and says "not
// private", and no file is created inside it.
TEST_F(SqliteLocalSettingsTest, DirectoryWritableByOthersIsRefused)
{
    fs::create_directories(m_dir);
    ASSERT_EQ(::chmod(m_dir.c_str(), 0777), 0);
    const auto e = openFailure(m_file);
    EXPECT_EQ(e.code(), HR_SETTINGS_ACCESS_DENIED);
    EXPECT_NE(u8(e.message()).find(m_dir.string()), std::string::npos) << u8(e.message());
    EXPECT_NE(u8(e.message()).find("not private"), std::string::npos) << u8(e.message());
    EXPECT_FALSE(fs::exists(m_file));
}

TEST_F(SqliteLocalSettingsTest, DefaultPathFollowsXdgStateHome)
{
    // The values are copied into strings because a later setenv may invalidate the pointer that
    // getenv returned.
    const char* savedState = std::getenv("XDG_STATE_HOME");
    const std::string keep = savedState ? savedState : "";
    const char* savedHome = std::getenv("HOME");
    const std::string keepHome = savedHome ? savedHome : "";

    ::setenv("XDG_STATE_HOME", "/x/state", 1);
    EXPECT_EQ(SqliteLocalSettings::defaultPath(), "/x/state/orvvpn/settings.db");
    ::setenv("HOME", "/home/someone", 1);
    ::setenv("XDG_STATE_HOME", "relative/ignored", 1);
    // A relative XDG_STATE_HOME is ignored, so the path comes from HOME plus ".local/state", the
    // same as when the variable is unset.
    EXPECT_EQ(SqliteLocalSettings::defaultPath(), "/home/someone/.local/state/orvvpn/settings.db");
    ::unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(SqliteLocalSettings::defaultPath(), "/home/someone/.local/state/orvvpn/settings.db");

    // Each variable is restored to its earlier value, or unset if it had none. The checks above
    // are EXPECTs, so this line is reached even when they fail.
    savedState ? ::setenv("XDG_STATE_HOME", keep.c_str(), 1) : ::unsetenv("XDG_STATE_HOME");
    savedHome ? ::setenv("HOME", keepHome.c_str(), 1) : ::unsetenv("HOME");
}

TEST_F(SqliteLocalSettingsTest, FailedBatchLeavesEveryOldValue)
{
    SqliteLocalSettings s(m_file.string());
    // Seeds three rows through the first connection. That connection stays open and later serves
    // as a second observer.
    s.apply({{u"session_3_data", u"old data"}, {u"session_3_time", u"100"}, {u"doomed", u"kept"}});
    // Another program's rule makes the third write of the next batch fail.
    rawSql(m_file, "CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.key = 'poison' "
                   "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");

    SqliteLocalSettings writer(m_file.string());
    try {
        // The batch replaces one row and removes one (nullopt means remove) before it reaches the
        // insert that the trigger aborts. All of it has to roll back, the two earlier steps
        // included.
        writer.apply({{u"session_3_data", u"new data"}, {u"doomed", std::nullopt}, {u"poison", u"x"},
                      {u"session_3_time", u"200"}});
        ADD_FAILURE() << "batch succeeded";
    } catch (const PlatformException& e) {
        // The message carries SQLite's error text from the trigger together with the file path.
        EXPECT_NE(u8(e.message()).find("refused by test"), std::string::npos) << u8(e.message());
        EXPECT_NE(u8(e.message()).find(m_file.string()), std::string::npos) << u8(e.message());
    }
    // Both connections must see the old values, the one that ran the failed batch and the one that
    // did not.
    for (LocalSettings* view : {static_cast<LocalSettings*>(&s), static_cast<LocalSettings*>(&writer)}) {
        EXPECT_EQ(value(*view, u"session_3_data"), "old data");
        EXPECT_EQ(value(*view, u"session_3_time"), "100");
        EXPECT_EQ(value(*view, u"doomed"), "kept");
        EXPECT_FALSE(view->contains(u"poison"));
    }
    // The connection is usable after the failure.
    writer.apply({{u"session_3_data", u"new data"}, {u"session_3_time", u"200"}});
    // The first connection sees the value committed through writer, so its reads reflect other
    // connections' commits.
    EXPECT_EQ(value(s, u"session_3_time"), "200");
}

// Each of two forked processes commits 40 batches at the same time as the other. Exit status 0
// means no busy or locking error reached the caller, and each child checks its own key after every
// batch.
TEST_F(SqliteLocalSettingsTest, TwoProcessesWritingAtOnceBothSucceed)
{
    { SqliteLocalSettings create(m_file.string()); }
    constexpr int kWrites = 40;
    // Both start together so their transactions overlap.
    int go[2];
    // The pipe is a start gate. read returns 0 (end of file) only after every write end is closed,
    // which is why each child first closes the write end it inherited. Any other result exits with
    // 3.
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int child = 0; child < 2; ++child) {
        // The child reports through exit codes: 1 for an exception, 2 when its own key is missing
        // after a write, 3 when the gate read fails. _exit skips the exit handlers the child
        // inherited from the parent.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(go[1]);
            char c;
            if (::read(go[0], &c, 1) != 0)
                ::_exit(3);
            try {
                // Each child opens its own connection after the fork. The parent's earlier object
                // was destroyed at the end of its scope.
                SqliteLocalSettings s(m_file.string());
                for (int i = 0; i < kWrites; ++i) {
                    const std::string k = "p" + std::to_string(child) + "_" + std::to_string(i);
                    const std::u16string key(k.begin(), k.end());
                    // Every batch also overwrites "shared", so both processes keep writing the
                    // same row.
                    s.apply({{key, u"v"}, {u"shared", key}});
                    if (!s.contains(key))
                        ::_exit(2);
                }
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]); // releases both children at once
    // WIFEXITED rules out a child that was ended by a signal.
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "a writer failed";
    }
    SqliteLocalSettings s(m_file.string());
    for (int child = 0; child < 2; ++child)
        for (int i = 0; i < kWrites; ++i) {
            const std::string k = "p" + std::to_string(child) + "_" + std::to_string(i);
            EXPECT_TRUE(s.contains(std::u16string(k.begin(), k.end()))) << k;
        }
    const std::string last = value(s, u"shared");
    // With kWrites 40, each child's last batch writes "p0_39" or "p1_39", and whichever commits
    // last wins.
    EXPECT_TRUE(last == "p0_" + std::to_string(kWrites - 1) || last == "p1_" + std::to_string(kWrites - 1)) << last;
}

TEST_F(SqliteLocalSettingsTest, DamagedFileIsReportedAndLeftUntouched)
{
    // A real store with enough rows to span several pages, then damaged in two ways.
    {
        SqliteLocalSettings s(m_file.string());
        std::vector<LocalSettings::Change> rows;
        // 400 rows, each with a 40-character value, give a file large enough for the size check
        // below.
        for (int i = 0; i < 400; ++i)
        {
            const std::string k = "key" + std::to_string(i);
            rows.push_back({std::u16string(k.begin(), k.end()), std::u16string(40, u'v')});
        }
        s.apply(rows);
    }
    const std::string intact = readAll(m_file);
    // The file must be longer than three 4096-byte blocks so that the damaged range below lies
    // inside the file and past the first block.
    ASSERT_GT(intact.size(), 3 * 4096u);

    struct Case {
        const char* name;
        std::string bytes;
        HResult code;
        const char* cause;
    };
    std::string badPage = intact;
    // Overwrites 192 bytes starting 8 bytes into the second 4096-byte block and leaves the first
    // block unchanged.
    for (std::size_t i = 4096 + 8; i < 4096 + 200; ++i)
        badPage[i] = static_cast<char>(0xA5);
    std::string badHeader = intact;
    // Only the first 16 bytes change. The rest of the store stays intact.
    badHeader.replace(0, 16, "Not a store \x01\x02\x03", 16);
    // The damaged page expects an empty cause, and find("") returns 0, so only its code and path
    // are checked.
    const std::vector<Case> cases{
        {"text file", std::string(5000, 'x'), HR_SETTINGS_CORRUPT, "file is not a database"},
        {"damaged header", badHeader, HR_SETTINGS_CORRUPT, "file is not a database"},
        {"damaged page", badPage, HR_SETTINGS_CORRUPT, ""},
    };
    for (const auto& c : cases) {
        writeAll(m_file, c.bytes);
        const auto e = openFailure(m_file);
        const std::string message = u8(e.message());
        EXPECT_EQ(e.code(), c.code) << c.name << ": " << message;
        EXPECT_NE(message.find(m_file.string()), std::string::npos) << c.name << ": " << message;
        EXPECT_NE(message.find(c.cause), std::string::npos) << c.name << ": " << message;
        // Opening must neither change the bytes of a damaged file nor change its mode.
        EXPECT_EQ(readAll(m_file), c.bytes) << c.name << ": the file was changed";
        EXPECT_EQ(modeOf(m_file), 0600u);
    }
}

TEST_F(SqliteLocalSettingsTest, UnreadableOrWrongKindOfFileIsReported)
{
    fs::create_directories(m_dir);
    ASSERT_EQ(::chmod(m_dir.c_str(), 0700), 0);
    {
        // A directory where the file should be.
        fs::create_directory(m_file);
        const auto e = openFailure(m_file);
        EXPECT_NE(u8(e.message()).find(m_file.string()), std::string::npos) << u8(e.message());
        EXPECT_NE(u8(e.message()).find("Is a directory"), std::string::npos) << u8(e.message());
        fs::remove(m_file);
    }
    {
        // A symbolic link is not followed, even to a valid store.
        const fs::path real = m_dir / "real.db";
        { SqliteLocalSettings s(real.string()); }
        // The link points to a valid store, yet opening through it is refused with access denied.
        fs::create_symlink(real, m_file);
        const auto e = openFailure(m_file);
        EXPECT_EQ(e.code(), HR_SETTINGS_ACCESS_DENIED);
        EXPECT_NE(u8(e.message()).find("symbolic link"), std::string::npos) << u8(e.message());
        fs::remove(m_file);
    }
    {
        // A path through a regular file.
        writeAll(m_dir / "plain", "x");
        // When a regular file sits where a directory is needed, the message names that file.
        const auto e = openFailure(m_dir / "plain" / "settings.db");
        EXPECT_NE(u8(e.message()).find((m_dir / "plain").string()), std::string::npos) << u8(e.message());
    }
    // An empty 0600 file is accepted: the store opens it and a write succeeds.
    writeAll(m_file, "", 0600);
    { SqliteLocalSettings s(m_file.string()); s.insert(u"k", u"v"); }
    // The owner is changed to uid and gid 65534 instead of mode 0 because as root a mode of 0
    // would not stop reading. The test returns early so that it does not check mode 0 as root.
    if (::geteuid() == 0) {
        // Root reads any file; what it must refuse is a file of another user.
        ASSERT_EQ(::chown(m_file.c_str(), 65534, 65534), 0);
        const auto e = openFailure(m_file);
        EXPECT_EQ(e.code(), HR_SETTINGS_ACCESS_DENIED);
        EXPECT_NE(u8(e.message()).find("belongs to another user"), std::string::npos) << u8(e.message());
        return;
    }
    // Mode 0 must fail with "Permission denied", and the mode must stay 0: the store does not
    // chmod a file it could not open.
    ASSERT_EQ(::chmod(m_file.c_str(), 0), 0);
    const auto e = openFailure(m_file);
    EXPECT_EQ(e.code(), HR_SETTINGS_ACCESS_DENIED);
    EXPECT_NE(u8(e.message()).find("Permission denied"), std::string::npos) << u8(e.message());
    EXPECT_EQ(modeOf(m_file), 0u) << "the file's mode was changed";
}

TEST_F(SqliteLocalSettingsTest, ProcessFactoryOpensTheInstalledStore)
{
    // Installing an empty factory makes createLocalSettings throw. The factory that was there
    // before is kept and restored at the end.
    const auto previous = setLocalSettingsFactory({});
    EXPECT_THROW(createLocalSettings(), PlatformException);
    const std::string path = m_file.string();
    // The lambda captures the path by value. Each call makes a new store on the same file, so a
    // value inserted through one store is read back through the next.
    setLocalSettingsFactory([path] { return std::make_unique<SqliteLocalSettings>(path); });
    createLocalSettings()->insert(u"a", u"b");
    EXPECT_EQ(value(*createLocalSettings(), u"a"), "b");
    setLocalSettingsFactory(previous);
}

} // namespace

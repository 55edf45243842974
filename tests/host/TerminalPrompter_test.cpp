// Credential prompts driven through a pseudo-terminal: what is asked for each type, what comes
// back, that secrets are not echoed, and that the terminal's settings come back on every path.

#include "TerminalPrompter.h"

#include "platform/ErrorCodes.h"
#include "platform/TextUtf.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

using host::TerminalPrompter;
using host::TerminalPrompterOptions;
using platform::VpnCredentialType;
using platform::VpnPickedCredential;

namespace {

// Every wait in these tests is bounded by this: a prompt that never shows or a request that never
// ends fails the test after ten seconds instead of hanging the run.
constexpr auto kDeadline = std::chrono::seconds(10);

// Credential fields are UTF-16, so they are turned into UTF-8 bytes to compare with the literal
// strings the cases type.
std::string utf8(const std::u16string& text) { return platform::text::toUtf8(text); }

// Only the four mode flag words and the control characters are compared; other fields, such as the
// line speeds, are left out.
bool sameSettings(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag
           && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// The same pointer is given to the smart-card and protected-certificate requests, whose prompts
// name its Subject, and the checks expect that very pointer back in CertificateCredential.
platform::CertificatePtr certificate()
{
    auto c = std::make_shared<platform::Certificate>();
    c->Subject = u"Alice Example";
    c->HasPrivateKey = true;
    return c;
}

// The prompter gets the slave side of a fresh pseudo-terminal as its terminal, while the test
// plays the user on the master side, reading prompts from it and writing keys into it.
class Pty : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(openpty(&m_master, &m_slave, nullptr, nullptr, nullptr), 0) << std::strerror(errno);
        // Taken before any prompter touches the terminal, so settingsRestored compares against the
        // untouched settings.
        ASSERT_EQ(tcgetattr(m_slave, &m_before), 0);
    }
    void TearDown() override
    {
        // The hang-up case closes the master itself and sets it to -1, so it must not be closed
        // twice.
        if (m_master >= 0)
            close(m_master);
        close(m_slave);
    }

    TerminalPrompterOptions options(std::string user = {})
    {
        TerminalPrompterOptions o;
        o.user = std::move(user);
        // Pointing the prompter at the slave keeps it away from the test runner's own terminal.
        o.terminalFd = m_slave;
        return o;
    }

    // Reads what the prompter wrote until `text` has appeared; false at the deadline.
    bool waitFor(const std::string& text)
    {
        // One deadline covers the whole wait, not each read, so a trickle of unrelated output
        // cannot stretch it.
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        // The search starts at m_seen, so a prompt that appeared before, such as a second "New
        // password: ", is not matched again by its earlier copy.
        while (m_output.find(text, m_seen) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{m_master, POLLIN, 0};
            // The poll timeout is the time left; a timeout or an interrupted poll loops back to
            // the deadline check.
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buffer[256];
            const ssize_t n = read(m_master, buffer, sizeof buffer);
            // An error or end of data means the other side is gone, so the awaited text can no
            // longer come.
            if (n <= 0)
                return false;
            m_output.append(buffer, static_cast<std::size_t>(n));
        }
        // Each call consumes one occurrence: after waiting for "User name: " in "User name:
        // Password: ", m_seen is 11, and the next wait looks only from there.
        m_seen = m_output.find(text, m_seen) + text.size();
        return true;
    }

    // An ASSERT in a helper only leaves the helper; the test goes on after a short write.
    void press(const std::string& keys) { ASSERT_EQ(write(m_master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }

    // Everything written so far, also what came after the last awaited text.
    const std::string& output()
    {
        // A zero timeout drains only what is already there, so checks for echoed secrets also see
        // bytes written after the last awaited prompt.
        pollfd p{m_master, POLLIN, 0};
        while (poll(&p, 1, 0) > 0) {
            char buffer[256];
            const ssize_t n = read(m_master, buffer, sizeof buffer);
            if (n <= 0)
                break;
            m_output.append(buffer, static_cast<std::size_t>(n));
        }
        return m_output;
    }

    bool settingsRestored()
    {
        termios now{};
        // A failed tcgetattr also counts as not restored.
        return tcgetattr(m_slave, &now) == 0 && sameSettings(now, m_before);
    }

    // Runs the request on another thread while the test answers each prompt in turn.
    VpnPickedCredential converse(TerminalPrompter& prompter, VpnCredentialType type, bool isRetry, bool singleSignOn,
                                 const std::vector<std::pair<std::string, std::string>>& script,
                                 const platform::CertificatePtr& cert = nullptr)
    {
        // ask blocks while it waits for keys, so it runs on another thread while this one answers;
        // the lambda captures by reference, which holds because converse waits for the result
        // before returning.
        auto result = std::async(std::launch::async,
                                 [&] { return prompter.ask(type, isRetry, singleSignOn, cert); });
        // Each pair is the text to wait for and the keys to send after it; empty keys only wait,
        // as for a message between prompts.
        for (const auto& [prompt, keys] : script) {
            if (!waitFor(prompt)) {
                ADD_FAILURE() << "no prompt '" << prompt << "' in: " << m_output;
                // Cancelling here lets the request end at once instead of costing ended() its full
                // deadline.
                prompter.cancel();
                break;
            }
            press(keys);
        }
        // ended comes first so a stuck request is cancelled before get; get rethrows whatever ask
        // threw, which is how failureOf sees the code.
        EXPECT_TRUE(ended(prompter, result)) << "the request did not end";
        return result.get();
    }

    // Whether the request ended by the deadline; if not, it is cancelled so the test can go on.
    template <typename Future>
    static bool ended(TerminalPrompter& prompter, Future& result)
    {
        if (result.wait_for(kDeadline) == std::future_status::ready)
            return true;
        // After a cancel the request is expected to end, so the wait has no timeout.
        prompter.cancel();
        result.wait();
        return false;
    }

    // The code the request raised, or 0 when it answered.
    platform::HResult failureOf(const std::function<void()>& request)
    {
        // Only PlatformException is turned into its code; any other exception passes on to the
        // test.
        try {
            request();
        } catch (const platform::PlatformException& e) {
            return e.code();
        }
        return 0;
    }

    int m_master = -1;
    int m_slave = -1;
    termios m_before{};
    // Output accumulates across all cases of a test, so the echo checks search everything the
    // terminal has shown so far.
    std::string m_output;
    // Offset in m_output after the last awaited text.
    std::size_t m_seen = 0;
};

TEST_F(Pty, UserNameIsPrefilledAndEditableAndThePasswordIsNotEchoed)
{
    struct Case {
        const char* name;
        std::string user;
        std::string userKeys;
        std::string passwordKeys;
        std::string expectedUser;
        std::string expectedPassword;
    };
    // Each case types keys after the prefilled name: in "erase removes a whole UTF-8 character",
    // "Jos", a two-byte character and one erase leave "Jos", then "e" makes "Jose"; two two-byte
    // characters and one erase leave one.
    const std::vector<Case> cases = {
        {"prefilled accepted", "alice", "\r", "s3cret!\r", "alice", "s3cret!"},
        {"prefilled replaced with the kill key", "alice", "\x15" "bob\r", "pw\n", "bob", "pw"},
        {"erase edits both fields", "", "bobx\x7f\r", "abd\x7f" "c\r", "bob", "abc"},
        {"erase removes a whole UTF-8 character", "", "Jos\xC3\xA9\x7f" "e\r", "\xC3\xBC\xC3\xBC\x7f\r", "Jose",
         "\xC3\xBC"},
        {"control characters are ignored", "", "a\x01\x02" "b\r", "p\x1aq\r", "ab", "pq"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TerminalPrompter prompter(options(c.user));
        // The prefilled user name is expected right after the label, on the same line.
        const VpnPickedCredential picked = converse(prompter, VpnCredentialType::UsernamePassword, false, false,
                                                    {{"User name: " + c.user, c.userKeys}, {"Password: ", c.passwordKeys}});
        ASSERT_TRUE(picked.PasskeyCredential);
        EXPECT_EQ(utf8(picked.PasskeyCredential->UserName), c.expectedUser);
        EXPECT_EQ(utf8(picked.PasskeyCredential->Password.reveal()), c.expectedPassword);
        EXPECT_EQ(output().find(c.expectedPassword), std::string::npos) << "echoed: " << output();
        EXPECT_TRUE(settingsRestored());
        // An empty refusal means the request was answered, not refused.
        EXPECT_TRUE(prompter.refusal().empty());
    }
}

TEST_F(Pty, EachCredentialTypeAsksForItsFields)
{
    struct Case {
        VpnCredentialType type;
        std::vector<std::pair<std::string, std::string>> script;
        std::function<void(const VpnPickedCredential&)> check;
    };
    const auto cert = certificate();
    // The password-change case types two differing new passwords, waits for the "differ" message
    // without typing, and then gives a matching pair.
    const std::vector<Case> cases = {
        {VpnCredentialType::UsernameOtpPin,
         {{"User name: ", "u\r"}, {"One-time code or PIN: ", "123456\r"}},
         [](const VpnPickedCredential& p) {
             ASSERT_TRUE(p.PasskeyCredential);
             EXPECT_EQ(utf8(p.PasskeyCredential->UserName), "u");
             EXPECT_EQ(utf8(p.PasskeyCredential->Password.reveal()), "123456");
         }},
        {VpnCredentialType::UsernamePasswordAndPin,
         {{"User name: ", "u\r"}, {"Password: ", "pw\r"}, {"PIN: ", "4321\r"}},
         [](const VpnPickedCredential& p) {
             ASSERT_TRUE(p.PasskeyCredential);
             EXPECT_EQ(utf8(p.PasskeyCredential->Password.reveal()), "pw");
             EXPECT_EQ(utf8(p.AdditionalPin.reveal()), "4321");
         }},
        {VpnCredentialType::UsernamePasswordChange,
         {{"User name: ", "u\r"},
          {"Current password: ", "o1d#\r"},
          {"New password: ", "new1\r"},
          {"New password again: ", "new2\r"},
          {"differ", ""},
          {"New password: ", "new3\r"},
          {"New password again: ", "new3\r"}},
         [](const VpnPickedCredential& p) {
             ASSERT_TRUE(p.PasskeyCredential);
             // The old credential carries the current password and the passkey the new one, both
             // under the same user name.
             ASSERT_TRUE(p.OldPasswordCredential);
             EXPECT_EQ(utf8(p.OldPasswordCredential->UserName), "u");
             EXPECT_EQ(utf8(p.OldPasswordCredential->Password.reveal()), "o1d#");
             EXPECT_EQ(utf8(p.PasskeyCredential->UserName), "u");
             EXPECT_EQ(utf8(p.PasskeyCredential->Password.reveal()), "new3");
         }},
        {VpnCredentialType::SmartCard,
         {{"PIN of the smart card holding 'Alice Example': ", "2468\r"}},
         [&](const VpnPickedCredential& p) {
             ASSERT_TRUE(p.PasskeyCredential);
             EXPECT_EQ(utf8(p.PasskeyCredential->Password.reveal()), "2468");
             EXPECT_EQ(p.CertificateCredential, cert);
         }},
        {VpnCredentialType::ProtectedCertificate,
         {{"Passphrase of the key of 'Alice Example': ", "ph#4se\r"}},
         [&](const VpnPickedCredential& p) {
             ASSERT_TRUE(p.PasskeyCredential);
             EXPECT_EQ(utf8(p.PasskeyCredential->Password.reveal()), "ph#4se");
             EXPECT_EQ(p.CertificateCredential, cert);
         }},
        {VpnCredentialType::UnProtectedCertificate, {},
         [&](const VpnPickedCredential& p) {
             // An unprotected certificate needs nothing typed: the script is empty and only the
             // certificate comes back.
             EXPECT_FALSE(p.PasskeyCredential);
             EXPECT_EQ(p.CertificateCredential, cert);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8(std::u16string(platform::toName(c.type))));
        TerminalPrompter prompter(options());
        const VpnPickedCredential picked = converse(prompter, c.type, false, false, c.script, cert);
        c.check(picked);
        // The list holds the secrets of every case; since the output accumulates, each iteration
        // checks all that was shown so far.
        for (const char* secret : {"123456", "4321", "o1d#", "new1", "new3", "2468", "ph#4se"})
            EXPECT_EQ(output().find(secret), std::string::npos) << secret << " echoed";
        EXPECT_TRUE(settingsRestored());
    }
}

TEST_F(Pty, PasswordChangeGivesUpAfterThreeMismatches)
{
    TerminalPrompter prompter(options("u"));
    // "User name: u" shows the prefilled name, and Enter accepts it.
    std::vector<std::pair<std::string, std::string>> script = {{"User name: u", "\r"}, {"Current password: ", "o\r"}};
    // Three mismatched pairs in a row end the request with HR_CANCELLED rather than a fourth try.
    for (int i = 0; i < 3; ++i) {
        script.push_back({"New password: ", "a\r"});
        script.push_back({"New password again: ", "b\r"});
    }
    EXPECT_EQ(failureOf([&] { converse(prompter, VpnCredentialType::UsernamePasswordChange, false, false, script); }),
              platform::HR_CANCELLED);
    EXPECT_TRUE(settingsRestored());
}

TEST_F(Pty, InterruptEndOfFileAndHangUpCancel)
{
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> script;
        bool hangUp;
    };
    // The hang-up case must stay last, since it closes the master that later cases would need.
    const std::vector<Case> cases = {
        {"Ctrl-C at the password", {{"User name: ", "u\r"}, {"Password: ", "abc\x03"}}, false},
        {"Ctrl-D at the user name", {{"User name: ", "\x04"}}, false},
        {"Ctrl-D after part of the password", {{"User name: ", "u\r"}, {"Password: ", "ab\x04"}}, false},
        {"terminal hung up", {{"User name: ", ""}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TerminalPrompter prompter(options());
        auto result = std::async(std::launch::async, [&] {
            return prompter.ask(VpnCredentialType::UsernamePassword, false, false, nullptr);
        });
        for (const auto& [prompt, keys] : c.script) {
            // FAIL returns from the test, so the request is cancelled first to let its thread end.
            if (!waitFor(prompt)) {
                prompter.cancel();
                FAIL() << "no prompt '" << prompt << "' in: " << output();
            }
            press(keys);
        }
        if (c.hangUp) {
            // Closing the master is what the prompter sees as a hang-up; -1 keeps TearDown from
            // closing it again.
            close(m_master);
            m_master = -1;
        }
        ASSERT_TRUE(ended(prompter, result)) << "the request did not end";
        EXPECT_EQ(failureOf([&] { result.get(); }), platform::HR_CANCELLED);
        EXPECT_TRUE(prompter.refusal().empty());
        if (c.hangUp)
            break; // the terminal is gone, and its settings with it; it was the last case
        EXPECT_TRUE(settingsRestored());
    }
}

TEST_F(Pty, CancelFromAnotherThreadEndsAWaitingPrompt)
{
    TerminalPrompter prompter(options());
    auto result = std::async(std::launch::async,
                             [&] { return prompter.ask(VpnCredentialType::UsernamePassword, false, false, nullptr); });
    // The cancel comes while ask is waiting at the first prompt.
    EXPECT_TRUE(waitFor("User name: "));
    prompter.cancel();
    ASSERT_TRUE(ended(prompter, result)) << "the request did not end";
    EXPECT_EQ(failureOf([&] { result.get(); }), platform::HR_CANCELLED);
    EXPECT_TRUE(settingsRestored());
}

TEST_F(Pty, RetrySaysThePreviousAnswerWasRefusedAndSingleSignOnReusesTheLastAnswer)
{
    TerminalPrompter prompter(options("alice"));
    // With single sign-on but no answer kept yet, the first request still asks.
    const VpnPickedCredential first = converse(prompter, VpnCredentialType::UsernamePassword, false, true,
                                               {{"User name: alice", "\r"}, {"Password: ", "one\r"}});
    // A first request that is not a retry does not mention a refusal.
    EXPECT_EQ(output().find("refused"), std::string::npos);

    // Nobody types: a single-sign-on request must not ask.
    const VpnPickedCredential reused = prompter.ask(VpnCredentialType::UsernamePassword, false, true, nullptr);
    // The request was made on this thread with nobody typing, so the kept answer must come back
    // without a prompt.
    ASSERT_TRUE(reused.PasskeyCredential);
    EXPECT_EQ(utf8(reused.PasskeyCredential->Password.reveal()), "one");

    const VpnPickedCredential retried
        = converse(prompter, VpnCredentialType::UsernamePassword, true, true,
                   {{"The previous answer was refused", ""}, {"User name: alice", "\r"}, {"Password: ", "two\r"}});
    EXPECT_EQ(utf8(retried.PasskeyCredential->Password.reveal()), "two");
    const VpnPickedCredential reusedAgain = prompter.ask(VpnCredentialType::UsernamePassword, false, true, nullptr);
    EXPECT_EQ(utf8(reusedAgain.PasskeyCredential->Password.reveal()), "two");

    // A request that is not single-sign-on asks even with an answer at hand.
    const VpnPickedCredential asked = converse(prompter, VpnCredentialType::UsernamePassword, false, false,
                                               {{"User name: alice", "\r"}, {"Password: ", "three\r"}});
    EXPECT_EQ(utf8(asked.PasskeyCredential->Password.reveal()), "three");
}

TEST_F(Pty, ATerminalThatIsNoTerminalIsRefusedNotCancelled)
{
    // /dev/null opens but is not a terminal, so the prompter refuses with HR_NO_CREDENTIAL_SOURCE
    // rather than HR_CANCELLED.
    const int notATerminal = open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(notATerminal, 0);
    TerminalPrompterOptions o;
    o.terminalFd = notATerminal;
    TerminalPrompter prompter(o);
    EXPECT_EQ(failureOf([&] { prompter.ask(VpnCredentialType::UsernamePassword, false, false, nullptr); }),
              host::HR_NO_CREDENTIAL_SOURCE);
    EXPECT_NE(prompter.refusal().find("terminal"), std::string::npos) << prompter.refusal();
    close(notATerminal);
}

// A signal during a prompt puts the terminal back, then reaches the handler the process had.
std::atomic<int> g_caught{0};
// The handler only stores into an atomic, which is fine from a signal handler.
void recordSignal(int signal) { g_caught.store(signal); }

TEST_F(Pty, SignalDuringAPromptRestoresTheTerminalAndReachesTheProcesssHandler)
{
    struct sigaction mine {}, previous{};
    mine.sa_handler = recordSignal;
    sigemptyset(&mine.sa_mask);
    // previous is kept so the disposition the process had can be put back at the end.
    ASSERT_EQ(sigaction(SIGHUP, &mine, &previous), 0);
    g_caught.store(0);

    TerminalPrompter prompter(options("u"));
    auto result = std::async(std::launch::async,
                             [&] { return prompter.ask(VpnCredentialType::UsernamePassword, false, false, nullptr); });
    // The comma operator presses Enter and then waits for the password prompt; the short-circuit
    // skips both when the first prompt never came.
    const bool prompted = waitFor("User name: u") && (press("\r"), waitFor("Password: "));
    if (!prompted) {
        prompter.cancel();
        FAIL() << "no password prompt in: " << output();
    }
    // Part of a password with no Enter, so the signal arrives in the middle of a line.
    press("par");
    // The signal goes to the process, so any of its threads may take it.
    kill(getpid(), SIGHUP);
    ASSERT_TRUE(ended(prompter, result)) << "the request did not end";
    EXPECT_EQ(failureOf([&] { result.get(); }), platform::HR_CANCELLED);
    EXPECT_EQ(g_caught.load(), SIGHUP);
    EXPECT_TRUE(settingsRestored());

    struct sigaction now {};
    sigaction(SIGHUP, nullptr, &now);
    // After the request, the handler in place is still the one the test installed.
    EXPECT_EQ(now.sa_handler, recordSignal);
    // Put back the disposition the process had before, so later tests are unaffected.
    sigaction(SIGHUP, &previous, nullptr);
}

TEST_F(Pty, AProcessKilledAtAPromptLeavesTheTerminalAsItWas)
{
    // The child inherits the pseudo-terminal, so the parent answers its prompts through the same
    // master and checks the settings on the same slave.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        TerminalPrompter prompter(options());
        try {
            prompter.ask(VpnCredentialType::UsernamePassword, false, false, nullptr);
        } catch (...) {
        }
        // _exit skips the atexit handlers and static destructors of the copy of the test runner;
        // the parent expects the child to die by the signal, not to reach this line.
        _exit(0);
    }
    ASSERT_TRUE(waitFor("User name: "));
    press("u\r");
    ASSERT_TRUE(waitFor("Password: "));
    kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_TRUE(settingsRestored());
}

TEST_F(Pty, WithoutAControllingTerminalTheRequestIsRefused)
{
    // The child reports through its exit status: 0 when the refusal had the right code and
    // mentioned the option, 2 when it did not, 3 when the request was answered.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setsid(); // no controlling terminal: /dev/tty cannot be opened
        TerminalPrompter prompter(TerminalPrompterOptions{}); // the controlling terminal
        try {
            prompter.ask(VpnCredentialType::UsernamePassword, false, false, nullptr);
        } catch (const platform::PlatformException& e) {
            const bool clear = prompter.refusal().find("--password-stdin") != std::string::npos;
            _exit(e.code() == host::HR_NO_CREDENTIAL_SOURCE && clear ? 0 : 2);
        }
        _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A pipe stands in for standard input; closing its writing end gives the prompter end of input.
class StdinPassword : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(pipe2(m_pipe, O_CLOEXEC), 0); }
    void TearDown() override
    {
        close(m_pipe[0]);
        if (m_pipe[1] >= 0)
            close(m_pipe[1]);
    }
    void feed(const std::string& text, bool end)
    {
        ASSERT_EQ(write(m_pipe[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        if (end) {
            // -1 marks the writing end closed, so TearDown does not close it again.
            close(m_pipe[1]);
            m_pipe[1] = -1;
        }
    }
    TerminalPrompterOptions options(std::string user)
    {
        TerminalPrompterOptions o;
        o.user = std::move(user);
        o.passwordFromStdin = true;
        o.stdinFd = m_pipe[0];
        // Never the test runner's own terminal.
        o.terminalFd = TerminalPrompterOptions::kNoTerminal;
        return o;
    }
    int m_pipe[2] = {-1, -1};
};

TEST_F(StdinPassword, ReadsOneLineOnceAndRefusesARetry)
{
    struct Case {
        const char* name;
        std::string input;
        bool end;
        std::string password;
    };
    // Only the first line is read: the second line of "newline" is left unread, a CR before the
    // newline is dropped, input that ends without a newline still gives its text, and an empty
    // line gives an empty password.
    const std::vector<Case> cases = {
        {"newline", "pw one\nsecond line\n", false, "pw one"},
        {"CRLF", "pw\r\n", false, "pw"},
        {"no newline before the end", "last", true, "last"},
        {"empty line", "\n", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh pipe, since the last one may have been closed or partly read.
        TearDown();
        SetUp();
        feed(c.input, c.end);
        TerminalPrompter prompter(options("alice"));
        const VpnPickedCredential picked = prompter.ask(VpnCredentialType::UsernamePassword, false, true, nullptr);
        ASSERT_TRUE(picked.PasskeyCredential);
        EXPECT_EQ(utf8(picked.PasskeyCredential->UserName), "alice");
        EXPECT_EQ(utf8(picked.PasskeyCredential->Password.reveal()), c.password);

        // A reconnect's single-sign-on request reuses it.
        const VpnPickedCredential reused = prompter.ask(VpnCredentialType::UsernamePassword, false, true, nullptr);
        EXPECT_EQ(utf8(reused.PasskeyCredential->Password.reveal()), c.password);

        try {
            // A retry means the line from standard input was refused, and it cannot be read again,
            // so the request is refused rather than answered with the same password.
            prompter.ask(VpnCredentialType::UsernamePassword, true, true, nullptr);
            ADD_FAILURE() << "a refused password from standard input was asked for again";
        } catch (const platform::PlatformException& e) {
            EXPECT_EQ(e.code(), host::HR_NO_CREDENTIAL_SOURCE);
            EXPECT_NE(prompter.refusal().find("refused"), std::string::npos) << prompter.refusal();
        }
    }
}

TEST_F(StdinPassword, RefusesClearlyWhenItCannotAnswer)
{
    struct Case {
        const char* name;
        std::string user;
        std::string input;
        VpnCredentialType type;
        std::string reason;
    };
    // Each refusal must name its cause: input that ended, no user name to go with the password, or
    // a type that only a terminal could ask for.
    const std::vector<Case> cases = {
        {"standard input already ended", "alice", "", VpnCredentialType::UsernamePassword, "ended without"},
        {"no user name", "", "pw\n", VpnCredentialType::UsernamePassword, "--user"},
        {"another type and no terminal", "alice", "pw\n", VpnCredentialType::UsernameOtpPin, "terminal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        feed(c.input, true);
        TerminalPrompter prompter(options(c.user));
        try {
            prompter.ask(c.type, false, false, nullptr);
            ADD_FAILURE() << "answered";
        } catch (const platform::PlatformException& e) {
            EXPECT_EQ(e.code(), host::HR_NO_CREDENTIAL_SOURCE);
            EXPECT_NE(prompter.refusal().find(c.reason), std::string::npos) << prompter.refusal();
        }
    }
}

// --pin-stdin: the smart card's PIN from one line, before the password's line; a refused PIN is
// not asked for again, and a terminal is never needed for it.
TEST_F(StdinPassword, PinComesFromTheFirstLineAndThePasswordFromTheNext)
{
    struct Case {
        const char* name;
        bool passwordToo;
        std::string input;
        std::string pin;
        std::string password; // checked when passwordToo
    };
    // The PIN line may end in CRLF; with the password too, its line comes right after the PIN's.
    const std::vector<Case> cases = {
        {"PIN only", false, "735194\n", "735194", ""},
        {"PIN then password", true, "735194\r\nsecret\n", "735194", "secret"},
    };
    auto certificate = std::make_shared<platform::Certificate>();
    certificate->Subject = u"Card User";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        feed(c.input, true);
        TerminalPrompterOptions o = options("alice");
        // passwordFromStdin is turned off for the PIN-only case, so only the PIN line is read.
        o.passwordFromStdin = c.passwordToo;
        o.pinFromStdin = true;
        TerminalPrompter prompter(o);
        const VpnPickedCredential pin = prompter.ask(VpnCredentialType::SmartCard, false, false, certificate);
        ASSERT_TRUE(pin.PasskeyCredential);
        EXPECT_EQ(utf8(pin.PasskeyCredential->Password.reveal()), c.pin);
        EXPECT_EQ(pin.CertificateCredential, certificate);
        if (c.passwordToo) {
            const VpnPickedCredential logon = prompter.ask(VpnCredentialType::UsernamePassword, false, false, nullptr);
            ASSERT_TRUE(logon.PasskeyCredential);
            EXPECT_EQ(utf8(logon.PasskeyCredential->Password.reveal()), c.password);
        }
        try {
            // A retry of the smart card means the PIN was refused, so it is not read again.
            prompter.ask(VpnCredentialType::SmartCard, true, false, certificate);
            ADD_FAILURE() << "a refused PIN from standard input was asked for again";
        } catch (const platform::PlatformException& e) {
            EXPECT_EQ(e.code(), host::HR_NO_CREDENTIAL_SOURCE);
            EXPECT_NE(prompter.refusal().find("refused the PIN"), std::string::npos) << prompter.refusal();
        }
    }
}

TEST_F(StdinPassword, PinWithoutTerminalOrStandardInputIsRefusedWithTheOption)
{
    // Standard input ends with nothing on it, and neither the PIN nor the password comes from it,
    // so no source is left.
    feed("", true);
    TerminalPrompterOptions o = options("alice");
    o.passwordFromStdin = false;
    TerminalPrompter prompter(o);
    // No certificate is passed; the refusal must still point at --pin-stdin.
    EXPECT_THROW(prompter.ask(VpnCredentialType::SmartCard, false, false, nullptr), platform::PlatformException);
    EXPECT_NE(prompter.refusal().find("--pin-stdin"), std::string::npos) << prompter.refusal();
}

} // namespace

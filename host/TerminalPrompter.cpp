/*
 * Answers credential requests on a terminal or from standard input. ask() holds m_askMutex for the
 * whole request, clears the last refusal, reuses or forgets earlier answers by type, and picks one
 * of three sources: one stdin line for a password, one for a PIN, or askTerminal. askTerminal
 * takes the process-wide g_terminalMutex and puts the terminal in raw mode through RawTerminal,
 * whose signal handlers restore the settings and write to the wake pipe. Conversation then reads
 * keys by polling the terminal and that pipe, doing line editing itself. Cancel, a signal and I/O
 * failure each leave through an internal exception that askTerminal turns into HR_CANCELLED, a
 * re-raised signal or a refusal.
 */
#include "TerminalPrompter.h"

#include "platform/ErrorCodes.h"
#include "platform/TextUtf.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

namespace host {

namespace {

using platform::PlatformException;
using platform::SecretText;
using platform::VpnCredentialType;
using platform::VpnPickedCredential;

// Signals whose handlers are replaced while the terminal is raw; RawTerminal::m_previous keeps one
// earlier action for each entry, in this order.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// What the signal handler needs to put the terminal back. g_saved is written before g_ttyFd
// publishes it, and g_ttyFd is withdrawn before g_saved changes again.
std::atomic<int> g_ttyFd{-1};
// The handler cannot reach the RawTerminal object, so the settings it restores are copied here.
termios g_saved{};
// The write end of the prompter's pipe. A signal delivered to another thread does not interrupt
// this thread's poll, but the byte written here wakes it.
std::atomic<int> g_wakeFd{-1};
// The last signal caught during a prompt, 0 for none; reset when raw mode starts and taken back to
// 0 after it ends.
std::atomic<int> g_signal{0};
// The globals above are shared by every prompter in the process, so only one terminal request may
// use them at a time.
std::mutex g_terminalMutex;

// The handler only touches these atomics, which are usable from a signal handler only when
// lock-free.
static_assert(std::atomic<int>::is_always_lock_free);

// Uses only tcsetattr, atomic loads and stores, and write, so the terminal is back to normal even
// before the prompting thread wakes up.
void restoreOnSignal(int signal)
{
    // errno is restored so the interrupted code, such as poll's EINTR check, still sees its own
    // value.
    const int savedErrno = errno;
    const int fd = g_ttyFd.load();
    if (fd >= 0)
        tcsetattr(fd, TCSANOW, &g_saved);
    g_signal.store(signal);
    const int wake = g_wakeFd.load();
    if (wake >= 0) {
        // 's' differs from cancel()'s 'c'. fill() treats any other byte as a sign to check
        // g_signal. The pipe is non-blocking, so a full pipe cannot hang the handler.
        const char byte = 's';
        [[maybe_unused]] const ssize_t n = write(wake, &byte, 1);
    }
    errno = savedErrno;
}

// Internal exceptions thrown out of the read loop; askTerminal catches them only after RawTerminal
// has put the terminal back.
struct Cancelled {};
struct Signalled {
    int signal;
};

PlatformException cancelled() { return PlatformException(platform::HR_CANCELLED, u"The user cancelled the prompt"); }

// Retries partial writes and EINTR. Any other error becomes a system_error, which askTerminal
// reports as a refusal.
void writeAll(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "writing to the terminal");
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Writing through a volatile pointer keeps the zeroing from being optimised away before clear().
void wipe(std::string& text) noexcept
{
    volatile char* p = text.data();
    for (std::size_t i = 0; i < text.size(); ++i)
        p[i] = 0;
    text.clear();
}

// The terminal in character mode without echo or signal keys for the length of one request, and
// the handlers that put it back if a signal comes meanwhile.
class RawTerminal {
public:
    RawTerminal(int fd, int wakeFd) : m_fd(fd)
    {
        if (tcgetattr(fd, &m_saved) != 0)
            throw std::system_error(errno, std::generic_category(), "reading the terminal's settings");
        termios raw = m_saved;
        // No echo, so secrets stay hidden. No ICANON, so bytes arrive one by one and editing
        // happens here. No ISIG, so Ctrl-C arrives as a byte. No IEXTEN, so extended keys such as
        // literal-next are not acted on.
        raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        // read returns as soon as one byte is there, with no timer.
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;

        // The order matters: g_saved is filled before g_ttyFd makes it visible to the handler.
        g_saved = m_saved;
        g_signal.store(0);
        g_wakeFd.store(wakeFd);
        g_ttyFd.store(fd);
        struct sigaction action {};
        action.sa_handler = restoreOnSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0; // no SA_RESTART: the wait must see the signal
        for (std::size_t i = 0; i < std::size(kSignals); ++i)
            sigaction(kSignals[i], &action, &m_previous[i]);

        // TCSAFLUSH also drops input typed before the prompt appeared.
        if (tcsetattr(fd, TCSAFLUSH, &raw) != 0) {
            const int error = errno;
            // The handlers are already installed and the destructor will not run after a
            // constructor throws, so they are put back here.
            putBack();
            throw std::system_error(error, std::generic_category(), "setting the terminal's mode");
        }
    }
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;
    ~RawTerminal() { putBack(); }

    const termios& saved() const noexcept { return m_saved; }

private:
    void putBack() noexcept
    {
        tcsetattr(m_fd, TCSANOW, &m_saved);
        // The descriptor is withdrawn first so that a late signal does not restore settings over
        // the ones just set.
        g_ttyFd.store(-1);
        for (std::size_t i = 0; i < std::size(kSignals); ++i)
            sigaction(kSignals[i], &m_previous[i], nullptr);
        g_wakeFd.store(-1);
    }

    int m_fd;
    termios m_saved{};
    struct sigaction m_previous[std::size(kSignals)] {};
};

// Line input on a terminal in character mode: the terminal's erase and kill keys edit, its
// interrupt and end-of-file keys cancel.
class Conversation {
public:
    Conversation(int fd, int wakeFd, const termios& settings) : m_fd(fd), m_wakeFd(wakeFd)
    {
        // A disabled key never matches: its value is below the printable range, which is skipped.
        const auto key = [&](int index) -> int {
            const cc_t value = settings.c_cc[index];
            // _POSIX_VDISABLE becomes -1, which no byte value from 0 to 255 can equal.
            return value == _POSIX_VDISABLE ? -1 : value;
        };
        m_interrupt = key(VINTR);
        m_endOfFile = key(VEOF);
        m_erase = key(VERASE);
        m_kill = key(VKILL);
    }
    ~Conversation() { wipe(m_pending); }
    Conversation(const Conversation&) = delete;
    Conversation& operator=(const Conversation&) = delete;

    void say(std::string_view text) { writeAll(m_fd, text); }

    // A visible field, starting with `prefill`.
    std::u16string field(std::string_view prompt, const std::string& prefill)
    {
        // The prefill is echoed and placed in the buffer, so the user can erase it like typed
        // text.
        std::string line = prefill;
        say(prompt);
        say(line);
        read(line, true);
        return platform::text::toUtf16(line);
    }

    SecretText secret(std::string_view prompt)
    {
        std::string line;
        // Reserving space keeps a typical secret from reallocating, since that would leave copies
        // in freed memory that wipe() cannot reach.
        line.reserve(256);
        say(prompt);
        try {
            read(line, false);
        } catch (...) {
            wipe(line);
            throw;
        }
        SecretText text(platform::text::toUtf16(line));
        wipe(line);
        return text;
    }

private:
    // UTF-8 continuation bytes have the form 10xxxxxx.
    static bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

    // Removes one whole UTF-8 character. For "é" (C3 A9), A9 is popped in the loop and C3 by the
    // last pop_back. The size>1 guard leaves the lead byte for that final pop.
    void eraseOne(std::string& line, bool visible)
    {
        if (line.empty())
            return;
        while (line.size() > 1 && isContinuation(line.back()))
            line.pop_back();
        line.pop_back();
        if (visible)
            say("\b \b");
    }

    // Bytes after the Enter key stay in m_pending and feed the next field, so type-ahead is kept.
    void read(std::string& line, bool visible)
    {
        for (;;) {
            while (!m_pending.empty()) {
                const char c = m_pending.front();
                m_pending.erase(0, 1);
                const int u = static_cast<unsigned char>(c);
                if (c == '\r' || c == '\n') {
                    say("\n");
                    return;
                }
                // With ISIG off, the terminal's interrupt and end-of-file keys reach this point as
                // plain bytes.
                if (u == m_interrupt || u == m_endOfFile) {
                    say("\n");
                    throw Cancelled{};
                }
                // DEL and backspace always erase, whatever VERASE is set to.
                if (u == m_erase || u == 0x7F || u == '\b') {
                    eraseOne(line, visible);
                } else if (u == m_kill) {
                    while (!line.empty())
                        eraseOne(line, visible);
                } else if (u >= 0x20) {
                    line.push_back(c);
                    if (visible)
                        say(std::string_view(&c, 1));
                }
            }
            fill();
        }
    }

    void fill()
    {
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        for (;;) {
            // Checked before every poll, so a signal caught earlier or during the wait ends the
            // prompt.
            if (const int signal = g_signal.load(); signal != 0)
                throw Signalled{signal};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                throw std::system_error(errno, std::generic_category(), "waiting for the terminal");
            }
            // The pipe is checked before the terminal, so a cancel wins over keys arriving at the
            // same moment.
            if (fds[1].revents != 0) {
                char byte = 0;
                if (::read(m_wakeFd, &byte, 1) == 1 && byte == 'c')
                    throw Cancelled{};
                continue; // a signal: seen at the top
            }
            if (fds[0].revents == 0)
                continue;
            char buffer[64];
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            // n == 0 means end of file on the terminal (a hang-up).
            if (n <= 0) // hang-up or a terminal gone: nobody is there to answer
                throw Cancelled{};
            m_pending.append(buffer, static_cast<std::size_t>(n));
            // The stack buffer may hold secret bytes.
            std::memset(buffer, 0, sizeof buffer);
            return;
        }
    }

    int m_fd;
    int m_wakeFd;
    int m_interrupt, m_endOfFile, m_erase, m_kill;
    // Bytes read but not yet taken: typed ahead for the next field.
    std::string m_pending;
};

std::string subjectOf(const platform::CertificatePtr& certificate)
{
    if (!certificate)
        return "the client certificate";
    return "'" + platform::text::toUtf8(certificate->Subject) + "'";
}

// Types whose name maps to "Unknown" are refused before anything is asked.
bool isKnown(VpnCredentialType type)
{
    return platform::toName(type) != u"Unknown";
}

} // namespace

TerminalPrompter::TerminalPrompter(TerminalPrompterOptions options) : m_options(std::move(options))
{
    // Conversation polls the read end. cancel() and the signal handler write to the write end, and
    // O_NONBLOCK keeps those writes from blocking.
    if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "creating the prompt's wake-up pipe");
}

TerminalPrompter::~TerminalPrompter()
{
    close(m_wake[0]);
    close(m_wake[1]);
}

// Only write() is called, so this is usable from a signal handler. With no prompt waiting, the
// byte stays in the pipe and the next prompt's first poll cancels it.
void TerminalPrompter::cancel() noexcept
{
    const char byte = 'c';
    [[maybe_unused]] const ssize_t n = write(m_wake[1], &byte, 1);
}

std::string TerminalPrompter::refusal() const
{
    std::lock_guard lock(m_refusalMutex);
    return m_refusal;
}

// The reason is stored under its own lock so refusal() can read it from another thread while a
// request is running.
void TerminalPrompter::refuse(const std::string& why)
{
    {
        std::lock_guard lock(m_refusalMutex);
        m_refusal = why;
    }
    throw PlatformException(HR_NO_CREDENTIAL_SOURCE, platform::text::toUtf16(why));
}

VpnPickedCredential TerminalPrompter::ask(VpnCredentialType type, bool isRetry, bool isSingleSignOn,
                                          const platform::CertificatePtr& certificate)
{
    std::lock_guard lock(m_askMutex);
    {
        std::lock_guard refusalLock(m_refusalMutex);
        // Cleared first, so the refusal is empty after an answer or a cancel.
        m_refusal.clear();
    }
    if (!isKnown(type))
        refuse("cannot ask for credentials of type " + std::to_string(static_cast<int>(type)));

    // A retry forgets the refused answer and asks again. A single-sign-on request returns the
    // earlier answer of the same type without asking.
    if (isRetry) {
        m_given.erase(type);
    } else if (isSingleSignOn) {
        if (const auto given = m_given.find(type); given != m_given.end())
            return given->second;
    }

    VpnPickedCredential answer;
    if (type == VpnCredentialType::UnProtectedCertificate) {
        // The key needs no secret; naming the certificate in the profile was the consent.
        answer.CertificateCredential = certificate;
        return answer;
    }
    if (m_options.passwordFromStdin && type == VpnCredentialType::UsernamePassword)
        answer = fromStdin(isRetry);
    else if (m_options.pinFromStdin && type == VpnCredentialType::SmartCard)
        answer = pinFromStdin(isRetry, certificate);
    else
        answer = askTerminal(type, isRetry, certificate);
    // A user name typed at a prompt becomes the prefill for later prompts and the user for a later
    // stdin password.
    if (answer.PasskeyCredential && !answer.PasskeyCredential->UserName.empty())
        m_options.user = platform::text::toUtf8(answer.PasskeyCredential->UserName);
    m_given[type] = answer;
    return answer;
}

VpnPickedCredential TerminalPrompter::fromStdin(bool isRetry)
{
    // Standard input answers at most one password. A second request, even a retry, is refused.
    if (m_stdinRead) {
        refuse(isRetry ? "the password from standard input was refused; it is not asked for again"
                       : "standard input gave its password already");
    }
    if (m_options.user.empty())
        refuse("no user name to go with the password from standard input; give --user or a 'user' line in the "
               "profile");
    m_stdinRead = true;

    VpnPickedCredential answer;
    answer.PasskeyCredential.emplace();
    answer.PasskeyCredential->Password = stdinLine("password");
    answer.PasskeyCredential->UserName = platform::text::toUtf16(m_options.user);
    return answer;
}

VpnPickedCredential TerminalPrompter::pinFromStdin(bool isRetry, const platform::CertificatePtr& certificate)
{
    if (m_pinRead) {
        refuse(isRetry ? "the smart card refused the PIN from standard input; it is not asked for again"
                       : "standard input gave its PIN already");
    }
    m_pinRead = true;
    VpnPickedCredential answer;
    answer.PasskeyCredential.emplace();
    answer.PasskeyCredential->Password = stdinLine("PIN");
    answer.CertificateCredential = certificate;
    return answer;
}

// Reads one byte at a time so nothing past the newline is consumed; a later line can answer the
// other request. For example, "abc\r\n" gives "abc". A bare "\n" gives an empty secret, while end
// of input with no bytes is refused.
SecretText TerminalPrompter::stdinLine(const std::string& what)
{
    std::string line;
    line.reserve(256);
    bool ended = false;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(m_options.stdinFd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            wipe(line);
            refuse("cannot read the " + what + " from standard input: " + std::strerror(error));
        }
        if (n == 0 || c == '\n') {
            ended = n == 0;
            break;
        }
        line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.empty() && ended)
        refuse("standard input ended without a " + what);
    SecretText text(platform::text::toUtf16(line));
    wipe(line);
    return text;
}

VpnPickedCredential TerminalPrompter::askTerminal(VpnCredentialType type, bool isRetry,
                                                  const platform::CertificatePtr& certificate)
{
    // kNoTerminal (-2) skips the open, so fd stays negative and the request is refused.
    int fd = m_options.terminalFd;
    bool owned = false;
    if (fd < 0) {
        if (fd == TerminalPrompterOptions::kControllingTerminal)
            fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            refuse(m_options.passwordFromStdin || m_options.pinFromStdin
                       ? "no terminal to ask on; standard input answers only the password and smart-card PIN requests"
                       : type == VpnCredentialType::SmartCard
                           ? "no terminal to ask for the smart card's PIN on; give it with --pin-stdin"
                           : "no terminal to ask for credentials on; give the password with --password-stdin");
        }
        owned = true;
    }
    // Closes a /dev/tty opened here on every exit, including the throw from refuse().
    struct Closer {
        int fd;
        bool owned;
        ~Closer()
        {
            if (owned)
                close(fd);
        }
    } closer{fd, owned};

    int signal = 0;
    VpnPickedCredential answer;
    // The signal handler's state is the process's: one terminal request at a time.
    std::unique_lock terminalLock(g_terminalMutex);
    try {
        // Declared before Conversation, so it is destroyed after it. The terminal and handlers are
        // back once the try block is left, before any catch runs.
        RawTerminal raw(fd, m_wake[1]);
        Conversation talk(fd, m_wake[0], raw.saved());
        if (isRetry)
            talk.say("The previous answer was refused. Try again.\n");
        const auto user = [&] { return talk.field("User name: ", m_options.user); };

        switch (type) {
        case VpnCredentialType::UsernamePassword:
            answer.PasskeyCredential.emplace();
            answer.PasskeyCredential->UserName = user();
            answer.PasskeyCredential->Password = talk.secret("Password: ");
            break;
        case VpnCredentialType::UsernameOtpPin:
            answer.PasskeyCredential.emplace();
            answer.PasskeyCredential->UserName = user();
            answer.PasskeyCredential->Password = talk.secret("One-time code or PIN: ");
            break;
        case VpnCredentialType::UsernamePasswordAndPin:
            answer.PasskeyCredential.emplace();
            answer.PasskeyCredential->UserName = user();
            answer.PasskeyCredential->Password = talk.secret("Password: ");
            answer.AdditionalPin = talk.secret("PIN: ");
            break;
        case VpnCredentialType::UsernamePasswordChange: {
            answer.OldPasswordCredential.emplace();
            answer.OldPasswordCredential->UserName = user();
            answer.OldPasswordCredential->Password = talk.secret("Current password: ");
            answer.PasskeyCredential.emplace();
            answer.PasskeyCredential->UserName = answer.OldPasswordCredential->UserName;
            // Attempts 0 to 2: after the third mismatch the request ends as a cancel.
            for (int attempt = 0;; ++attempt) {
                SecretText first = talk.secret("New password: ");
                SecretText second = talk.secret("New password again: ");
                if (first.reveal() == second.reveal()) {
                    answer.PasskeyCredential->Password = std::move(first);
                    break;
                }
                if (attempt == 2)
                    throw Cancelled{};
                talk.say("The new passwords differ. Try again.\n");
            }
            break;
        }
        case VpnCredentialType::SmartCard:
            answer.PasskeyCredential.emplace();
            answer.PasskeyCredential->Password = talk.secret("PIN of the smart card holding " + subjectOf(certificate)
                                                             + ": ");
            answer.CertificateCredential = certificate;
            break;
        case VpnCredentialType::ProtectedCertificate:
            answer.PasskeyCredential.emplace();
            answer.PasskeyCredential->Password = talk.secret("Passphrase of the key of " + subjectOf(certificate)
                                                             + ": ");
            answer.CertificateCredential = certificate;
            break;
        case VpnCredentialType::UnProtectedCertificate:
            answer.CertificateCredential = certificate;
            break;
        }
    } catch (const Cancelled&) {
        throw cancelled();
    } catch (const Signalled& s) {
        // Only recorded here. The raise comes after the mutex is released, when the previous
        // handlers are in place again.
        signal = s.signal;
    } catch (const std::system_error& e) {
        refuse(std::string("cannot ask on the terminal: ") + e.what());
    }
    // Also a signal that came after the last key but before the handlers were put back.
    const int late = g_signal.exchange(0);
    if (signal == 0)
        signal = late;
    // Released before raise, so the lock is not left held if the signal's action ends or diverts
    // the thread.
    terminalLock.unlock();
    if (signal != 0) {
        // The terminal and the previous handlers are back: the signal now does what it would have
        // done without the prompt.
        raise(signal);
        // Reached when the signal's action returns, for example when it is ignored or handled. The
        // prompt still ends as a cancel.
        throw cancelled();
    }
    return answer;
}

} // namespace host

/*
 * Runs a private message bus daemon for one test. start makes a temporary directory and writes a
 * bus configuration there that listens on a socket in it and allows any send, receive and name
 * ownership. It then spawns the daemon with its standard output on a pipe and keeps the first line
 * the daemon prints as the address. stop terminates and reaps the daemon and deletes the
 * directory, and its guards let it run more than once. A failed assertion returns from start
 * early, which leaves address empty.
 */
#pragma once
// A dbus-daemon of our own on a socket in a temporary directory, for tests that talk to a service
// of the system bus (resolved, logind) played by the test itself. Header-only: the host tests link
// no test support library.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

extern char** environ;

class PrivateBus {
public:
    void start()
    {
        // mkdtemp rewrites the trailing XXXXXX in place, which is why the string's own buffer is
        // passed and then kept as the directory name.
        std::string pattern = (std::filesystem::temp_directory_path() / "orv-dns-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        m_dir = pattern;
        const std::string config = m_dir + "/bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>unix:path="
                              << m_dir
                              << "/bus</listen><auth>EXTERNAL</auth>"
                                 "<policy context=\"default\"><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                                 "<allow own=\"*\"/>"
                                 "</policy></busconfig>\n";
        int out[2];
        // O_CLOEXEC keeps both pipe ends out of the daemon, except the write end that dup2
        // installs as its standard output, since dup2 clears that flag on the copy.
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const std::string configArgument = "--config-file=" + config;
        char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>(configArgument.c_str()),
                        const_cast<char*>("--nofork"), const_cast<char*>("--nopidfile"),
                        const_cast<char*>("--print-address"), nullptr};
        const int spawned = posix_spawnp(&m_pid, "dbus-daemon", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops its write end at once. When the daemon exits or closes its output, read
        // then returns 0 and the loop below ends early instead of waiting out the deadline.
        close(out[1]);
        if (spawned != 0) {
            close(out[0]);
            m_pid = -1;
            FAIL() << "cannot start dbus-daemon (scripts/bootstrap installs it): " << std::strerror(spawned);
        }
        // The daemon prints its address once it listens.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::string line;
        // The loop stops at the first newline or after 20 seconds. Each poll waits at most 200 ms
        // so the deadline is checked often. End of input or a read error stops it early, and the
        // assertion below reports any partial text.
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 200) <= 0)
                continue;
            char buffer[256];
            const ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            line.append(buffer, static_cast<std::size_t>(n));
        }
        close(out[0]);
        ASSERT_NE(line.find('\n'), std::string::npos) << "dbus-daemon printed no address: " << line;
        m_address = line.substr(0, line.find('\n'));
    }

    void stop()
    {
        // m_pid is -1 before start and after a failed spawn, so stop kills nothing in those cases.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            // Reaping the child leaves no zombie, and it makes sure the daemon is gone before its
            // socket directory is removed.
            waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
        if (!m_dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_dir, ignored);
            m_dir.clear();
        }
    }

    const std::string& address() const { return m_address; }
    const std::string& dir() const { return m_dir; }

private:
    pid_t m_pid = -1;
    std::string m_dir;
    std::string m_address;
};


// The auth dialog program as a secret agent runs it: the connection's details on standard input,
// the secrets (plain mode) or their description (external-UI mode) on standard output.

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

// The child is given this process's environment.
extern char** environ;

namespace {

// status holds the raw waitpid status, tested with WIFEXITED and WEXITSTATUS. It stays -1 if
// waitpid never fills it.
struct DialogRun {
    int status = -1;
    std::string out;
};

DialogRun runDialog(std::vector<std::string> args, const std::string& input)
{
    // ORV_NM_AUTH_DIALOG is the program's path and becomes argv[0].
    args.insert(args.begin(), ORV_NM_AUTH_DIALOG);
    std::vector<char*> argv;
    // The pointers point into args, which outlives the spawn, and posix_spawn takes a non-const
    // char* array.
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads stdin from in[0] and writes stdout to out[1]. It also closes the parent's
    // pipe ends, so its copies cannot keep either pipe open.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = 0;
    DialogRun run;
    EXPECT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(in[1]);
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        run.out.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    ::waitpid(pid, &run.status, 0);
    return run;
}

// Each key and value pair becomes a block ended by a blank line: data items first, then secrets,
// then DONE and QUIT.
std::string details(const std::vector<std::pair<std::string, std::string>>& data,
                    const std::vector<std::pair<std::string, std::string>>& secrets)
{
    std::string text;
    for (const auto& [k, v] : data)
        text += "DATA_KEY=" + k + "\nDATA_VAL=" + v + "\n\n";
    for (const auto& [k, v] : secrets)
        text += "SECRET_KEY=" + k + "\nSECRET_VAL=" + v + "\n\n";
    return text + "DONE\n\nQUIT\n";
}

// The base arguments give the connection UUID (-u), its name (-n) and the VPN service (-s). The
// tests add flags to these.
const std::vector<std::string> kBase = {"-u", "0b5d3c0e-1111-2222-3333-444455556666", "-n", "office", "-s",
                                        "org.freedesktop.NetworkManager.orvvpn"};

// extra is appended after kBase, so the base arguments always come first.
std::vector<std::string> with(std::vector<std::string> extra)
{
    std::vector<std::string> args = kBase;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

TEST(AuthDialog, ExternalUiDescribesTheSecretsToAsk)
{
    // A configuration carrying a client-certificate element is what makes the dialog add a [pin]
    // entry with a "Token PIN:" label.
    const std::string token = "<orv-vpn-conf><client-certificate><issuer>Corp CA</issuer></client-certificate></orv-vpn-conf>";
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        std::vector<std::string> has;
        std::vector<std::string> hasNot;
    } cases[] = {
        {"password asked", with({"-i", "--external-ui-mode"}), details({{"gateways", "gw"}, {"user", "alice"}}, {}),
         {"[VPN Plugin UI]", "Version=2", "needs a password for alice", "[password]", "IsSecret=true",
          "ShouldAsk=true"},
         {"[pin]"}},
        {"known password not asked again", with({"-i", "--external-ui-mode"}),
         details({{"gateways", "gw"}}, {{"password", "s3cret"}}), {"[password]", "Value=s3cret", "ShouldAsk=false"}, {}},
        {"refused password asked again", with({"-i", "-r", "--external-ui-mode"}),
         details({{"gateways", "gw"}}, {{"password", "s3cret"}}), {"ShouldAsk=true"}, {}},
        {"no interaction: nothing asked", with({"--external-ui-mode"}), details({{"gateways", "gw"}}, {}),
         {"ShouldAsk=false"}, {"ShouldAsk=true"}},
        {"a token's PIN with a client certificate", with({"-i", "--external-ui-mode"}),
         details({{"gateways", "gw"}, {"configuration", token}}, {}), {"[password]", "[pin]", "Token PIN:"}, {}},
        {"a PIN not required", with({"-i", "--external-ui-mode"}),
         details({{"gateways", "gw"}, {"configuration", token}, {"pin-flags", "4"}}, {}), {"[password]"}, {"[pin]"}},
        {"the service's message and hint", with({"-i", "--external-ui-mode", "-t", "password", "-t",
                                                 "x-vpn-message:Invalid credentials"}),
         details({{"gateways", "gw"}}, {}), {"Description=Invalid credentials", "[password]"}, {"[pin]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DialogRun run = runDialog(c.args, c.input);
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
        for (const std::string& s : c.has)
            EXPECT_NE(run.out.find(s), std::string::npos) << "lacks " << s << " in:\n" << run.out;
        for (const std::string& s : c.hasNot)
            EXPECT_EQ(run.out.find(s), std::string::npos) << "has " << s << " in:\n" << run.out;
    }
}

TEST(AuthDialog, PlainModeHandsBackTheKnownSecrets)
{
    DialogRun run = runDialog(kBase, details({{"gateways", "gw"}}, {{"password", "s3cret"}}));
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
    // Plain mode prints each known secret as a key line then a value line, followed by two empty
    // lines.
    EXPECT_EQ(run.out, "password\ns3cret\n\n\n");
    // Nothing known: nothing handed back, and nothing made up.
    run = runDialog(with({"-i"}), details({{"gateways", "gw"}}, {}));
    // With no known secrets, only the two closing empty lines appear.
    EXPECT_EQ(run.out, "\n\n");
}

TEST(AuthDialog, RefusesAnotherServiceAndMissingArguments)
{
    // A service name other than this plugin's must make the program exit with a nonzero status.
    EXPECT_NE(runDialog({"-u", "x", "-n", "y", "-s", "org.freedesktop.NetworkManager.other"}, details({}, {})).status, 0);
    // Leaving out the UUID and the service must also make it fail.
    EXPECT_NE(runDialog({"-n", "y"}, details({}, {})).status, 0);
}

} // namespace

// The man page and completion renderers over a small CLI11 definition: roff escaping, every
// option and subcommand on the page, templates, and a completion bash accepts.

#include "ManPage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Each test builds a fresh Sample so that the options bind to that instance's own fields. The app
// covers each option kind the renderers must handle: a typed value, a member-checked choice with a
// default, a repeatable vector, an int with a default, a flag, a positional and a footer.
struct Sample {
    CLI::App app{"sample - a program to render", "sample"};
    std::string file, level = "info", name;
    std::vector<std::string> servers;
    bool flag = false;
    int count = 3;

    Sample()
    {
        // The version flag is set only on the root app. So "--version" appears among the top-level
        // completion candidates, while "sample stop -" completes to just -h and --help.
        app.set_version_flag("--version", "sample 1.2.3");
        // The backticks are rendered bold on the page, so the expected section text is "run it,
        // see \fBsample stop\fR".
        CLI::App* run = app.add_subcommand("run", "run it, see `sample stop`");
        run->add_option("-f,--file", file, "a file")->type_name("FILE");
        // IsMember makes "{low,high}" the value shown on the page and "low"/"high" the completion
        // choices. capture_default_str is what makes "Default: info." appear.
        run->add_option("--level", level, "how much")->check(CLI::IsMember({"low", "high"}))->capture_default_str();
        run->add_option("-s,--server", servers, "repeatable");
        run->add_option("--count", count, "a number")->capture_default_str();
        run->add_flag("--dry-run", flag, "only say what");
        // The footer is expected as its first line followed by each indented line after a .br
        // inside .RS/.RE. The leading two spaces are dropped.
        run->footer("Exit status:\n  0  done\n  1  failed");
        CLI::App* stop = app.add_subcommand("stop", "stop a run");
        stop->add_option("NAME", name, "which run");
    }
};

// roffText must neutralise a dot or quote only at the start of a line, including after a newline.
// A mid-line dot stays as it is. Hyphens become \-, a backslash becomes \e, and backtick spans
// become bold, closed with \fR even when the closing backtick is missing.
TEST(ManPage, RoffTextEscapesWhatRoffWouldTakeAsMarkup)
{
    struct Case {
        const char* in;
        const char* out;
    };
    const std::vector<Case> cases = {
        {"plain words", "plain words"},
        {"--log-level", "\\-\\-log\\-level"},
        {"a\\b", "a\\eb"},
        {".starts with a dot", "\\&.starts with a dot"},
        {"'quote first", "\\&'quote first"},
        {"one\n.two", "one\n\\&.two"},
        {"mid. dot", "mid. dot"},
        {"say `orvvpn list` here", "say \\fBorvvpn list\\fR here"},
        {"unclosed `code", "unclosed \\fBcode\\fR"},
    };
    // The input is streamed after a failure so the failing case can be told apart from the others.
    for (const Case& c : cases)
        EXPECT_EQ(orvman::roffText(c.in), c.out) << c.in;
}

TEST(ManPage, PageHoldsEverySubcommandAndOptionWithItsValueDefaultAndFooter)
{
    Sample sample;
    // The template's @VERSION@, @SYNOPSIS@, @OPTIONS@ and @COMMANDS@ placeholders are replaced.
    // The third argument supplies the version text, turning "sample @VERSION@" into "sample
    // 1.2.3".
    const std::string page = orvman::renderPage(sample.app,
                                                ".TH SAMPLE 8 \"\" \"sample @VERSION@\"\n.SH SYNOPSIS\n@SYNOPSIS@\n"
                                                ".SH OPTIONS\n@OPTIONS@\n.SH COMMANDS\n@COMMANDS@\n.SH END\n",
                                                "1.2.3");
    const std::vector<std::string> expected = {
        ".TH SAMPLE 8 \"\" \"sample 1.2.3\"\n",
        ".B sample run\n.RI [ OPTIONS ]\n",
        ".B sample stop\n.RI [ OPTIONS ]\n.RI [ NAME ]\n",
        "\\fB\\-\\-version\\fR\n",
        ".SS sample run\nrun it, see \\fBsample stop\\fR\n",
        "\\fB\\-f\\fR, \\fB\\-\\-file\\fR \\fIFILE\\fR\na file\n",
        "\\fB\\-\\-level\\fR \\fI{low,high}\\fR\nhow much\n.br\nDefault: info.\n",
        "\\fB\\-s\\fR, \\fB\\-\\-server\\fR \\fITEXT\\fR\nrepeatable\n.br\nMay be given more than once.\n",
        "\\fB\\-\\-count\\fR \\fIINT\\fR\na number\n.br\nDefault: 3.\n",
        ".TP\n\\fB\\-\\-dry\\-run\\fR\nonly say what\n",
        ".PP\nExit status:\n.RS\n.br\n0  done\n.br\n1  failed\n.RE\n",
        ".SS sample stop\nstop a run\n",
        ".TP\n\\fINAME\\fR\nwhich run\n",
        ".SH END\n",
    };
    // Each fragment is searched for on its own, so the test fixes the content of each entry but
    // not the order of the entries.
    for (const std::string& part : expected)
        EXPECT_NE(page.find(part), std::string::npos) << "missing:\n" << part << "\nin:\n" << page;
    // No '@' left means every placeholder was substituted. This check would also trip if any
    // rendered text contained an '@'.
    EXPECT_EQ(page.find('@'), std::string::npos) << page;
}

TEST(ManPage, CommandsOfAProgramWithoutSubcommandsAreRefused)
{
    CLI::App app{"plain", "plain"};
    // A @COMMANDS@ placeholder needs subcommands and throws without them, while @OPTIONS@ renders
    // for the same app.
    EXPECT_THROW(orvman::renderPage(app, "@COMMANDS@\n", "1"), std::runtime_error);
    EXPECT_NO_THROW(orvman::renderPage(app, "@OPTIONS@\n", "1"));
}

// Runs the completion in bash for the words typed so far; the candidates, one per line.
std::string complete(const std::string& script, const std::string& words, const std::string& directory)
{
    // mkstemp replaces the trailing XXXXXX in place, so afterwards path names the file it created.
    char path[] = "/tmp/orv-completion-XXXXXX";
    const int fd = ::mkstemp(path);
    EXPECT_GE(fd, 0);
    ::close(fd);
    // The script is followed by a cd, so file completion lists the test directory. COMP_CWORD
    // points at the last word, and the last word is the one being completed. For "sample run
    // --level ''", COMP_WORDS holds four words, COMP_CWORD is 3 and the current word is empty. The
    // script must define _sample.
    std::ofstream(path) << script << "\ncd '" << directory << "'\nCOMP_WORDS=(" << words
                        << ")\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n_sample\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
    std::string out;
    // stderr is merged into the output, so a bash error shows up in the compared text and in the
    // failure message.
    if (FILE* pipe = ::popen(("bash " + std::string(path) + " 2>&1").c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe))
            out += buffer;
        // pclose reports bash's exit status. A nonzero status means the generated script failed to
        // run.
        EXPECT_EQ(::pclose(pipe), 0) << out;
    }
    std::remove(path);
    return out;
}

TEST(ManPage, CompletionOffersSubcommandsOptionsChoicesAndFiles)
{
    Sample sample;
    const std::string script = orvman::renderBashCompletion(sample.app);
    // mkdtemp creates a private directory that holds a single file, so file completion has exactly
    // one candidate to offer.
    char directory[] = "/tmp/orv-completion-dir-XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    std::ofstream(std::string(directory) + "/profile.conf") << "x";

    struct Case {
        const char* words;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"sample ''", "run\nstop\n-h\n--help\n--version\n"},
        {"sample r", "run\n"},
        {"sample run --l", "--level\n"},
        {"sample run --level ''", "low\nhigh\n"},
        {"sample run --level h", "high\n"},
        {"sample run -f pro", "profile.conf\n"},
        {"sample run --file ''", "profile.conf\n"},
        {"sample run --count ''", "\n"},
        {"sample run --dry-run --d", "--dry-run\n"},
        {"sample stop -", "-h\n--help\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(complete(script, c.words, directory), c.expected) << c.words;
    // The file must be removed first because rmdir fails on a directory that is not empty.
    std::remove((std::string(directory) + "/profile.conf").c_str());
    ::rmdir(directory);
}

} // namespace

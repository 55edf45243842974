// orvman: writes the man pages and the bash completion at build time from the programs' own
// command-line definitions.
//
//   orvman page orvvpn|orvgw|none TEMPLATE OUTPUT
//   orvman completion orvvpn|orvgw OUTPUT

#include "ManPage.h"
#include "OrvVersion.h"
#include "OrvgwCli.h"
#include "OrvvpnCli.h"

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

// The two definitions are built once, on the first call, and shared by both commands; any other
// name, "none" included, gives nullptr and is left to the caller.
const CLI::App* programApp(const std::string& program)
{
    static const host::OrvvpnCli orvvpn;
    static const orvgw::OrvgwCli orvgw;
    if (program == "orvvpn")
        return &orvvpn.app;
    if (program == "orvgw")
        return &orvgw.app;
    return nullptr;
}

void write(const std::string& file, const std::string& text)
{
    // trunc empties an existing OUTPUT, so a shorter page leaves none of the old text behind.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    // A file that could not be opened also fails the flush, so one check covers both opening and
    // writing.
    if (!out.flush())
        throw std::runtime_error("cannot write " + file);
}

} // namespace

int main(int argc, char** argv)
{
    const std::string usage = "usage: orvman page orvvpn|orvgw|none TEMPLATE OUTPUT | completion orvvpn|orvgw OUTPUT";
    try {
        // With no arguments at all, `what` is empty and control falls through to the usage
        // message.
        const std::string what = argc > 1 ? argv[1] : "";
        if (what == "page" && argc == 5) {
            const std::string program = argv[2];
            std::ifstream in(argv[3], std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            // Only the open can fail `in` here, so this catches a missing or unreadable TEMPLATE.
            if (!in)
                throw std::runtime_error(std::string("cannot read ") + argv[3]);
            const CLI::App* app = programApp(program);
            if (app != nullptr) {
                write(argv[4], orvman::renderPage(*app, text.str(), ORV_VERSION));
            } else if (program == "none") {
                // An empty App gives a page from the template alone; a "@COMMANDS@" line in that
                // template then throws.
                CLI::App nothing;
                write(argv[4], orvman::renderPage(nothing, text.str(), ORV_VERSION));
            } else {
                throw std::runtime_error("no program " + program);
            }
            return 0;
        }
        // A program without a definition, "none" included, fails this test and gets the usage
        // message.
        if (what == "completion" && argc == 4 && programApp(argv[2]) != nullptr) {
            write(argv[3], orvman::renderBashCompletion(*programApp(argv[2])));
            return 0;
        }
        // Exit status 2 means the arguments were wrong, and 1, from the handler below, means a
        // read, render or write failed.
        std::cerr << usage << "\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "orvman: " << e.what() << "\n";
        return 1;
    }
}

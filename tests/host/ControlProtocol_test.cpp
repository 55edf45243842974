// The lines of the control socket: requests are read strictly, answers survive the trip through
// text whatever their strings hold, and an error answer surfaces as the run's own message.

#include "ControlProtocol.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

using namespace host::control;

TEST(ControlProtocol, RequestsAreReadByTheirName)
{
    struct Case {
        const char* line;
        RequestKind kind;
        const char* name;
    };
    const std::vector<Case> cases = {
        {R"({"request":"status"})", RequestKind::Status, "status"},
        {R"({"request":"disconnect"})", RequestKind::Disconnect, "disconnect"},
        {" { \"request\" : \"status\" } \r\n", RequestKind::Status, "status"},
        {R"({"request":"stat\u0075s"})", RequestKind::Status, "status"},
        // Later clients may add members.
        {R"({"version":2,"request":"disconnect","why":null})", RequestKind::Disconnect, "disconnect"},
        {R"({"request":"reboot"})", RequestKind::Unknown, "reboot"},
        {R"({"request":"Status"})", RequestKind::Unknown, "Status"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const Request request = readRequest(c.line);
        EXPECT_EQ(request.kind, c.kind);
        EXPECT_EQ(request.name, c.name);
    }
    // Lines written by requestLine read back as the kind they were made from.
    EXPECT_EQ(readRequest(requestLine(RequestKind::Status)).kind, RequestKind::Status);
    EXPECT_EQ(readRequest(requestLine(RequestKind::Disconnect)).kind, RequestKind::Disconnect);
}

TEST(ControlProtocol, MalformedLinesAreRefusedSayingWhy)
{
    struct Case {
        std::string line;
        const char* says;
    };
    // Each line must raise ProtocolError with a message containing the given words. The reader
    // takes JSON strings with checked UTF-8 and paired surrogates, and whole int64 numbers without
    // leading zeros. 9223372036854775808 is one past the int64 maximum. Arrays may hold strings
    // only, and objects may not nest.
    const std::vector<Case> cases = {
        {"", "one JSON object"},
        {"status", "one JSON object"},
        {R"(["status"])", "one JSON object"},
        {R"({"request":"status")", "separated by ','"},
        {R"({"request":"status"} {})", "text after the object"},
        {R"({"request":"status",})", "member name is a string"},
        {R"({request:"status"})", "member name is a string"},
        {R"({"request" "status"})", "followed by ':'"},
        {R"({"request":'status'})", "not a value"},
        {R"({"request":"status","request":"disconnect"})", "given twice"},
        {R"({"request":{"name":"status"}})", "objects inside objects"},
        {R"({"request":["status",1]})", "strings only"},
        {R"({"request":"sta)", "closing quote"},
        {std::string("{\"request\":\"sta\ttus\"}"), "control character"},
        {std::string("{\"request\":\"\xC3\x28\"}"), "not UTF-8"},
        {std::string("{\"request\":\"\xE0\x80\xAF\"}"), "not UTF-8"}, // overlong '/'
        {std::string("{\"request\":\"\xED\xA0\x80\"}"), "not UTF-8"}, // a surrogate
        {R"({"request":"\x41"})", "unknown escape"},
        {R"({"request":"\u00"})", "four hex digits"},
        {R"({"request":"\ud800"})", "without its low one"},
        {R"({"request":"\udc00"})", "lone low surrogate"},
        {R"({"pid":1.5})", "whole numbers"},
        {R"({"pid":1e3})", "whole numbers"},
        {R"({"pid":012})", "leading zero"},
        {R"({"pid":-})", "a number"},
        {R"({"pid":9223372036854775808})", "out of range"},
        {R"({"pid":tru})", "not a value"},
        {R"({})", "no \"request\""},
        {R"({"request":7})", "not a string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // A line that reads without throwing is itself a failure.
        try {
            readRequest(c.line);
            ADD_FAILURE() << "read";
        } catch (const ProtocolError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

TEST(ControlProtocol, ValuesSurviveWritingAndReading)
{
    // Quote, backslash, tab, newline, NUL, bell and DEL, plus 2- and 4-byte UTF-8. These are all
    // the characters that must be escaped or carried through unchanged.
    const std::string awkward = std::string("quote \" backslash \\ tab \t line \n nul ") + '\0' +
                                " bell \x07 del \x7F \xC3\xA9 \xF0\x9F\x94\x92 end";
    Object object;
    object.set("text", awkward)
        .set("empty", "")
        .set("lowest", std::numeric_limits<std::int64_t>::min())
        .set("highest", std::numeric_limits<std::int64_t>::max())
        .set("zero", std::int64_t{0})
        .set("yes", true)
        .set("no", false)
        .set("nothing", nullptr)
        .set("list", std::vector<std::string>{"a", "", awkward})
        .set("none", std::vector<std::string>{});
    // Newlines and NUL are escaped, so one answer is always one line. Reading it back must give
    // the same members, including int64's extremes, null, booleans and empty lists.
    const std::string line = write(object);
    EXPECT_EQ(line.find('\n'), std::string::npos) << "an answer is one line";
    EXPECT_EQ(line.find('\0'), std::string::npos);
    const Object back = read(line);
    EXPECT_EQ(back.members(), object.members()) << line;

    // Bytes that are not UTF-8 cannot travel; they arrive as U+FFFD rather than break the line.
    const Object mangled = read(write(Object().set("text", std::string("a\xFF") + "b\xC3")));
    EXPECT_EQ(mangled.string("text"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    // A surrogate pair from another writer.
    EXPECT_EQ(read(R"({"t":"\ud83d\udd12"})").string("t"), "\xF0\x9F\x94\x92");
}

TEST(ControlProtocol, AStatusAnswerCarriesEveryField)
{
    RunStatus status;
    status.name = "office";
    status.pid = 4242;
    status.state = "up";
    status.device = "orv0";
    status.addresses = {"10.10.0.2", "2001:db8::2"};
    // 2 to the 40th power does not fit in 32 bits, so this checks that counters travel as 64-bit
    // values.
    status.bytesOut = 1ull << 40;
    status.packetsOut = 7;
    status.bytesIn = 3;
    status.packetsIn = 1;
    status.reconnects = 2;
    status.upSince = 1700000000;
    status.link = "probing";
    status.reason = "nothing received for 12 s";
    status.lastReceive = 1700000100;
    status.table = 17302;
    status.rulePriority = 5732;
    status.mark = "0x4f520002";
    status.killSwitch = true;
    status.lines = {"device orv0, MTU 1400, addresses 10.10.0.2", "sent 1 bytes in 1 packets"};
    const RunStatus back = readStatusAnswer(statusAnswer(status));
    EXPECT_EQ(back.name, status.name);
    EXPECT_EQ(back.pid, status.pid);
    EXPECT_EQ(back.state, status.state);
    EXPECT_EQ(back.device, status.device);
    EXPECT_EQ(back.addresses, status.addresses);
    EXPECT_EQ(back.bytesOut, status.bytesOut);
    EXPECT_EQ(back.packetsOut, status.packetsOut);
    EXPECT_EQ(back.bytesIn, status.bytesIn);
    EXPECT_EQ(back.packetsIn, status.packetsIn);
    EXPECT_EQ(back.reconnects, status.reconnects);
    EXPECT_EQ(back.upSince, status.upSince);
    EXPECT_EQ(back.link, status.link);
    EXPECT_EQ(back.reason, status.reason);
    EXPECT_EQ(back.lastReceive, status.lastReceive);
    EXPECT_EQ(back.table, status.table);
    EXPECT_EQ(back.rulePriority, status.rulePriority);
    EXPECT_EQ(back.mark, status.mark);
    EXPECT_TRUE(back.killSwitch);
    EXPECT_EQ(back.lines, status.lines);

    // An unset up-since is written as null and reads back empty, not as 0.
    status.upSince.reset();
    status.state = "reconnecting";
    const std::string down = statusAnswer(status);
    EXPECT_NE(down.find(R"("up_since":null)"), std::string::npos) << down;
    EXPECT_FALSE(readStatusAnswer(down).upSince.has_value());

    // A run that never received anything, and a run of an older orvvpn that says nothing of its link.
    status.lastReceive.reset();
    EXPECT_FALSE(readStatusAnswer(statusAnswer(status)).lastReceive.has_value());
    // Members left out of an answer read as empty: no link, no last receive. Only "ok" and "pid"
    // are required, as the error cases below show.
    const RunStatus older = readStatusAnswer(
        R"({"ok":true,"name":"office","pid":7,"state":"up","device":"orv0","addresses":[],"bytes_out":0,)"
        R"("packets_out":0,"bytes_in":0,"packets_in":0,"reconnects":0,"up_since":null,"lines":[]})");
    EXPECT_EQ(older.state, "up");
    EXPECT_TRUE(older.link.empty());
    EXPECT_FALSE(older.lastReceive.has_value());
    // Without a network: no table, priority or mark, and the kill switch off.
    status.table.reset();
    status.rulePriority.reset();
    status.mark.clear();
    status.killSwitch = false;
    const std::string bare = statusAnswer(status);
    for (const char* member : {R"("table":null)", R"("rule_priority":null)", R"("mark":null)", R"("kill_switch":false)"})
        EXPECT_NE(bare.find(member), std::string::npos) << member << " in " << bare;
    const RunStatus none = readStatusAnswer(bare);
    EXPECT_FALSE(none.table.has_value());
    EXPECT_FALSE(none.rulePriority.has_value());
    EXPECT_EQ(none.mark, "");
    EXPECT_FALSE(none.killSwitch);
}

TEST(ControlProtocol, AnErrorAnswerIsTheRunsMessageAndABrokenAnswerIsSaidSo)
{
    struct Case {
        std::string line;
        const char* says;
    };
    // An error answer surfaces as its own message. ok:false without a message, a missing pid, a
    // non-boolean "ok" and a cut-off line each get their own wording.
    const std::vector<Case> cases = {
        {errorAnswer("permission denied"), "permission denied"},
        {R"({"ok":false})", "without saying why"},
        {R"({"ok":true,"name":"office"})", "no \"pid\""},
        {R"({"ok":"yes"})", "\"ok\" is not true or false"},
        {"{\"ok\":true", "malformed line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        try {
            readStatusAnswer(c.line);
            ADD_FAILURE() << "read";
        } catch (const ProtocolError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
    // A disconnect answer carries nothing to read. An error answer in its place throws.
    EXPECT_NO_THROW(readDisconnectAnswer(disconnectAnswer()));
    EXPECT_THROW(readDisconnectAnswer(errorAnswer("no")), ProtocolError);
}

} // namespace

// The operator page's parts without a browser: where it is served, its token, the requests
// it answers and the state it shows.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "GangOptions.h"
#include "GangScratch.h"
#include "HttpEndpoint.h"
#include "HttpToken.h"
#include "OperatorRequests.h"
#include "StationControl.h"
#include "StationState.h"
#include "UnitFiles.h"

namespace {

using Json = nlohmann::json;

// Returns the text of the runtime_error that call throws, or "" if it throws nothing. Callers
// compare with a text that is not empty, so a call that was wrongly accepted fails the check. An
// exception of another type passes through and fails the test.
std::string refusal(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(HttpEndpoint, AddressesAndPorts) {
    struct Case {
        const char* text;
        const char* address;
        unsigned short port;
        bool loopback;
        const char* url;
    };
    const Case cases[] = {
        {"127.0.0.1:8080", "127.0.0.1", 8080, true, "http://127.0.0.1:8080/"},
        {":8080", "127.0.0.1", 8080, true, "http://127.0.0.1:8080/"},
        {"8080", "127.0.0.1", 8080, true, "http://127.0.0.1:8080/"},
        {"localhost:0", "127.0.0.1", 0, true, "http://127.0.0.1:0/"},
        {"127.0.0.2:80", "127.0.0.2", 80, true, "http://127.0.0.2:80/"},
        {"[::1]:65535", "::1", 65535, true, "http://[::1]:65535/"},
        {"0.0.0.0:8080", "0.0.0.0", 8080, false, "http://0.0.0.0:8080/"},
        {"192.168.3.7:80", "192.168.3.7", 80, false, "http://192.168.3.7:80/"},
        {"[::]:80", "::", 80, false, "http://[::]:80/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const HttpEndpoint e = HttpEndpoint::parse(c.text);
        EXPECT_EQ(e.address, c.address);
        EXPECT_EQ(e.port, c.port);
        EXPECT_EQ(e.loopback, c.loopback);
        // url takes the port as an argument and does not use the parsed one by itself; given the
        // parsed 0 of "localhost:0" it writes ":0".
        EXPECT_EQ(e.url(e.port), c.url);
    }
    // 65535 is accepted above and 65536 is refused here. An IPv6 address without brackets is
    // refused because its last colon could belong to the address, and host names other than
    // localhost are not accepted.
    for (const char* bad : {"", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:http", "::1:80",
                            "station.local:80", "1.2.3:80", "127.0.0.1:-1", "127.0.0.1:123456"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(refusal([&] {
                      HttpEndpoint::parse(bad);
                  }).rfind("[ERROR_MESSAGE]--http needs ADDR:PORT such as 127.0.0.1:8080", 0),
                  0u);
    }
}

TEST(HttpEndpoint, OtherHostsNeedATokenAndTheOptionsGoTogether) {
    const GangOptions local = GangOptions::parse({"--http", ":0", "f.txt", "/dev/a"});
    ASSERT_TRUE(local.http);
    EXPECT_TRUE(local.httpToken.empty());
    // The option's value may follow an equals sign or be the next argument; the first parse above
    // uses the second form.
    const GangOptions wide =
        GangOptions::parse({"--http=0.0.0.0:80", "--http-token", "/s/t", "f.txt", "/dev/a"});
    ASSERT_TRUE(wide.http);
    EXPECT_FALSE(wide.http->loopback);
    // httpToken holds the path as it was given, not the token read from it.
    EXPECT_EQ(wide.httpToken, "/s/t");
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // In the last case --http takes "f.txt" as its value, so the complaint is about the address
    // and not about a script that was left out. The messages are compared as prefixes, so text may
    // follow them.
    const Case cases[] = {
        {{"--http", "0.0.0.0:80", "f.txt", "/dev/a"},
         "[ERROR_MESSAGE]--http on 0.0.0.0, which other hosts can reach, needs --http-token FILE"},
        {{"--http-token", "/s/t", "f.txt", "/dev/a"},
         "[ERROR_MESSAGE]--http-token needs --http ADDR:PORT"},
        {{"--list", "--http", ":80"}, "[ERROR_MESSAGE]--list takes nothing else"},
        {{"--http", "f.txt", "/dev/a"}, "[ERROR_MESSAGE]--http needs ADDR:PORT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(refusal([&] { GangOptions::parse(c.args); }).rfind(c.message, 0), 0u);
    }
}

TEST(HttpToken, ComparisonIsExact) {
    struct Case {
        const char* expected;
        const char* given;
        bool equal;
    };
    // The pairs differ in the last byte, in the first byte or in length. A given text that is only
    // a prefix, "secre", or that goes on after the secret, "secrets", must not count as equal.
    const Case cases[] = {
        {"secret", "secret", true},   {"secret", "secreT", false}, {"secret", "secre", false},
        {"secret", "secrets", false}, {"secret", "", false},       {"a", "b", false},
        {"secret", "xecret", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.expected) + " / " + c.given);
        EXPECT_EQ(HttpToken::equalInConstantTime(c.expected, c.given), c.equal);
    }
}

TEST(HttpToken, AGivenFileMustBeTheOwnersAloneAndHoldALine) {
    GangScratch dir;
    // Blanks around the first line and its carriage return are dropped, the blank inside is kept
    // and the second line is ignored, so the token is "s3cret word".
    const std::string good = dir.write("good", "  s3cret word \r\nsecond line\n");
    chmod(good.c_str(), 0600);
    const HttpToken token = HttpToken::fromFile(good);
    EXPECT_TRUE(token.matches("s3cret word"));
    // Trimming applies to the file only: matches compares the given text as it stands.
    EXPECT_FALSE(token.matches("s3cret word \r"));
    EXPECT_EQ(token.cookieValue().size(), 64u);
    EXPECT_EQ(token.cookieValue().find("s3cret"), std::string::npos) << "no secret in the cookie";
    EXPECT_TRUE(token.cookieMatches(token.cookieValue()));
    // The cookie carries a 64-character value in place of the secret, and the two are not
    // interchangeable: the secret is no valid cookie value.
    EXPECT_FALSE(token.cookieMatches("s3cret word"));

    const std::string open = dir.write("open", "s3cret\n");
    chmod(open.c_str(), 0644);
    // The first line is empty, and "second" further down must not be taken instead. Mode 0600 gets
    // the file past the permission check, so the refusal is about its content.
    const std::string empty = dir.write("empty", "\n  \nsecond\n");
    chmod(empty.c_str(), 0600);
    struct Case {
        std::string path;
        const char* message;
    };
    // Each message is joined to the path and compared whole. The last path, made from an empty
    // name, is there, but it is no regular file.
    const Case cases[] = {
        {open, "can be read by others; allow only its owner (chmod 600)"},
        {empty, "holds no token on its first line"},
        {dir.file("missing"), "cannot be opened: No such file or directory"},
        {dir.file(""), "is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(refusal([&] { HttpToken::fromFile(c.path); }),
                  "[ERROR_MESSAGE]The page's token file " + c.path + " " + c.message);
    }
}

TEST(HttpToken, AKeptTokenIsMadeOnceForTheOwnerAndThenReused) {
    GangScratch dir;
    const std::string path = HttpToken::defaultPath(dir.file("job.txt"));
    // The token file lies beside the script, with the script's extension replaced: job.txt gives
    // job.http-token.
    EXPECT_EQ(path, dir.file("job.http-token"));
    const HttpToken made = HttpToken::kept(path);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string secret = dir.read("job.http-token");
    // 64 characters of token and a newline; the next check cuts the newline off, since matches
    // does not trim.
    ASSERT_EQ(secret.size(), 65u);
    EXPECT_TRUE(made.matches(secret.substr(0, 64)));
    // The second call finds the file and reads it. Making a new token here would turn away
    // browsers that still hold the old cookie.
    EXPECT_EQ(HttpToken::kept(path).cookieValue(), made.cookieValue())
        << "the same after a restart";
    // Another script has another token file, hence its own secret and its own cookie value.
    EXPECT_NE(HttpToken::kept(HttpToken::defaultPath(dir.file("other.txt"))).cookieValue(),
              made.cookieValue());

    // A kept file shorter than a whole token is refused, not replaced by a new one and not
    // accepted as the token "abc".
    const std::string cut = dir.write("cut.http-token", "abc\n");
    chmod(cut.c_str(), 0600);
    EXPECT_NE(refusal([&] { HttpToken::kept(cut); }).find("holds a token cut short"),
              std::string::npos);
}

// A station of two slots behind its requests, the token "s3cret".
class Requests : public ::testing::Test {
protected:
    // The last argument is the name of the cookie that these requests set and accept; cookie() has
    // to use the same one.
    Requests()
        : token(makeToken()), control(2), requests(token, control, files, "trelvo_gang_8080") {}

    // fromFile refuses a file that others can read, so the mode has to be set before it is called.
    HttpToken makeToken() {
        const std::string path = dir.write("token", "s3cret\n");
        chmod(path.c_str(), 0600);
        return HttpToken::fromFile(path);
    }

    // Fills in no host. An empty host is answered on loopback, as
    // APageOnLoopbackAnswersLoopbackNamesOnly checks, so tests using ask are not stopped by the
    // host check.
    HttpReply ask(const std::string& method, const std::string& target,
                  const std::string& cookie = "", const std::string& authorization = "",
                  const std::string& body = "") {
        return requests.handle({method, target, cookie, authorization, body});
    }

    std::string cookie() const { return "trelvo_gang_8080=" + token.cookieValue(); }

    // Members are built in this order: makeToken writes into dir, and requests needs the token,
    // control and files. requests works on these same objects, not on copies: tests see a pause in
    // control, and files added later are served.
    GangScratch dir;
    HttpToken token;
    StationControl control;
    UnitFiles files;
    OperatorRequests requests;
};

TEST_F(Requests, OnlyTheDocumentedPathsAreServed) {
    using Kind = HttpReply::Kind;
    struct Case {
        const char* method;
        const char* target;
        unsigned status;
        Kind kind;
        const char* contentType;
    };
    // A known path with the wrong method gives 405, even GET on a slot's pause; an unknown path
    // gives 404. The query is ignored. Paths are matched as sent: "..", a doubled or trailing
    // slash and "%31" for "1" are neither resolved nor decoded, so they match nothing.
    const Case cases[] = {
        {"GET", "/", 200, Kind::Whole, "text/html; charset=utf-8"},
        {"GET", "/?reload=1", 200, Kind::Whole, "text/html; charset=utf-8"},
        {"GET", "/app.js", 200, Kind::Whole, "text/javascript; charset=utf-8"},
        {"GET", "/app.css", 200, Kind::Whole, "text/css; charset=utf-8"},
        {"GET", "/api/state", 200, Kind::State, "application/json"},
        {"GET", "/api/events", 200, Kind::Events, "text/event-stream"},
        {"GET", "/api/session", 200, Kind::Whole, "application/json"},
        {"POST", "/", 405, Kind::Whole, "application/json"},
        {"PUT", "/api/state", 405, Kind::Whole, "application/json"},
        {"GET", "/api/slots/0/pause", 405, Kind::Whole, "application/json"},
        {"GET", "/index.html", 404, Kind::Whole, "application/json"},
        {"GET", "/favicon.ico", 404, Kind::Whole, "application/json"},
        {"GET", "/../etc/passwd", 404, Kind::Whole, "application/json"},
        {"GET", "/api/units/../../../etc/passwd", 404, Kind::Whole, "application/json"},
        {"GET", "/api/units/1/../log", 404, Kind::Whole, "application/json"},
        {"GET", "/api/units/%31/log", 404, Kind::Whole, "application/json"},
        {"GET", "/app.js/", 404, Kind::Whole, "application/json"},
        {"GET", "//app.js", 404, Kind::Whole, "application/json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const HttpReply r = ask(c.method, c.target);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.contentType, c.contentType);
    }
    EXPECT_NE(ask("GET", "/").body.find("<script src=\"/app.js\""), std::string::npos);
}

// A page on loopback reached through another name (a DNS answer an outside site pointed at
// 127.0.0.1) serves nothing, not even the state; one beyond loopback is reached by any name.
TEST_F(Requests, APageOnLoopbackAnswersLoopbackNamesOnly) {
    // The port may be left out and case does not matter. The whole name has to match, so
    // "localhost.evil.example" is refused, and so is a host that is badly formed, such as one with
    // the port "80x" or an unclosed bracket.
    const struct {
        const char* host;
        bool served;
    } cases[] = {
        {"127.0.0.1:8080", true}, {"127.0.0.1", true},       {"localhost:8080", true},
        {"LocalHost", true},      {"127.1.2.3:80", true},    {"[::1]:8080", true},
        {"", true},               {"evil.example:8080", false}, {"evil.example", false},
        {"192.168.1.5:8080", false}, {"[::2]:8080", false},  {"127.0.0.1:80x", false},
        {"localhost.evil.example", false}, {"[::1", false},
    };
    // The final false turns the host check off, as for a page served beyond loopback. Token,
    // control and files are shared with requests, so the host check is all that differs.
    OperatorRequests anyName(token, control, files, "trelvo_gang_8080", false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        for (const char* target : {"/", "/api/state", "/api/events"}) {
            HttpRequest request{"GET", target, "", "", "", c.host};
            EXPECT_EQ(requests.handle(request).status, c.served ? 200u : 403u) << target;
            EXPECT_EQ(anyName.handle(request).status, 200u) << target;
        }
    }
    // Nor do the controls move, even with the token.
    HttpRequest stop{"POST", "/api/stop", "", "Bearer s3cret", "", "evil.example:8080"};
    // The same bearer token is accepted in TheTokenUnlocksTheControlsByCookieOrHeader, so it is
    // the host that causes this refusal.
    EXPECT_EQ(requests.handle(stop).status, 403u);
    EXPECT_FALSE(control.stopRequested());
}

TEST_F(Requests, ControlsWithoutTheTokenAreRefusedAndChangeNothing) {
    // The right cookie name and the right length, 64, so only the value can be what is refused.
    const std::string wrongCookie = "trelvo_gang_8080=" + std::string(64, '0');
    // The right value under the name of another port. Browsers do not keep cookies apart by port,
    // so the name has to tell two stations on one host apart.
    const std::string otherStation = "trelvo_gang_8081=" + token.cookieValue();
    // Slot 7 does not exist, yet the answer is 403 and not 404: the token is checked before the
    // slot is looked up, so a caller without it does not learn which slots there are.
    for (const char* target :
         {"/api/slots/0/pause", "/api/slots/1/pause", "/api/stop", "/api/slots/7/pause"}) {
        // Besides plain wrong values, this swaps the two forms: the cookie's value sent as a
        // bearer token and the secret sent as the cookie are both refused. "Basic" with the right
        // secret is refused too.
        for (const auto& [cookie, authorization] :
             std::vector<std::pair<std::string, std::string>>{{"", ""},
                                                              {wrongCookie, ""},
                                                              {otherStation, ""},
                                                              {"", "Bearer s3cre"},
                                                              {"", "Bearer " + token.cookieValue()},
                                                              {"", "Basic s3cret"},
                                                              {"trelvo_gang_8080=s3cret", ""}}) {
            SCOPED_TRACE(std::string(target) + " cookie '" + cookie + "' auth '" + authorization +
                         "'");
            EXPECT_EQ(ask("POST", target, cookie, authorization).status, 403u);
        }
    }
    EXPECT_FALSE(control.paused(0));
    EXPECT_FALSE(control.paused(1));
    EXPECT_FALSE(control.stopRequested());
    // Asking for the session needs no token; the answer says whether the caller may use the
    // controls, and does not refuse with 403.
    EXPECT_EQ(ask("GET", "/api/session", wrongCookie).body, R"({"controls":false})");
}

TEST_F(Requests, TheTokenUnlocksTheControlsByCookieOrHeader) {
    const HttpReply wrong = ask("POST", "/api/session", "", "", "s3cre");
    EXPECT_EQ(wrong.status, 403u);
    EXPECT_TRUE(wrong.headers.empty()) << "no cookie for a wrong token";

    // The token is the request's body. A newline at its end, as when a file is sent as it is, does
    // no harm, though HttpToken::matches itself does not trim.
    const HttpReply in = ask("POST", "/api/session", "", "", "s3cret\n");
    EXPECT_EQ(in.status, 204u);
    ASSERT_EQ(in.headers.size(), 1u);
    EXPECT_EQ(in.headers[0].first, "Set-Cookie");
    // 2592000 seconds are 30 days. HttpOnly keeps scripts in the page from reading the cookie, and
    // SameSite=Strict keeps browsers from sending it with requests that other sites start.
    EXPECT_EQ(in.headers[0].second,
              cookie() + "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict");
    // The cookie is found between others in the header, not only when it stands alone.
    EXPECT_EQ(ask("GET", "/api/session", "theme=dark; " + cookie() + "; x=1").body,
              R"({"controls":true})");

    // Slots are counted from 0, so this pauses the second one and must leave the first alone.
    EXPECT_EQ(ask("POST", "/api/slots/1/pause", "a=b; " + cookie()).status, 204u);
    EXPECT_FALSE(control.paused(0));
    EXPECT_TRUE(control.paused(1));
    EXPECT_EQ(ask("POST", "/api/slots/1/resume", "", "Bearer s3cret").status, 204u);
    EXPECT_FALSE(control.paused(1));
    EXPECT_EQ(ask("POST", "/api/slots/2/pause", cookie()).status, 404u) << "no third slot";
    EXPECT_EQ(ask("POST", "/api/slots/x/pause", cookie()).status, 404u);
    EXPECT_EQ(ask("POST", "/api/slots/0/halt", cookie()).status, 404u);
    // Checked just before the real stop, so that the refused "halt" above cannot have set the
    // flag.
    EXPECT_FALSE(control.stopRequested());
    EXPECT_EQ(ask("POST", "/api/stop", cookie()).status, 204u);
    EXPECT_TRUE(control.stopRequested());

    const HttpReply out = ask("DELETE", "/api/session", cookie());
    EXPECT_EQ(out.status, 204u);
    ASSERT_EQ(out.headers.size(), 1u);
    // An empty value with Max-Age=0 makes the browser drop the cookie. The token itself stays
    // valid.
    EXPECT_EQ(out.headers[0].second,
              "trelvo_gang_8080=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
}

TEST_F(Requests, AUnitsFilesAreServedOnlyForUnitsOfThisRun) {
    // Takes the unit's number, its log and then its output; an empty path means that the unit has
    // no such file.
    files.add(1, dir.write("job_ttyA_2026.log", "the log\n"),
              dir.write("job_ttyA-0001.out", "out\n"));
    files.add(2, "", dir.write("job_ttyB-0001.out", "<script>alert(1)</script>\n"));
    files.add(3, dir.write("passwd", "root:x:0:0\n"), "");  // named by a run, but no log
    // The path is known but no file was written there, which has to give 404 and not an empty 200.
    files.add(4, dir.file("gone.log"), "");
    struct Case {
        const char* target;
        unsigned status;
        const char* body;  // "" when refused
    };
    // Unit 5 was never added, "passwd" is not a kind of file, and "01x" must not be read as unit 1
    // by stopping at the first character that is no digit.
    const Case cases[] = {
        {"/api/units/1/log", 200, "the log\n"},
        {"/api/units/1/output", 200, "out\n"},
        {"/api/units/2/output", 200, "<script>alert(1)</script>\n"},
        {"/api/units/2/log", 404, ""},
        {"/api/units/3/log", 404, ""},
        {"/api/units/4/log", 404, ""},
        {"/api/units/5/log", 404, ""},
        {"/api/units/1/passwd", 404, ""},
        {"/api/units/01x/log", 404, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const HttpReply r = ask("GET", c.target);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(r.body, c.body);
            // Plain text for output as well: unit 2's output contains a script element, which a
            // browser has to show and not run.
            EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
        } else {
            EXPECT_EQ(r.body.find("root:"), std::string::npos);
        }
    }

    // With "head" in front the file is 4 + 10 = 14 bytes over the limit. The end of a log is kept,
    // so "head" and ten x are left out and the note at the top says 14.
    const std::string big(OperatorRequests::LARGEST_FILE_BYTES + 10, 'x');
    files.add(6, dir.write("big.log", "head" + big), "");
    const HttpReply tail = ask("GET", "/api/units/6/log");
    EXPECT_EQ(tail.body, "[the first 14 bytes are not shown]\n" +
                             std::string(OperatorRequests::LARGEST_FILE_BYTES, 'x'));
}

TEST(UnitFiles, KeepsTheNewestUnitsOnly) {
    UnitFiles files;
    // Five more than are kept, so units 1 to 5 are dropped: 5 is the newest one gone and 6 the
    // oldest one left.
    for (unsigned unit = 1; unit <= UnitFiles::KEPT_UNITS + 5; ++unit)
        files.add(unit, "u" + std::to_string(unit) + ".log", "");
    EXPECT_FALSE(files.find(5, UnitFiles::Kind::Log));
    EXPECT_EQ(files.find(6, UnitFiles::Kind::Log), "u6.log");
    EXPECT_EQ(files.find(UnitFiles::KEPT_UNITS + 5, UnitFiles::Kind::Log),
              "u" + std::to_string(UnitFiles::KEPT_UNITS + 5) + ".log");
    // Unit 6 is still kept, but it was added with an empty output path, so there is nothing to
    // find.
    EXPECT_FALSE(files.find(6, UnitFiles::Kind::Output));
}

// A record as a slot would report it for one started unit. The name is the part of the device
// after its last slash: "/dev/ttyA" gives "ttyA".
RunRecord unitOf(const std::string& device, RunRecord::State state, unsigned unit,
                 const std::string& detail = "", const std::string& errorClass = "") {
    RunRecord run;
    run.device = device;
    run.name = device.substr(device.rfind('/') + 1);
    run.state = state;
    run.started = true;
    run.unit = unit;
    run.detail = detail;
    run.errorClass = errorClass;
    run.seconds = 2.5;
    run.startedAt = 1798800000;  // 2027-01-01T10:40:00Z
    run.loop = true;
    return run;
}

TEST(StationState, TilesTotalsAndTheLastUnits) {
    const std::vector<std::string> devices = {"/dev/ttyA", "/dev/ttyB",
                                              "/st/<img src=x onerror=alert(1)>"};
    // The third device's name holds markup, to show that the state passes it on unchanged; the
    // JSON does not escape it for HTML.
    StationState state(devices, "line3", "job.txt", true, 1798800000);
    StationControl control(3);
    control.pause(2);

    RunRecord passed = unitOf("/dev/ttyA", RunRecord::State::Programmed, 1);
    passed.serial = 1000;
    passed.outPath = "job_ttyA-0001.out";
    // The id counts finished units over the whole station, while unit counts within one slot. All
    // three units finished here are number 1 of their slot and get the ids 1, 2 and 3.
    EXPECT_EQ(state.finished(passed, false).id, 1u);
    const RunRecord failed = unitOf("/dev/ttyB", RunRecord::State::Failed, 1,
                                    "[ERROR_MESSAGE]Unknown ACK value!", "link");
    state.finished(failed, false);
    const RunRecord pulled = unitOf("/st/<img src=x onerror=alert(1)>", RunRecord::State::Failed, 1,
                                    "[ERROR_MESSAGE]open: No such file or directory", "link");
    // The second argument says that the board was taken off during the unit. It turns the result
    // into "removed", although the record itself says Failed.
    EXPECT_EQ(state.finished(pulled, true).result, "removed");

    RunRecord running = unitOf("/dev/ttyA", RunRecord::State::Running, 2);
    running.programmedUnits = 1;
    running.step = 3;
    running.steps = 4;
    running.currentLine = "RX_DATA_BLOCK firmware.hex";
    running.done = 2048;
    running.total = 8192;
    running.lineSeconds = 2;
    running.serial = 1001;
    RunRecord failedSlot = failed;
    failedSlot.failedUnits = 1;
    RunRecord pulledSlot = pulled;
    pulledSlot.failedUnits = 1;
    // refresh replaces what the tiles show, and finished feeds the totals and the list of units. A
    // unit that is still running is therefore in its tile only.
    state.refresh({running, failedSlot, pulledSlot});

    // 3600 is the time in seconds that the station has been running, used for the units per hour.
    const Json json = Json::parse(state.json(&control, 3600));
    EXPECT_EQ(json["station"], "line3");
    EXPECT_EQ(json["script"], "job.txt");
    EXPECT_EQ(json["loop"], true);
    EXPECT_EQ(json["started"], "2027-01-01T10:40:00Z");
    EXPECT_EQ(json["stopping"], false);
    const Json& tiles = json["slots"];
    ASSERT_EQ(tiles.size(), 3u);
    EXPECT_EQ(tiles[0]["state"], "running");
    EXPECT_EQ(tiles[0]["command"], "RX_DATA_BLOCK firmware.hex");
    EXPECT_EQ(tiles[0]["step"], 3);
    EXPECT_EQ(tiles[0]["steps"], 4);
    EXPECT_EQ(tiles[0]["done"], 2048);
    EXPECT_EQ(tiles[0]["total"], 8192);
    // 2048 done in the line's 2 seconds gives 1024 a second.
    EXPECT_EQ(tiles[0]["rate"], 1024.0);
    EXPECT_EQ(tiles[0]["serial"], 1001);
    EXPECT_EQ(tiles[0]["first_error"], nullptr);
    // The tile shows the running unit, serial 1001, and keeps the slot's last finished one, serial
    // 1000, under "last".
    EXPECT_EQ(tiles[0]["last"]["serial"], 1000);
    EXPECT_EQ(tiles[1]["state"], "failed");
    EXPECT_EQ(tiles[1]["first_error"], "Unknown ACK value!") << "without the console's prefix";
    EXPECT_EQ(tiles[1]["class"], "link");
    EXPECT_EQ(tiles[1]["command"], nullptr);
    EXPECT_EQ(tiles[2]["state"], "removed");
    EXPECT_EQ(tiles[2]["name"], "<img src=x onerror=alert(1)>");
    EXPECT_EQ(tiles[2]["paused"], true);
    EXPECT_EQ(tiles[1]["paused"], false);

    const Json& totals = json["totals"];
    EXPECT_EQ(totals["programmed"], 1);
    EXPECT_EQ(totals["failed"], 2) << "a board taken off during its unit failed it";
    EXPECT_EQ(totals["stopped"], 0);
    // One programmed out of 1 + 2 judged units. The removed board counts as a failure here.
    EXPECT_DOUBLE_EQ(totals["yield"].get<double>(), 1.0 / 3);
    EXPECT_DOUBLE_EQ(totals["units_per_hour"].get<double>(), 1.0);

    const Json& units = json["units"];
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[0]["id"], 3) << "newest first";
    EXPECT_EQ(units[0]["slot_name"], "<img src=x onerror=alert(1)>");
    EXPECT_EQ(units[2]["result"], "programmed");
    EXPECT_EQ(units[2]["serial"], 1000);
    // Only outPath was set on this record, so the output is offered and the log is not. These are
    // flags; the paths stay out of the JSON fields checked here.
    EXPECT_EQ(units[2]["output"], true);
    EXPECT_EQ(units[2]["log"], false);
    EXPECT_EQ(units[2]["time"], "2027-01-01T10:40:00Z");

    // The same slot's next unit: the board was put back, so it no longer shows as removed.
    RunRecord again = pulledSlot;
    again.unit = 2;
    // "removed" belongs to the unit that finished that way, not to the slot: a record with a new
    // unit number shows its own state again.
    state.refresh({running, failedSlot, again});
    EXPECT_EQ(Json::parse(state.json(&control, 3600))["slots"][2]["state"], "failed");
}

TEST(StationState, KeepsTheLastTwentyUnitsAndCountsThemAll) {
    StationState state({"/dev/ttyA"}, "s", "job.txt", true, 0);
    // Units 5, 10, 15, 20 and 25 are stopped and the other 20 programmed. The list keeps ids 25
    // down to 6, while the totals still count the five that fell out of it.
    for (unsigned unit = 1; unit <= 25; ++unit) {
        state.finished(
            unitOf("/dev/ttyA",
                   unit % 5 == 0 ? RunRecord::State::Stopped : RunRecord::State::Programmed, unit),
            false);
    }
    // 59 seconds is the last value for which no hourly rate is given. Without a control there is
    // nothing to pause, and the slot shows as not paused.
    const Json json = Json::parse(state.json(nullptr, 59));
    ASSERT_EQ(json["units"].size(), StationState::RECENT_UNITS);
    EXPECT_EQ(json["units"][0]["id"], 25);
    EXPECT_EQ(json["units"][19]["id"], 6);
    EXPECT_EQ(json["totals"]["programmed"], 20);
    EXPECT_EQ(json["totals"]["stopped"], 5);
    // 20 of 20 judged units; counting the stopped ones would give 20 / 25 = 0.8.
    EXPECT_EQ(json["totals"]["yield"], 1.0) << "stopped units are not judged";
    EXPECT_EQ(json["totals"]["units_per_hour"], nullptr) << "not in the first minute";
    EXPECT_EQ(json["slots"][0]["paused"], false);
}

TEST(StationState, AUnitWhoseRecordIsNotInTheLedgerSaysSo) {
    struct Case {
        const char* name;
        RunRecord::State result;
        std::string recording;  // why its record is still being sent
        bool notRecorded;
        // What the JSON should hold: the tile's "ledger" and "ledger_error", then "ledger" in the
        // unit's row and in the tile's "last". Null means there is nothing to report.
        Json tileLedger, ledgerError, unitLedger;
    };
    const Case cases[] = {
        {"recorded", RunRecord::State::Programmed, "", false, nullptr, nullptr, nullptr},
        {"being sent", RunRecord::State::Programmed,
         "[ERROR_MESSAGE]The ledger db cannot be reached: timeout", false, "recording",
         "The ledger db cannot be reached: timeout", nullptr},
        {"waiting in the journal", RunRecord::State::Programmed, "", true, "pending", nullptr,
         "pending"},
        {"failed, waiting in the journal", RunRecord::State::Failed, "", true, "pending", nullptr,
         "pending"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StationState state({"/dev/ttyA"}, "s", "job.txt", true, 0);
        RunRecord run = unitOf("/dev/ttyA", c.result, 1, "[ERROR_MESSAGE]bad");
        run.recording = c.recording;
        // While its record is being sent the unit has not finished, so it has no row yet and the
        // checks on the row are skipped below. notRecorded matters only once it has finished.
        if (c.recording.empty()) {
            run.notRecorded = c.notRecorded;
            state.finished(run, false);
        }
        state.refresh({run});
        Json json = Json::parse(state.json(nullptr, 1));
        EXPECT_EQ(json["slots"][0]["ledger"], c.tileLedger);
        EXPECT_EQ(json["slots"][0]["ledger_error"], c.ledgerError);
        if (c.recording.empty()) {
            EXPECT_EQ(json["units"][0]["ledger"], c.unitLedger);
        }

        // The board taken off: the tile waits, its last unit still says it.
        run.state = RunRecord::State::Waiting;
        state.refresh({run});
        json = Json::parse(state.json(nullptr, 1));
        // The record still carries recording or notRecorded, but a waiting tile does not show
        // them, since they concern the unit before.
        EXPECT_EQ(json["slots"][0]["ledger"], nullptr);
        if (c.recording.empty()) {
            EXPECT_EQ(json["slots"][0]["last"]["ledger"], c.unitLedger);
        }
    }
}

TEST(StationState, TextThatIsNotUtf8StillMakesJson) {
    // 0xff never occurs in UTF-8, and 0xc3 starts a two-byte character that the following dot does
    // not complete. By default nlohmann::json throws when it writes such text, so one odd device
    // name could otherwise cost the page its whole state.
    StationState state({"/dev/tty\xff"}, "s", "job\xc3.txt", false, 0);
    state.finished(unitOf("/dev/tty\xff", RunRecord::State::Failed, 1, "bad \xfe byte"), false);
    const Json json = Json::parse(state.json(nullptr, 1));
    // The bad byte becomes U+FFFD, which is ef bf bd in UTF-8, and the text around it is kept.
    EXPECT_EQ(json["slots"][0]["first_error"], "bad \xef\xbf\xbd byte");
}

}  // namespace

// The update check's parsers, and the check itself against a loopback HTTPS server with a test
// certificate made here (the outside network is never used).
#include "launcher/launcher.h"

#include "platform/platform_process.h"
#include "launcher_test_util.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Checks how a release tag is cut out of a redirect address and how version texts are parsed and
// ordered, then runs the whole update check against a child HTTPS server on loopback. For that
// last part two certificates are made with the openssl tool, and one server process per case is
// started with the first of them. The check is called directly and its result is read back from
// the launcher's message queue, while the server's log shows what was requested. The certificates
// must exist before a server starts, and the queue is drained first so that each case sees its own
// messages.
TEST(UpdateTag, FromTheRedirectTarget) {
    // The tag ends at the next '/', '?' or '#'. A '+', a '%' or a double dot inside it gives an
    // empty result instead of a shortened tag. The last two rows are the length limit: 64
    // characters pass, 65 do not.
    const struct {
        const char *location;
        const char *tag;
    } cases[] = {
        {"https://h/o/r/releases/tag/v1.5.3", "v1.5.3"},
        {"https://h/o/r/releases/tag/v1.5.3?x=1#y", "v1.5.3"},
        {"/releases/tag/a_b-c.d/more", "a_b-c.d"},
        {"/releases/tag/x", "x"},
        {"/releases/tag/", ""},
        {"/releases/tag", ""},
        {"https://h/o/r/releases/v1", ""},
        {"/releases/tag/v1..2", ""},
        {"/releases/tag/v1+2", ""},
        {"/releases/tag/v1%2", ""},
        {"/releases/tag/0123456789012345678901234567890123456789012345678901234567890123",
         "0123456789012345678901234567890123456789012345678901234567890123"},
        {"/releases/tag/01234567890123456789012345678901234567890123456789012345678901234", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.location);
        EXPECT_EQ(update_latest_tag(c.location), c.tag);
    }
}

TEST(UpdateVersion, ParseAndCompare) {
    // Each number must fit 32 bits: 4294967295 is the largest that passes. A suffix that starts
    // with '-' after the last number sets the pre-release flag, but needs a number before it, so
    // "-rc" fails.
    const struct {
        const char *text;
        bool valid;
        std::vector<uint32_t> numbers;
        bool pre;
    } parses[] = {
        {"1.5.2.7", true, {1, 5, 2, 7}, false},
        {"v1.5.3", true, {1, 5, 3}, false},
        {"V2", true, {2}, false},
        {"1.5.2.7-rc1", true, {1, 5, 2, 7}, true},
        {"4294967295", true, {4294967295u}, false},
        {"4294967296", false, {}, false},
        {"1.99999999999", false, {}, false},
        {"", false, {}, false},
        {"v", false, {}, false},
        {"-rc", false, {}, false},
        {"1.6.", false, {}, false},
        {"1..6", false, {}, false},
        {"beta", false, {}, false},
        {".1", false, {}, false},
        {"1.a", false, {}, false},
    };
    for (const auto &p : parses) {
        SCOPED_TRACE(p.text);
        std::vector<uint32_t> numbers;
        bool pre = false;
        EXPECT_EQ(version_parse(p.text, &numbers, &pre), p.valid);
        // For a refused text only the return value is checked, so these tests promise nothing
        // about what the two outputs then hold.
        if (p.valid) {
            EXPECT_EQ(numbers, p.numbers);
            EXPECT_EQ(pre, p.pre);
        }
    }
    // Numbers are compared from the left: 1.5.3 wins at the third place (3 over 2), though it has
    // fewer parts than 1.5.2.7. When one list is the start of the other, the longer one is newer.
    EXPECT_TRUE(version_is_newer("v1.5.3", "1.5.2.7"));
    EXPECT_TRUE(version_is_newer("1.5.2.7.1", "1.5.2.7"));
    EXPECT_FALSE(version_is_newer("1.5.2", "1.5.2.7"));
    EXPECT_FALSE(version_is_newer("v1.5.2.7", "1.5.2.7"));
    // With equal numbers, a pre-release ranks below the plain version, in both directions.
    EXPECT_FALSE(version_is_newer("1.5.2.7-rc1", "1.5.2.7"));
    EXPECT_TRUE(version_is_newer("1.5.2.7", "1.5.2.7-rc1"));
    // 2^32 + 1 would wrap to 1 and 4294967297 to below 1.5: neither may count as a release.
    EXPECT_FALSE(version_is_newer("1.4294967297", "1.5"));
    EXPECT_FALSE(version_is_newer("4294967296.0", "1.5.2.7"));
}

// Gives the child's exit status, or -1 when it could not be started, so a missing tool also fails
// a comparison with 0.
int run_quiet(const std::vector<std::string> &argv) {
    PlatformProcess proc;
    std::string error;
    PlatformSpawnOptions options;
    options.stdout_path = "/dev/null";
    options.stderr_path = "/dev/null";
    if (!platform_process_spawn(&proc, argv, options, &error)) {
        return -1;
    }
    PlatformExitStatus st;
    platform_process_wait(&proc, 60000, &st);
    platform_process_close(&proc);
    return static_cast<int>(st.status);
}

void make_cert(const std::string &cert, const std::string &key) {
    ASSERT_EQ(run_quiet({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                         "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                         "subjectAltName=IP:127.0.0.1", "-addext", "basicConstraints=critical,CA:TRUE"}),
              0);
}

struct Server {
    PlatformProcess proc;
    std::string url;
    Server(const std::string &cert, const std::string &key, const std::string &mode, const std::string &log) {
        int fds[2];
        // Close-on-exec keeps the raw pipe ends out of the new program; the child gets the write
        // end as its standard output instead.
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        PlatformSpawnOptions options;
        options.stdout_fd = fds[1];
        std::string error;
        EXPECT_TRUE(platform_process_spawn(&proc,
                                           {"python3", std::string(LAUNCHER_TEST_SOURCE_DIR) + "/update_server.py",
                                            cert, key, mode, log},
                                           options, &error))
            << error;
        // The parent must drop its own write end, or the read below would never see end of file if
        // the child died before printing its port.
        close(fds[1]);
        std::string port;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') {
            port += c;
        }
        close(fds[0]);
        url = "https://127.0.0.1:" + port;
    }
    ~Server() {
        // The kill comes before the wait so that the wait has an ended child to collect.
        platform_process_kill(&proc);
        platform_process_wait(&proc, 10000, nullptr);
        platform_process_close(&proc);
    }
};

TEST(UpdateCheck, LoopbackServer) {
    // libcurl takes proxies from these variables, and one set on the build machine would draw the
    // loopback requests away from the server.
    for (const char *name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
        unsetenv(name);
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    LauncherTestDir dir;
    std::string cert = dir.join("cert.pem"), key = dir.join("key.pem");
    std::string other_cert = dir.join("other.pem"), other_key = dir.join("other_key.pem");
    make_cert(cert, key);
    make_cert(other_cert, other_key);
    launcher_take_messages();

    const struct {
        const char *mode;
        bool trusted;
        const char *tag;  // null: nothing posted
    } cases[] = {
        {"tag", true, "v1.5.3"}, {"old", true, nullptr},  {"long", true, nullptr},
        {"none", true, nullptr}, {"tag", false, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.trusted ? " trusted" : " untrusted"));
        // The "tag" mode runs twice, so the log name also carries 1 or 0; otherwise the second run
        // could find the first run's request.
        std::string log = dir.join(std::string("requests_") + c.mode + (c.trusted ? "1" : "0"));
        Server server(cert, key, c.mode, log);
        // Runs on this thread, so anything it posts is in the queue when it returns. The last
        // field selects the trust root: the server's own certificate, or the unrelated one that
        // must make the connection fail.
        update_check_thread(new UpdateEndpoint{server.url, "o", "r", c.trusted ? cert : other_cert});
        std::vector<LauncherMessage> posted = launcher_take_messages();
        if (c.tag) {
            ASSERT_EQ(posted.size(), 1u);
            EXPECT_EQ(posted[0].message, LAUNCHER_WM_APP + 4);
            EXPECT_TRUE(posted[0].has_text);
            EXPECT_EQ(posted[0].text, c.tag);
        } else {
            EXPECT_TRUE(posted.empty());
        }
        std::string requests = launcher_test_read(log);
        if (c.trusted) {
            // Exactly one line is expected: a redirect followed back to this server, or a retry,
            // would add a second.
            EXPECT_EQ(requests, "HEAD /o/r/releases/latest QuorlinLauncher\n");
        } else {
            // The certificate is refused during the handshake, before any HTTP request is sent, so
            // the log stays empty.
            EXPECT_EQ(requests, "");
        }
    }

    // No built-in address: no request at all.
    update_check_thread(new UpdateEndpoint{});
    EXPECT_TRUE(launcher_take_messages().empty());
    EXPECT_EQ(release_page_url(UpdateEndpoint{"https://h", "o", "r", ""}, "v1"), "https://h/o/r/releases/tag/v1");
}

}  // namespace

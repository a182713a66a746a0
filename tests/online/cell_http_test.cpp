// The HTTP client against a scripted loopback server: the exact request bytes, the response head
// in any number of pieces, bodies by Content-Length, by chunks and by the end of the connection,
// the header listing, the limits, aborts, the log's discretion, and https verified against
// certificates the test makes.
#include "online/cell_http.h"

#include "http_test_server.h"

#include <cstdlib>
#include <filesystem>

using namespace nettest;

namespace {

constexpr uint32_t URI = 0x10013000u;     // the URI record
constexpr uint32_t S_SCHEME = 0x10013100u;
constexpr uint32_t S_HOST = 0x10013200u;
constexpr uint32_t S_PATH = 0x10013400u;
constexpr uint32_t S_METHOD = 0x10013800u;
constexpr uint32_t POOL = 0x10300000u;

constexpr uint32_t ABORTED = 0x8071010Cu;
constexpr uint32_t CONNECT_FAILED = 0x80710107u;
constexpr uint32_t SEND_FAILED = 0x80710108u;
constexpr uint32_t RECV_FAILED = 0x80710109u;

uint32_t client_id = 0;

class CellHttp : public GuestMemory {
protected:
    void SetUp() override {
        GuestMemory::SetUp();
        ASSERT_EQ(r32(call(cellHttpInit_hle, 0, 0x10000)), 0u);
        ASSERT_EQ(r32(call(cellHttpCreateClient_hle, G_OUT)), 0u);
        client_id = vm_peek32(G_OUT);
    }
};

uint32_t make_trans(const char *scheme, const char *host, uint32_t port, const char *path,
                    const char *method = "GET") {
    std::memset(vm_base + URI, 0, 24);
    if (scheme != nullptr) {
        put_text(S_SCHEME, scheme);
        vm_poke32(URI, S_SCHEME);
    }
    if (host != nullptr) {
        put_text(S_HOST, host);
        vm_poke32(URI + 4, S_HOST);
    }
    if (path != nullptr) {
        put_text(S_PATH, path);
        vm_poke32(URI + 16, S_PATH);
    }
    vm_poke32(URI + 20, port);
    put_text(S_METHOD, method);
    vm_poke32(G_OUT + 4, 0xFFFFFFFFu);
    EXPECT_EQ(r32(call(cellHttpCreateTransaction_hle, G_OUT + 4, client_id, S_METHOD, URI)), 0u);
    return vm_peek32(G_OUT + 4);
}

uint32_t add_header(uint32_t t, const char *name, const char *value) {
    put_text(G_TEXT, name);
    put_text(G_TEXT + 0x400, value);
    return r32(call(cellHttpAddRequestHeader_hle, t, G_TEXT, G_TEXT + 0x400));
}

uint32_t send_request(uint32_t t, const std::string &body = "") {
    put_bytes(G_BUF2, body.data(), body.size());
    return r32(call(cellHttpSendRequest_hle, t, body.empty() ? 0 : G_BUF2, body.size(), G_OUT + 8));
}

// One RecvResponse: its code and the bytes it placed.
std::pair<uint32_t, std::string> recv_part(uint32_t t, uint32_t size) {
    vm_poke32(G_OUT + 12, 0xFFFFFFFFu);
    uint32_t code = r32(call(cellHttpRecvResponse_hle, t, G_BUF, size, G_OUT + 12));
    uint32_t n = vm_peek32(G_OUT + 12);
    return {code, n <= size ? get_bytes(G_BUF, n) : std::string("<bad count>")};
}

// The whole body in calls of the given size, until a call places nothing.
std::string recv_all(uint32_t t, uint32_t size, uint32_t *code = nullptr) {
    std::string body;
    for (int i = 0; i < 10000; i++) {
        auto [c, part] = recv_part(t, size);
        if (code != nullptr) *code = c;
        if (c != 0 || part.empty()) break;
        body += part;
    }
    return body;
}

uint64_t content_length(uint32_t t, uint32_t *code) {
    *code = r32(call(cellHttpResponseGetContentLength_hle, t, G_OUT + 16));
    return vm_peek64(G_OUT + 16);
}

// What GetStatusCode and GetResponseContentLength write (over a marker, so a call that writes
// nothing shows), with their codes expected 0.
uint32_t stored_status(uint32_t t) {
    vm_poke32(G_OUT + 20, 0xFFFFFFFFu);
    EXPECT_EQ(r32(call(cellHttpGetStatusCode_hle, t, G_OUT + 20)), 0u);
    return vm_peek32(G_OUT + 20);
}

uint64_t stored_length(uint32_t t) {
    vm_poke64(G_OUT + 24, ~0ull);
    EXPECT_EQ(r32(call(cellHttpGetResponseContentLength_hle, t, G_OUT + 24)), 0u);
    return vm_peek64(G_OUT + 24);
}

std::string host_line(uint16_t port) {
    return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
}

// ---- requests and bodies -----------------------------------------------------------------------------

TEST_F(CellHttp, RequestGoesOutExactlyAndTheBodyComesInByItsLength) {
    HttpTestServer server;
    server.script = reply("HTTP/1.1 200 OK\r\nContent-Length: 25\r\n\r\n0123456789abcdefghijKLMNO");
    server.hold_open = true;  // the length alone ends the body
    server.start();
    uint32_t t = make_trans("http", "127.0.0.1", server.port(), "/a/b?x=1");
    EXPECT_EQ(add_header(t, "X-One", "1"), 0u);
    EXPECT_EQ(add_header(t, "Accept", "text/plain"), 0u);
    ASSERT_EQ(send_request(t, "hello"), 0u);
    EXPECT_EQ(vm_peek32(G_OUT + 8), 5u);
    EXPECT_EQ(recv_part(t, 10), std::make_pair(0u, std::string("0123456789")));
    EXPECT_EQ(recv_part(t, 10), std::make_pair(0u, std::string("abcdefghij")));
    EXPECT_EQ(recv_part(t, 10), std::make_pair(0u, std::string("KLMNO")));
    EXPECT_EQ(recv_part(t, 10), std::make_pair(0u, std::string()));
    EXPECT_EQ(server.request(), "GET /a/b?x=1 HTTP/1.1\r\n" + host_line(server.port()) +
                                    "Content-Length: 5\r\nX-One: 1\r\nAccept: text/plain\r\n\r\nhello");
    EXPECT_EQ(r32(call(cellHttpResponseGetStatusCode_hle, t, G_OUT + 20)), 0u);
    EXPECT_EQ(vm_peek32(G_OUT + 20), 200u);
    uint32_t code;
    EXPECT_EQ(content_length(t, &code), 25u);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(r32(call(cellHttpDestroyTransaction_hle, t)), 0u);
}

TEST_F(CellHttp, RequestContentLengthAppliesWithoutABody) {
    HttpTestServer server;
    server.script = reply("HTTP/1.0 204 No Content\r\n\r\n");
    server.start();
    uint32_t t = make_trans("http", "127.0.0.1", server.port(), "/up", "PUT");
    ASSERT_EQ(r32(call(cellHttpSetRequestContentLength_hle, t, 100)), 0u);
    ASSERT_EQ(send_request(t), 0u);
    // The server waits for the 100 bytes announced; the head is all there is.
    EXPECT_TRUE(eventually([&] { return server.request().find("\r\n\r\n") != std::string::npos; }));
    server.stop();
    EXPECT_EQ(server.request().substr(0, server.request().find("\r\n\r\n") + 4),
              "PUT /up HTTP/1.1\r\n" + host_line(server.port()) + "Content-Length: 100\r\n\r\n");
}

TEST_F(CellHttp, HeadSplitByteByByteIsFound) {
    HttpTestServer server;
    server.script = reply("HTTP/1.1 404 Not Found\r\nA: b\r\nCc:  d\r\nContent-Length: 3\r\n\r\nxyz", 1, 1);
    server.start();
    uint32_t t = make_trans("http", "127.0.0.1", server.port(), "/");
    ASSERT_EQ(send_request(t), 0u);
    EXPECT_EQ(recv_all(t, 2), "xyz");
    EXPECT_EQ(r32(call(cellHttpGetStatusCode_hle, t, G_OUT + 20)), 0u);
    EXPECT_EQ(vm_peek32(G_OUT + 20), 404u);
}

TEST_F(CellHttp, OnlyAContentLengthLineCountsAndItMustBeANumber) {
    struct Case {
        const char *head;  // after the status line
        const char *body;
        uint32_t code;      // of the first RecvResponse
        const char *want;   // the body the guest gets
    };
    const Case cases[] = {
        // The decoy does not count; the real line does.
        {"X-Content-Length: 3\r\nContent-Length: 10\r\n", "0123456789", 0, "0123456789"},
        // A decoy alone: the body runs to the end of the connection.
        {"X-Content-Length: 3\r\n", "0123456789", 0, "0123456789"},
        {"CONTENT-LENGTH: 4\r\n", "abcdEXTRA", 0, "abcd"},
        {"content-length:4 \r\n", "abcd", 0, "abcd"},
        {"Content-Length: 12a\r\n", "x", RECV_FAILED, ""},
        {"Content-Length: 99999999999999999999999\r\n", "x", RECV_FAILED, ""},
        {"Content-Length: \r\n", "x", RECV_FAILED, ""},
        {"Content-Length: 3\r\nContent-Length: 4\r\n", "abcd", RECV_FAILED, ""},
    };
    for (const Case &c : cases) {
        HttpTestServer server;
        server.script = reply(std::string("HTTP/1.1 200 OK\r\n") + c.head + "\r\n" + c.body);
        server.start();
        uint32_t t = make_trans("http", "127.0.0.1", server.port(), "/");
        ASSERT_EQ(send_request(t), 0u);
        uint32_t code = 0;
        std::string body = recv_all(t, 100, &code);
        if (c.code != 0) {
            EXPECT_EQ(code, c.code) << c.head;
        }
        EXPECT_EQ(body, c.want) << c.head;
        server.stop();
        EXPECT_EQ(r32(call(cellHttpDestroyTransaction_hle, t)), 0u);
    }
}

TEST_F(CellHttp, ABodyWithoutALengthEndsWithTheConnection) {
    HttpTestServer server;
    server.script = reply("HTTP/1.1 200 OK\r\nServer: t\r\n\r\n", 0);
    server.script.push_back({"first part, ", 20});
    server.script.push_back({"second part", 20});
    server.start();
    uint32_t t = make_trans("http", "127.0.0.1", server.port(), "/");
    ASSERT_EQ(send_request(t), 0u);
    uint32_t code;
    content_length(t, &code);
    EXPECT_EQ(code, 0x80710017u);  // not known yet
    EXPECT_EQ(recv_all(t, 7), "first part, second part");
    EXPECT_EQ(content_length(t, &code), 23u);
    EXPECT_EQ(code, 0u);
}

// A transaction's next request starts over: its reply is framed by its own head alone, whatever
// the last reply's framing and length were (a length, chunks, or the end of the connection).
TEST_F(CellHttp, ANewRequestsReplyIsReadByItsOwnHead) {
    enum Framing { LENGTH, CHUNKED, CLOSE };
    const char *names[] = {"length", "chunked", "close"};
    auto reply_of = [](const std::string &status, Framing f, const std::string &body) {
        const std::string line = "HTTP/1.1 " + status + "\r\n";
        if (f == LENGTH) return line + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        if (f == CHUNKED) {
            char size[16];
            std::snprintf(size, sizeof size, "%zx", body.size());
            return line + "Transfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
        }
        return line + "Server: t\r\n\r\n" + body;
    };
    const std::pair<size_t, size_t> sizes[] = {{7, 3000}, {1000, 400}};
    for (Framing first : {LENGTH, CHUNKED, CLOSE}) {
        for (Framing second : {LENGTH, CHUNKED, CLOSE}) {
            for (auto [first_size, second_size] : sizes) {
                SCOPED_TRACE(std::string(names[first]) + " " + std::to_string(first_size) + ", then " +
                             names[second] + " " + std::to_string(second_size));
                const std::string body1(first_size, 'x'), body2(second_size, 'y');
                HttpTestServer server;
                server.script = reply(reply_of("200 OK", first, body1));
                server.then = {reply(reply_of("201 Created", second, body2))};
                server.start();
                uint32_t t = make_trans("http", "127.0.0.1", server.port(), "/");
                ASSERT_EQ(send_request(t), 0u);
                uint32_t code = 0;
                EXPECT_EQ(recv_all(t, 1000, &code), body1);
                ASSERT_EQ(code, 0u);
                ASSERT_EQ(send_request(t), 0u);
                EXPECT_EQ(stored_status(t), 0u) << "no status before the new head";
                EXPECT_EQ(stored_length(t), 0u) << "no length before the new head";
                uint64_t length = content_length(t, &code);
                if (second == LENGTH) {
                    EXPECT_EQ(code, 0u);
                    EXPECT_EQ(length, second_size);
                } else {
                    EXPECT_EQ(code, 0x80710017u) << "not known yet";
                }
                EXPECT_EQ(recv_all(t, 1000, &code), body2);
                EXPECT_EQ(code, 0u);
                EXPECT_EQ(recv_part(t, 1000), std::make_pair(0u, std::string()));
                EXPECT_EQ(content_length(t, &code), second_size);
                EXPECT_EQ(code, 0u);
                EXPECT_EQ(stored_status(t), 201u);
                server.stop();
                EXPECT_EQ(r32(call(cellHttpDestroyTransaction_hle, t)), 0u);
            }
        }
    }
}

// A reply to HEAD and 1xx, 204 and 304 replies have no body, whatever their Content-Length or
// Transfer-Encoding says: the receive places nothing at once while the server keeps the connection
// open (before, it waited out the time-out and failed), the length told stays readable, and the
// transaction's next request gets its own reply.
TEST_F(CellHttp, BodilessRepliesEndAtTheirHead) {
    struct Case {
        const char *method;
        const char *head;
        uint32_t status;
        uint64_t length;
    };
    const Case cases[] = {
        {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", 200, 1000},
        {"HEAD", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 200, 0},
        {"GET", "HTTP/1.1 101 Switching Protocols\r\nContent-Length: 10\r\n\r\n", 101, 10},
        {"GET", "HTTP/1.1 204 No Content\r\n\r\n", 204, 0},
        {"DELETE", "HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n", 204, 0},
        {"GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 4096\r\n\r\n", 304, 4096},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.head);
        HttpTestServer server;
        server.script = reply(c.head);
        server.hold_open = true;
        server.then = {reply("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")};
        server.start();
        uint32_t t = make_trans("http", "127.0.0.1", server.port(), "/r", c.method);
        ASSERT_EQ(r32(call(cellHttpSetRecvTimeOut_hle, t, 2000000)), 0u);
        ASSERT_EQ(send_request(t), 0u);
        EXPECT_EQ(recv_part(t, 64), std::make_pair(0u, std::string()));
        EXPECT_EQ(recv_part(t, 64), std::make_pair(0u, std::string()));
        EXPECT_EQ(r32(call(cellHttpResponseGetStatusCode_hle, t, G_OUT + 20)), 0u);
        EXPECT_EQ(vm_peek32(G_OUT + 20), c.status);
        uint32_t code;
        EXPECT_EQ(content_length(t, &code), c.length);
        EXPECT_EQ(code, 0u);
        ASSERT_EQ(send_request(t), 0u);
        uint32_t last = 1;
        EXPECT_EQ(recv_all(t, 64, &last), c.method == std::string("HEAD") ? "" : "hello");
        EXPECT_EQ(last, 0u);
        EXPECT_EQ(r32(call(cellHttpDestroyTransaction_hle, t)), 0u);
    }
}

// 100 Continue and 103 Early Hints come before the final reply on the same connection, in the same
// packet or in pieces a millisecond apart; the game sees only the final one.
TEST_F(CellHttp, InterimRepliesAreSkippedForTheFinalOne) {
    const std::string final_reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    const std::string interims[] = {
        "HTTP/1.1 100 Continue\r\n\r\n",
        "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\nContent-Length: 9\r\n\r\n"
        "HTTP/1.1 100 Continue\r\n\r\n",
    };
    for (const std::string &head : interims) {
        for (size_t piece : {size_t{0}, size_t{7}}) {
            SCOPED_TRACE(head + " in pieces of " + std::to_string(piece));
            HttpTestServer server;
            server.script = reply(head + final_reply, piece, piece != 0 ? 1 : 0);
            server.start();
            uint32_t t = make_trans("http", "127.0.0.1", server.port(), "/r", "POST");
            ASSERT_EQ(r32(call(cellHttpSetRecvTimeOut_hle, t, 2000000)), 0u);
            ASSERT_EQ(send_request(t), 0u);
            uint32_t code = 1;
            EXPECT_EQ(recv_all(t, 64, &code), "hello");
            EXPECT_EQ(code, 0u);
            EXPECT_EQ(r32(call(cellHttpResponseGetStatusCode_hle, t, G_OUT + 20)), 0u);
            EXPECT_EQ(vm_peek32(G_OUT + 20), 200u);
            EXPECT_EQ(content_length(t, &code), 5u);
            EXPECT_EQ(code, 0u);
            EXPECT_EQ(r32(call(cellHttpDestroyTransaction_hle, t)), 0u);
        }
    }
}

// Interim heads count against one 8191-byte limit together, and only the first two are logged: a
// peer that keeps sending 100 Continue gets the answer of a head too long as soon as they pass the
// limit, whatever follows them, instead of holding the call (and filling the log) for as long as
// it keeps sending.
TEST_F(CellHttp, InterimRepliesAreBoundedTogether) {
    const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";  // 25 bytes
    struct Case {
        int heads;
        bool final_follows;  // else the peer holds the connection after them
        uint32_t code;
    };
    const Case cases[] = {
        {3, true, 0},
        {327, true, 0},  // 8175 bytes
        {328, true, RECV_FAILED},
        {4000, false, RECV_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.heads) + " interim heads");
        std::string heads;
        for (int i = 0; i < c.heads; i++) heads += cont;
        HttpTestServer server;
        server.script = reply(heads + (c.final_follows ? "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello" : ""));
        server.hold_open = true;
        server.start();
        uint32_t t = make_trans("http", "127.0.0.1", server.port(), "/r", "POST");
        ASSERT_EQ(r32(call(cellHttpSetRecvTimeOut_hle, t, 4000000)), 0u);
        ASSERT_EQ(send_request(t), 0u);
        testing::internal::CaptureStdout();
        uint64_t t0 = now_ms();
        auto first = recv_part(t, 64);
        uint64_t took = now_ms() - t0;
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(first.first, c.code);
        EXPECT_LT(took, 2000u);
        size_t logged = 0;
        for (size_t at = 0; (at = out.find("Interim response 100 skipped", at)) != std::string::npos; at++) logged++;
        EXPECT_GE(logged, 1u);
        EXPECT_LE(logged, 2u);
        if (c.code == 0) {
            EXPECT_EQ(first.second, "hello");
            EXPECT_EQ(r32(call(cellHttpGetStatusCode_hle, t, G_OUT + 20)), 0u);
            EXPECT_EQ(vm_peek32(G_OUT + 20), 200u);
        } else {
            EXPECT_EQ(recv_part(t, 64).first, CONNECT_FAILED);  // the connection is dropped
        }
        EXPECT_EQ(r32(call(cellHttpDestroyTransaction_hle, t)), 0u);
    }
}

TEST_F(CellHttp, ChunkedBodiesAreDecodedAcrossCalls) {
    const std::string body =
        "4;name=value\r\nWiki\r\n5\r\npedia\r\nE  \r\n in\r\n\r\nchunks.\r\n0\r\nTrailer: x\r\nMore: y\r\n\r\n";
    for (size_t piece : {size_t{0}, size_t{1}, size_t{3}, size_t{7}}) {
        HttpTestServer server;
        // The chunking beats the decoy length; the connection stays open after the last chunk.
        server.script = reply("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n" + body,
                              piece, 0);
        server.hold_open = true;
        server.start();
        uint32_t t = make_trans("http", "127.0.0.1", server.port(), "/");
        ASSERT_EQ(send_request(t), 0u);
        uint32_t code = 0;
        EXPECT_EQ(recv_all(t, 3, &code), "Wikipedia in\r\n\r\nchunks.") << piece;
        EXPECT_EQ(code, 0u);
        EXPECT_EQ(content_length(t, &code), 23u) << piece;
        EXPECT_EQ(r32(call(cellHttpDestroyTransaction_hle, t)), 0u);
    }
}

TEST_F(CellHttp, MalformedChunksFailTheBody) {
    const char *bodies[] = {
        "Z\r\nabc\r\n0\r\n\r\n",                   // not a size
        "11111111111111111\r\nabc\r\n0\r\n\r\n",   // 17 digits: more than 64 bits
        "3\r\nabcX\r\n0\r\n\r\n",                  // data longer than its size
        "3 x\r\nabc\r\n0\r\n\r\n",                 // junk after the size
        "3\r\nab",                                 // the connection ends inside a chunk
    };
    for (const char *b : bodies) {
        HttpTestServer server;
        server.script = reply(std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") + b);
        server.start();
        uint32_t t = make_trans("http", "127.0.0.1", server.port(), "/");
        ASSERT_EQ(send_request(t), 0u);
        uint32_t code = 0;
        recv_all(t, 100, &code);
        EXPECT_EQ(code, RECV_FAILED) << b;
        server.stop();
        EXPECT_EQ(r32(call(cellHttpDestroyTransaction_hle, t)), 0u);
    }
}

// A connection that closes before the body its Content-Length announced is a failed download, as a
// chunked body cut before its last chunk is: the bytes that came are handed over, then the calls
// fail. Without a length the close is the body's end (ABodyWithoutALengthEndsWithTheConnection).
TEST_F(CellHttp, ABodyCutShortOfItsLengthFails) {
    const std::string part(400, 'b');
    struct Case {
        const char *what;
        std::string head;   // after the status line
        std::string body;   // what comes before the close
        bool apart;         // the body in a later packet than the head
        uint32_t size;      // of each receive
    };
    const Case cases[] = {
        {"with the head", "Content-Length: 1000\r\n", part, false, 1000},
        {"after the head", "Content-Length: 1000\r\n", part, true, 1000},
        {"in small calls", "Content-Length: 1000\r\n", part, true, 100},
        {"nothing of it", "Content-Length: 1000\r\n", "", true, 1000},
        {"chunked", "Transfer-Encoding: chunked\r\n", "3e8\r\n" + part, true, 1000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HttpTestServer server;
        std::string head = "HTTP/1.1 200 OK\r\n" + c.head + "\r\n";
        server.script = c.apart ? std::vector<ReplyPiece>{{head, 0}, {c.body, 20}} : reply(head + c.body);
        server.start();
        uint32_t t = make_trans("http", "127.0.0.1", server.port(), "/");
        ASSERT_EQ(r32(call(cellHttpSetRecvTimeOut_hle, t, 4000000)), 0u);
        ASSERT_EQ(send_request(t), 0u);
        uint32_t code = 0;
        std::string got = c.body.empty() ? "" : part;
        EXPECT_EQ(recv_all(t, c.size, &code), got);
        EXPECT_EQ(code, RECV_FAILED);
        EXPECT_EQ(recv_part(t, c.size).first, RECV_FAILED);  // and stays failed
        server.stop();
        EXPECT_EQ(r32(call(cellHttpDestroyTransaction_hle, t)), 0u);
    }
}

// A body that breaks off before its end (a close or a reset after a whole chunk, a cut or broken
// framing line, a reset with or without a length) hands over every byte that came, whatever the
// buffer size, and fails the next call; one log line tells of it. Without a length a clean close
// is no cut: the body ends with 0 bytes and success. With a certificate, over TLS.
void check_bodies_that_break_off(const TestCert *tls) {
    const std::string part(400, 'c');
    const std::string chunk = "190\r\n" + part;  // 0x190 bytes
    const std::string chunked = "Transfer-Encoding: chunked\r\n";
    const char *closed = "Connection closed after 400 body bytes, before the last chunk\n";
    const char *malformed = "Malformed chunked body after 400 body bytes\n";
    const char *recv_error = "recv() error during body read after 400 body bytes\n";
    struct Case {
        const char *what;
        std::string head;  // after the status line
        std::string body;  // what comes before the end
        bool reset;        // the end is a reset, not a close
        const char *line;  // of the cut; null: the body ends cleanly
        bool tls_only = false;  // a TCP close with no TLS close before it
    };
    const Case cases[] = {
        {"closed after a whole chunk", chunked, chunk + "\r\n", false, closed},
        {"closed before the chunk's CR LF", chunked, chunk, false, closed},
        {"closed inside a size line", chunked, chunk + "\r\n1", false, closed},
        {"a bad size", chunked, chunk + "\r\nZ\r\nabc\r\n0\r\n\r\n", false, malformed},
        {"no CR LF after the data", chunked, chunk + "X\r\n0\r\n\r\n", false, malformed},
        {"reset after a whole chunk", chunked, chunk + "\r\n", true, recv_error},
        {"reset without a length", "Server: t\r\n", part, true, recv_error},
        {"reset short of the length", "Content-Length: 1000\r\n", part, true, recv_error},
        {"closed without a length", "Server: t\r\n", part, false, nullptr},
        // Without TLS's own close the end of the connection may be an attacker's cut.
        {"closed without a length and without a TLS close", "Server: t\r\n", part, false, recv_error, true},
    };
    for (const Case &c : cases) {
        if (c.tls_only && tls == nullptr) continue;
        for (uint32_t size : {1000u, 400u, 300u, 100u}) {
            SCOPED_TRACE(std::string(c.what) + ", calls of " + std::to_string(size));
            HttpTestServer server;
            if (tls != nullptr) server.tls = *tls;
            server.script = {{"HTTP/1.1 200 OK\r\n" + c.head + "\r\n", 0}, {c.body, 0}};
            server.reset = c.reset;
            server.tls_close = !c.tls_only;
            server.start();
            uint32_t t = make_trans(tls != nullptr ? "https" : "http", "127.0.0.1", server.port(), "/");
            ASSERT_EQ(r32(call(cellHttpSetRecvTimeOut_hle, t, 10000000)), 0u);  // a guard only
            ASSERT_EQ(send_request(t), 0u);
            testing::internal::CaptureStdout();
            uint32_t code = 0;
            std::string got = recv_all(t, size, &code);
            auto after = recv_part(t, size);
            std::string out = testing::internal::GetCapturedStdout();
            EXPECT_EQ(got, part);
            uint32_t failed = c.line != nullptr ? RECV_FAILED : 0u;
            EXPECT_EQ(code, failed);
            EXPECT_EQ(after, std::make_pair(failed, std::string()));  // and stays so
            if (c.line != nullptr) {
                size_t at = out.find(c.line);
                EXPECT_NE(at, std::string::npos) << out;
                EXPECT_EQ(out.find("body bytes", out.find('\n', at)), std::string::npos) << out;  // once
            } else {
                EXPECT_EQ(out.find("body bytes"), std::string::npos) << out;
            }
            server.stop();
            EXPECT_EQ(r32(call(cellHttpDestroyTransaction_hle, t)), 0u);
        }
    }
}

TEST_F(CellHttp, ABodyThatBreaksOffHandsOverWhatCameThenFails) {
    check_bodies_that_break_off(nullptr);
}

// A receive that meets the guest's receive time-out during a body is no cut: the call fails when it
// placed nothing, and the next goes on reading. The peer pauses far longer than the time-out, so a
// call nearly always meets it (one that does not changes nothing here). With a certificate, over TLS,
// where the cuts stay cuts (check_bodies_that_break_off).
void check_body_receives_that_time_out(const TestCert *tls) {
    const std::string first(50, 'a'), rest(50, 'b');
    struct Case {
        const char *what;
        std::string head, before, after;
        bool split;  // the pause falls inside the last piece (under TLS, inside its record)
    };
    const Case cases[] = {
        {"without a length", "Server: t\r\n", first, rest, false},
        {"with a length", "Content-Length: 100\r\n", first, rest, false},
        {"chunked", "Transfer-Encoding: chunked\r\n", "64\r\n" + first, rest + "\r\n0\r\n\r\n", false},
        {"with a length, inside a piece", "Content-Length: 100\r\n", first, rest, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HttpTestServer server;
        if (tls != nullptr) server.tls = *tls;
        const std::string head = "HTTP/1.1 200 OK\r\n" + c.head + "\r\n" + c.before;
        server.script = {{head, 0}, {c.after, 1000}};
        if (c.split) {
            server.script = {{head, 0}, {c.after, 0}};  // each in two halves, 1 s apart
            server.split_pause_ms = 1000;
        }
        server.start();
        uint32_t t = make_trans(tls != nullptr ? "https" : "http", "127.0.0.1", server.port(), "/");
        // The head first, under a long time-out (the client keeps the last case's short one); the
        // short one is the body's.
        ASSERT_EQ(r32(call(cellHttpSetRecvTimeOut_hle, t, 10000000)), 0u);
        ASSERT_EQ(send_request(t), 0u);
        ASSERT_EQ(recv_part(t, 0), std::make_pair(0u, std::string()));
        ASSERT_EQ(r32(call(cellHttpSetRecvTimeOut_hle, t, 20000)), 0u);
        testing::internal::CaptureStdout();
        std::string body;
        uint32_t failed_calls = 0;
        for (int i = 0; i < 2000; i++) {  // 20 ms each: a guard only
            auto [code, part] = recv_part(t, 100);
            if (code == RECV_FAILED) {
                EXPECT_EQ(part, "") << "a call that timed out hands over nothing";
                ++failed_calls;
                continue;
            }
            EXPECT_EQ(code, 0u);
            if (code != 0 || part.empty()) break;
            body += part;
        }
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(body, first + rest) << failed_calls << " calls timed out";
        EXPECT_GT(failed_calls, 0u) << "the pause is 50 times the receive time-out";
        EXPECT_NE(out.find("recv() error during body read\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("body bytes"), std::string::npos) << "no cut told of\n" << out;
        EXPECT_EQ(recv_part(t, 100), std::make_pair(0u, std::string()));
        server.stop();
        EXPECT_EQ(r32(call(cellHttpDestroyTransaction_hle, t)), 0u);
    }
}

TEST_F(CellHttp, ABodyReceiveThatTimesOutIsNoCut) {
    check_body_receives_that_time_out(nullptr);
}

TEST_F(CellHttp, AllHeadersAreListedIntoThePool) {
    HttpTestServer server;
    server.script = reply("HTTP/1.1 200 OK\r\nA: b\r\nCc:  d\r\n:nameless\r\nno colon\r\n\r\n");
    server.start();
    uint32_t t = make_trans("http", "127.0.0.1", server.port(), "/");
    ASSERT_EQ(send_request(t), 0u);
    constexpr uint32_t ARR = G_OUT + 0x40, ITEMS = G_OUT + 0x44, REQ = G_OUT + 0x48;
    EXPECT_EQ(r32(call(cellHttpResponseGetAllHeaders_hle, t, ARR, ITEMS, 0, 0, REQ)), 0u);
    EXPECT_EQ(vm_peek32(REQ), 25u);
    EXPECT_EQ(vm_peek32(ITEMS), 0u);
    EXPECT_EQ(r32(call(cellHttpResponseGetAllHeaders_hle, t, ARR, ITEMS, POOL, 24, REQ)), 0x80710106u);
    EXPECT_EQ(r32(call(cellHttpResponseGetAllHeaders_hle, t, ARR, ITEMS, POOL, 25, REQ)), 0u);
    EXPECT_EQ(vm_peek32(ARR), POOL);
    ASSERT_EQ(vm_peek32(ITEMS), 2u);
    EXPECT_EQ(get_text(vm_peek32(POOL)), "A");
    EXPECT_EQ(get_text(vm_peek32(POOL + 4)), "b");
    EXPECT_EQ(get_text(vm_peek32(POOL + 8)), "Cc");
    EXPECT_EQ(get_text(vm_peek32(POOL + 12)), "d");
    EXPECT_EQ(vm_peek32(POOL), POOL + 16);
}

// ---- limits and failures ---------------------------------------------------------------------------

TEST_F(CellHttp, TablesAndHeadersHaveTheirLimits) {
    // The fixture's client is 0; the next is 1, written big-endian.
    EXPECT_EQ(client_id, 0u);
    ASSERT_EQ(r32(call(cellHttpCreateClient_hle, G_OUT)), 0u);
    EXPECT_EQ(vm_peek32(G_OUT), 1u);
    for (int i = 2; i < 8; i++) ASSERT_EQ(r32(call(cellHttpCreateClient_hle, G_OUT)), 0u);
    EXPECT_EQ(r32(call(cellHttpCreateClient_hle, G_OUT)), 0x80710103u);

    testing::internal::CaptureStdout();
    uint32_t t = make_trans(nullptr, nullptr, 0, nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("GET http://unknown:80/) -> trans=0"), std::string::npos) << out;
    for (int i = 0; i < 16; i++) ASSERT_EQ(add_header(t, "X-N", "v"), 0u);
    EXPECT_EQ(add_header(t, "X-N", "v"), 0x80710106u);
    for (int i = 1; i < 32; i++) make_trans("http", "h", 1, "/");
    put_text(S_METHOD, "GET");
    EXPECT_EQ(r32(call(cellHttpCreateTransaction_hle, G_OUT + 4, client_id, S_METHOD, URI)), 0x80710103u);
    EXPECT_EQ(r32(call(cellHttpCreateTransaction_hle, G_OUT + 4, 9, S_METHOD, URI)), 0x80710104u);
    EXPECT_EQ(r32(call(cellHttpCreateTransaction_hle, 0, client_id, S_METHOD, URI)), 0x80710105u);

    // Destroying the client frees its transactions.
    EXPECT_EQ(r32(call(cellHttpDestroyClient_hle, client_id)), 0u);
    EXPECT_EQ(r32(call(cellHttpDestroyTransaction_hle, t)), 0x80710104u);
    EXPECT_EQ(r32(call(cellHttpEnd_hle)), 0u);
    EXPECT_EQ(r32(call(cellHttpEnd_hle)), 0x80710101u) << "End checks the flag as the others do";
    EXPECT_EQ(r32(call(cellHttpCreateClient_hle, G_OUT)), 0x80710101u);
    EXPECT_EQ(r32(call(cellHttpInit_hle, 0, 0)), 0u);
    EXPECT_EQ(r32(call(cellHttpInit_hle, 0, 0)), 0x80710102u);
}

TEST_F(CellHttp, AnOverlongRequestHeadIsRefusedUnsent) {
    HttpTestServer server;
    server.raw = true;
    server.start();
    uint32_t t = make_trans("http", "127.0.0.1", server.port(), "/");
    std::string big(500, 'v');
    for (int i = 0; i < 8; i++) ASSERT_EQ(add_header(t, "X-Big", big.c_str()), 0u);
    EXPECT_EQ(send_request(t), SEND_FAILED);
    EXPECT_EQ(vm_peek32(G_OUT + 8), 0u);
    server.stop();
    EXPECT_EQ(server.request(), "");
    EXPECT_EQ(recv_part(t, 10).first, CONNECT_FAILED);  // no connection left
}

TEST_F(CellHttp, AHeadThatNeverEndsFailsAndDropsTheConnection) {
    HttpTestServer server;
    server.script = reply("HTTP/1.1 200 OK\r\n" + std::string(8300, 'h'));
    server.hold_open = true;
    server.start();
    uint32_t t = make_trans("http", "127.0.0.1", server.port(), "/");
    ASSERT_EQ(send_request(t), 0u);
    EXPECT_EQ(recv_part(t, 10).first, RECV_FAILED);
    EXPECT_EQ(recv_part(t, 10).first, CONNECT_FAILED);
}

TEST_F(CellHttp, ConnectTimeOutIsApplied) {
    // A listener whose queue is full drops new connections: the connect can only time out.
    HostListener full(0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(full.port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        fillers.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint32_t t = make_trans("http", "127.0.0.1", full.port, "/");
    ASSERT_EQ(r32(call(cellHttpSetConnectTimeOut_hle, t, 200000)), 0u);
    uint64_t t0 = now_ms();
    EXPECT_EQ(send_request(t), CONNECT_FAILED);
    EXPECT_LT(now_ms() - t0, 3000u);
    for (int fd : fillers) close(fd);
}

TEST_F(CellHttp, AbortWakesABlockedReceiveAndEndsTheTransaction) {
    HttpTestServer server;
    server.hold_open = true;  // reads the request, never answers
    server.start();
    uint32_t t = make_trans("http", "127.0.0.1", server.port(), "/");
    ASSERT_EQ(send_request(t), 0u);
    std::atomic<uint32_t> code{0};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        code = r32(call(cellHttpRecvResponse_hle, t, G_BUF, 100, G_OUT + 24));
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done.load());
    EXPECT_EQ(r32(call(cellHttpAbortTransaction_hle, t)), 0u);
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    waiter.join();
    EXPECT_EQ(code.load(), ABORTED);
    EXPECT_EQ(vm_peek32(G_OUT + 24), 0u);
    EXPECT_EQ(send_request(t), ABORTED);
    EXPECT_EQ(recv_part(t, 10).first, ABORTED);
    EXPECT_EQ(r32(call(cellHttpDestroyTransaction_hle, t)), 0u);
}

// An abort ends the transaction's calls, not what its last reply told: the stored status and length
// stay readable (only a new request starts them over).
TEST_F(CellHttp, AnAbortLeavesTheLastRepliesStatusAndLengthReadable) {
    HttpTestServer server;
    server.script = reply("HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\n\r\nmissing");
    server.start();
    uint32_t t = make_trans("http", "127.0.0.1", server.port(), "/");
    ASSERT_EQ(send_request(t), 0u);
    EXPECT_EQ(recv_all(t, 100), "missing");
    EXPECT_EQ(r32(call(cellHttpAbortTransaction_hle, t)), 0u);
    EXPECT_EQ(stored_status(t), 404u);
    EXPECT_EQ(stored_length(t), 7u);
    EXPECT_EQ(r32(call(cellHttpDestroyTransaction_hle, t)), 0u);
}

TEST_F(CellHttp, CredentialsAndQueriesStayOutOfTheLog) {
    HttpTestServer server;
    server.script = reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    server.start();
    testing::internal::CaptureStdout();
    uint32_t t = make_trans("http", "127.0.0.1", server.port(), "/login?user=me&token=q7secret");
    const char *secret_headers[][2] = {
        {"Authorization", "Bearer a1secret"}, {"proxy-authorization", "Basic a2secret"},
        {"Cookie", "sid=a3secret"},           {"X-Auth-Token", "a4secret"},
        {"X-Ticket", "a5secret"},             {"X-SESSION-Id", "a6secret"},
        {"Api-Key", "a7secret"},
    };
    for (auto &h : secret_headers) ASSERT_EQ(add_header(t, h[0], h[1]), 0u);
    ASSERT_EQ(add_header(t, "Accept", "text/shown"), 0u);
    ASSERT_EQ(send_request(t), 0u);
    recv_all(t, 10);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("secret"), std::string::npos) << out;
    EXPECT_NE(out.find("'Authorization: <hidden>'"), std::string::npos) << out;
    EXPECT_NE(out.find("'Accept: text/shown'"), std::string::npos) << out;
    EXPECT_NE(out.find("/login?\xE2\x80\xA6"), std::string::npos) << out;
    server.stop();
    // The request itself keeps them.
    EXPECT_NE(server.request().find("Authorization: Bearer a1secret\r\n"), std::string::npos);
    EXPECT_NE(server.request().find("GET /login?user=me&token=q7secret HTTP/1.1"), std::string::npos);
}

// ---- https -----------------------------------------------------------------------------------------

struct Pki {
    TestCert ca, good, other_name, self_signed;
    std::string ca_file;
};

Pki &pki() {
    static Pki p = [] {
        Pki k;
        k.ca = make_cert("Vextor Test CA", nullptr, true, nullptr);
        k.good = make_cert("127.0.0.1", &k.ca, false, "IP:127.0.0.1,DNS:server.test");
        k.other_name = make_cert("other.test", &k.ca, false, "DNS:other.test");
        k.self_signed = make_cert("127.0.0.1", nullptr, false, "IP:127.0.0.1,DNS:server.test");
        k.ca_file = (std::filesystem::temp_directory_path() / ("vextor_http_ca_" + std::to_string(getpid()) + ".pem")).string();
        write_pem(k.ca_file, k.ca.cert);
        return k;
    }();
    return p;
}

int test_lookup(const char *name, int, PlatformSockAddr *out, int) {
    if (std::strcmp(name, "server.test") != 0 && std::strcmp(name, "127.0.0.1") != 0) return -1;
    *out = PlatformSockAddr{};
    out->family = 4;
    out->addr[0] = 127;
    out->addr[3] = 1;
    return 1;
}

class CellHttps : public CellHttp {
protected:
    void SetUp() override {
        setenv("SSL_CERT_FILE", pki().ca_file.c_str(), 1);
        setenv("SSL_CERT_DIR", "/nonexistent", 1);
        platform_net_set_lookup(test_lookup);
        CellHttp::SetUp();
    }
    void TearDown() override {
        platform_net_set_lookup(nullptr);
        std::remove(pki().ca_file.c_str());
    }
};

TEST_F(CellHttps, AVerifiedServerGetsTheExactRequestEncrypted) {
    for (const char *host : {"127.0.0.1", "server.test"}) {
        HttpTestServer server;
        server.tls = pki().good;
        server.script = reply("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecure");
        server.start();
        uint32_t t = make_trans("HTTPS", host, server.port(), "/s");
        ASSERT_EQ(send_request(t), 0u) << host;
        EXPECT_EQ(recv_all(t, 4), "secure");
        server.stop();
        EXPECT_EQ(server.request(), "GET /s HTTP/1.1\r\nHost: " + std::string(host) + ":" +
                                        std::to_string(server.port()) + "\r\n\r\n");
        // The name goes out for the server to pick its certificate; an address does not.
        EXPECT_EQ(server.server_name(), std::strcmp(host, "server.test") == 0 ? "server.test" : "");
        EXPECT_EQ(r32(call(cellHttpDestroyTransaction_hle, t)), 0u);
    }
}

TEST_F(CellHttps, AServerThatCannotProveItsNameGetsNothing) {
    struct Case {
        const char *what;
        const TestCert *cert;  // null: a plain HTTP server
        const char *host;
    };
    const Case cases[] = {
        {"wrong name", &pki().other_name, "127.0.0.1"},
        {"wrong name by name", &pki().other_name, "server.test"},
        {"untrusted", &pki().self_signed, "127.0.0.1"},
        {"plain server", nullptr, "127.0.0.1"},
    };
    for (const Case &c : cases) {
        HttpTestServer server;
        if (c.cert != nullptr) {
            server.tls = *c.cert;
        } else {
            server.raw = true;
            server.script = reply("HTTP/1.1 400 Bad Request\r\n\r\n");
        }
        server.start();
        testing::internal::CaptureStdout();
        uint32_t t = make_trans("https", c.host, server.port(), "/s");
        EXPECT_EQ(send_request(t), CONNECT_FAILED) << c.what;
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("[cellHttps]   TLS with"), std::string::npos) << c.what << out;
        server.stop();
        EXPECT_EQ(server.request().find("GET"), std::string::npos) << c.what;
        if (c.cert == nullptr) {
            ASSERT_FALSE(server.request().empty());
            EXPECT_EQ(static_cast<uint8_t>(server.request()[0]), 0x16u);  // a TLS handshake, not the head
        }
        EXPECT_EQ(recv_part(t, 10).first, CONNECT_FAILED) << c.what;
        EXPECT_EQ(r32(call(cellHttpDestroyTransaction_hle, t)), 0u);
    }
}

TEST_F(CellHttps, ABodyThatBreaksOffHandsOverWhatCameThenFails) {
    check_bodies_that_break_off(&pki().good);
}

TEST_F(CellHttps, ABodyReceiveThatTimesOutIsNoCut) {
    check_body_receives_that_time_out(&pki().good);
}

TEST_F(CellHttps, HttpsDefaultsToPort443AndItsLibraryKeepsItsAnswers) {
    testing::internal::CaptureStdout();
    make_trans("https", "server.test", 0, "/");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("https://server.test:443/"), std::string::npos) << out;
    EXPECT_EQ(r32(call(cellHttpsEnd_hle)), 0x80711101u);
    EXPECT_EQ(r32(call(cellHttpsInit_hle, 1)), 0u);
    EXPECT_EQ(r32(call(cellHttpsInit_hle, 1)), 0x80711102u);
    for (HleMainHandler fn : {cellHttpsSetCACert_hle, cellHttpsSetClientCert_hle, cellHttpsClearCerts_hle,
                              cellHttpsSetVerifyLevel_hle, cellHttpsGetCertInfo_hle}) {
        EXPECT_EQ(r32(call(fn, 0, 0, 0, 0)), 0x80711103u);
    }
    EXPECT_EQ(r32(call(cellHttpsEnd_hle)), 0u);
}

}  // namespace

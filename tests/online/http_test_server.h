// An HTTP server on 127.0.0.1 for the client's tests, one connection (or a given few, one after the
// other): it records the exact bytes of the request (head and, by its Content-Length, body), then
// plays a script of reply pieces with pauses, and closes, resets or holds the connection until the
// client goes. With a certificate it speaks TLS; the test certificates are made here (a CA, leaves
// signed by it, a self-signed leaf).
#pragma once

#include "net_test_util.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace nettest {

struct ReplyPiece {
    std::string bytes;
    int pause_ms;  // before this piece
};

// A key and a certificate; a null issuer makes it self-signed.
struct TestCert {
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
};

inline void add_ext(X509 *x, X509 *issuer, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
    X509_EXTENSION *e = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
    if (e != nullptr) {
        X509_add_ext(x, e, -1);
        X509_EXTENSION_free(e);
    }
}

inline TestCert make_cert(const char *cn, const TestCert *issuer, bool ca, const char *san) {
    static long serial = 1;
    TestCert c;
    c.key = EVP_EC_gen("P-256");
    c.cert = X509_new();
    X509_set_version(c.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(c.cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.cert), 86400);
    X509_set_pubkey(c.cert, c.key);
    X509_NAME *name = X509_get_subject_name(c.cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
    X509 *issuer_cert = issuer != nullptr ? issuer->cert : c.cert;
    X509_set_issuer_name(c.cert, X509_get_subject_name(issuer_cert));
    add_ext(c.cert, issuer_cert, NID_subject_key_identifier, "hash");
    if (ca) {
        add_ext(c.cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(c.cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(c.cert, issuer_cert, NID_basic_constraints, "CA:FALSE");
        add_ext(c.cert, issuer_cert, NID_ext_key_usage, "serverAuth");
        add_ext(c.cert, issuer_cert, NID_subject_alt_name, san);
    }
    X509_sign(c.cert, issuer != nullptr ? issuer->key : c.key, EVP_sha256());
    return c;
}

inline void write_pem(const std::string &path, X509 *cert) {
    FILE *f = std::fopen(path.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
}

class HttpTestServer {
public:
    // What the server does once the request is in.
    std::vector<ReplyPiece> script;
    bool hold_open = false;  // keep the connection until the client closes it
    bool reset = false;      // end with a TCP reset (and no TLS close) once the client has the reply
    // The scripts of the connections accepted after the first, in order.
    std::vector<std::vector<ReplyPiece>> then;
    bool raw = false;        // record whatever arrives within 300 ms instead of reading a request
    TestCert tls{};          // with a certificate: TLS
    bool tls_close = true;   // under TLS, end with its close (close_notify) before the TCP close
    // Above 0: every piece goes out in two halves this far apart (under TLS, the halves of its one
    // record), so that a reader meets the pause inside it.
    int split_pause_ms = 0;

    HttpTestServer() = default;
    ~HttpTestServer() { stop(); }
    HttpTestServer(const HttpTestServer &) = delete;
    HttpTestServer &operator=(const HttpTestServer &) = delete;

    uint16_t port() const { return listener_.port; }

    void start() {
        thread_ = std::thread([this] {
            serve(script);
            for (size_t i = 0; i < then.size() && !stopping_; i++) serve(then[i]);
        });
    }
    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // The bytes received (decrypted under TLS), once the script ran.
    std::string request() {
        std::lock_guard<std::mutex> hold(lock_);
        return request_;
    }
    bool handshake_failed() const { return handshake_failed_; }
    std::string server_name() {
        std::lock_guard<std::mutex> hold(lock_);
        return server_name_;
    }
    bool connected() const { return connected_; }

private:
    HostListener listener_;
    std::thread thread_;
    std::mutex lock_;
    std::string request_;
    std::string server_name_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> handshake_failed_{false};
    std::atomic<bool> connected_{false};
    int fd_ = -1;
    SSL *ssl_ = nullptr;

    // 1 with bytes, 0 at the end, -1 on an error; waits in slices so a stop is noticed.
    int read_some(std::string *out, int timeout_ms) {
        for (int waited = 0; !stopping_; waited += 20) {
            if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 20) == 0) {
                    if (timeout_ms >= 0 && waited >= timeout_ms) return -1;
                    continue;
                }
            }
            char buf[4096];
            int n = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(recv(fd_, buf, sizeof buf, 0));
            if (n <= 0) return n == 0 || ssl_ != nullptr ? 0 : -1;
            out->append(buf, static_cast<size_t>(n));
            record(*out);
            return 1;
        }
        return -1;
    }

    bool write_all(const std::string &s) {
        if (split_pause_ms <= 0) {
            if (ssl_ != nullptr) return SSL_write(ssl_, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size());
            return send_all(fd_, s);
        }
        std::string wire = s;
        if (ssl_ != nullptr) {
            if (SSL_write(ssl_, s.data(), static_cast<int>(s.size())) != static_cast<int>(s.size())) return false;
            wire = sealed();
        }
        const size_t half = wire.size() / 2;
        if (!send_all(fd_, wire.substr(0, half))) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(split_pause_ms));
        return send_all(fd_, wire.substr(half));
    }

    // What TLS wrote to the memory it writes to in split mode, taken out.
    std::string sealed() {
        BIO *out = SSL_get_wbio(ssl_);
        char *data = nullptr;
        long n = BIO_get_mem_data(out, &data);
        std::string bytes(data, n > 0 ? static_cast<size_t>(n) : 0);
        (void)BIO_reset(out);
        return bytes;
    }

    void record(const std::string &got) {
        std::lock_guard<std::mutex> hold(lock_);
        request_ = got;
    }

    void serve(const std::vector<ReplyPiece> &pieces) {
        fd_ = -1;
        for (int i = 0; i < 500 && fd_ < 0 && !stopping_; i++) fd_ = listener_.accept_one(20);
        if (fd_ < 0) return;
        connected_ = true;
        SSL_CTX *ctx = nullptr;
        if (tls.cert != nullptr) {
            ctx = SSL_CTX_new(TLS_server_method());
            SSL_CTX_use_certificate(ctx, tls.cert);
            SSL_CTX_use_PrivateKey(ctx, tls.key);
            ssl_ = SSL_new(ctx);
            SSL_set_fd(ssl_, fd_);
            if (SSL_accept(ssl_) != 1) {
                handshake_failed_ = true;
                SSL_free(ssl_);
                ssl_ = nullptr;
                SSL_CTX_free(ctx);
                ERR_clear_error();
                close(fd_);
                return;
            }
            const char *sni = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
            {
                std::lock_guard<std::mutex> hold(lock_);
                server_name_ = sni != nullptr ? sni : "";
            }
            if (split_pause_ms > 0) SSL_set0_wbio(ssl_, BIO_new(BIO_s_mem()));
        }
        std::string got;
        if (raw) {
            while (read_some(&got, 300) == 1) {
            }
        } else {
            size_t end;
            while ((end = got.find("\r\n\r\n")) == std::string::npos) {
                if (read_some(&got, 10000) != 1) break;
            }
            if (end != std::string::npos) {
                size_t want = 0;
                std::string head = got.substr(0, end);
                size_t at = head.find("Content-Length: ");
                if (at != std::string::npos) want = std::strtoul(head.c_str() + at + 16, nullptr, 10);
                while (got.size() < end + 4 + want && read_some(&got, 10000) == 1) {
                }
            }
        }
        record(got);
        for (const ReplyPiece &piece : pieces) {
            if (piece.pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(piece.pause_ms));
            if (!write_all(piece.bytes)) break;
        }
        if (hold_open) {
            std::string rest;
            while (read_some(&rest, -1) == 1) {
            }
        }
        if (reset) {
            // A reset drops what the client has not acknowledged yet; the reply must be in first.
            int unacked = 1;
            for (int i = 0; i < 10000 && !stopping_ && ioctl(fd_, SIOCOUTQ, &unacked) == 0 && unacked > 0; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            linger off{1, 0};
            setsockopt(fd_, SOL_SOCKET, SO_LINGER, &off, sizeof off);
        }
        if (ssl_ != nullptr) {
            if (!reset && tls_close) SSL_shutdown(ssl_);
            if (split_pause_ms > 0) send_all(fd_, sealed());
            SSL_free(ssl_);
            ssl_ = nullptr;
        }
        if (ctx != nullptr) SSL_CTX_free(ctx);
        close(fd_);
        fd_ = -1;
    }
};

// The script of one reply, written whole or a few bytes at a time.
inline std::vector<ReplyPiece> reply(const std::string &bytes, size_t piece = 0, int pause_ms = 0) {
    std::vector<ReplyPiece> out;
    if (piece == 0) {
        out.push_back({bytes, 0});
        return out;
    }
    for (size_t i = 0; i < bytes.size(); i += piece) out.push_back({bytes.substr(i, piece), pause_ms});
    return out;
}

}  // namespace nettest

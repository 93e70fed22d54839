// What the updater tests share: a test certificate authority and a server certificate for
// 127.0.0.1 made with openssl, minisign key pairs and signatures made with Debian's minisign,
// and a release feed served over HTTPS on a loopback port chosen at run time.
#pragma once

#include <httplib.h>
#include <sodium.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "db_test_support.hpp"
#include "shell/updater/update_client.hpp"

namespace vemro::updater::test {

using dbtest::read_file;
using dbtest::run_process;
using dbtest::TempDir;
using dbtest::write_file;

inline void must(const dbtest::ProcResult& r, const std::string& what) {
  if (r.exit_code != 0) throw std::runtime_error(what + " failed: " + r.out + r.err);
}

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// A certificate authority and a certificate it issued for 127.0.0.1 and localhost.
struct TestCa {
  std::string ca_cert, server_cert, server_key;

  explicit TestCa(const TempDir& dir) {
    ca_cert = dir.file("ca.pem");
    server_cert = dir.file("server.pem");
    server_key = dir.file("server.key");
    const std::string ca_key = dir.file("ca.key"), csr = dir.file("server.csr"), ext = dir.file("server.ext");
    const std::string openssl = "/usr/bin/openssl";
    must(run_process({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-keyout", ca_key, "-out", ca_cert, "-days", "2", "-subj", "/CN=Vemro test CA"}),
         "openssl req (CA)");
    must(run_process({openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                      server_key, "-out", csr, "-subj", "/CN=127.0.0.1"}),
         "openssl req (server)");
    write_file(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
    must(run_process({openssl, "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial",
                      "-out", server_cert, "-days", "2", "-extfile", ext}),
         "openssl x509 (server)");
  }
};

// A minisign key pair without a password; the secret key lives only in the test's folder.
struct MinisignKey {
  std::string pub_file, key_file;
  std::string pubkey_b64;  // the form the manifest carries

  MinisignKey(const TempDir& dir, const std::string& name) {
    pub_file = dir.file(name + ".pub");
    key_file = dir.file(name + ".key");
    must(run_process({"/usr/bin/minisign", "-G", "-W", "-p", pub_file, "-s", key_file}), "minisign -G");
    pubkey_b64 = base64(read_file(pub_file));
  }

  // Signs `path` ("ED", or "Ed" when legacy) and returns the base64 of the signature file. The
  // trusted comment is minisign's own ("timestamp:...\tfile:NAME...") unless one is given.
  std::string sign(const std::string& path, bool legacy = false, const std::string& trusted = "") const {
    std::vector<std::string> argv{"/usr/bin/minisign", "-S", "-s", key_file, "-m", path, "-x", path + ".minisig"};
    if (!trusted.empty()) {
      argv.push_back("-t");
      argv.push_back(trusted);
    }
    if (legacy) argv.push_back("-l");
    must(run_process(argv), "minisign -S");
    return base64(read_file(path + ".minisig"));
  }

  // Signs `path` as a release maker does: the trusted comment names the file and the version.
  std::string sign_release(const std::string& path, const std::string& version, bool legacy = false) const {
    std::string name = path.substr(path.rfind('/') + 1);
    return sign(path, legacy, "timestamp:1700000000\tfile:" + name + "\tversion:" + version);
  }
};

// A release file holding `bytes`, as a download leaves it.
inline ReleaseFile release_file_of(std::string_view bytes, const std::string& folder = {}) {
  auto f = ReleaseFile::create(folder);
  if (!f.ok()) throw std::runtime_error(f.error());
  auto w = f->append(bytes);
  if (!w.ok()) throw std::runtime_error(w.error());
  return std::move(f).value();
}

// The whole content of a downloaded release.
inline std::string content_of(const ReleaseFile& file) {
  std::string out(file.size(), '\0');
  size_t at = 0;
  while (at < out.size()) {
    ssize_t n = ::pread(file.fd(), out.data() + at, out.size() - at, static_cast<off_t>(at));
    if (n <= 0) throw std::runtime_error("could not read the downloaded release");
    at += static_cast<size_t>(n);
  }
  return out;
}

// An HTTPS server on 127.0.0.1 with a port of its own. "/latest.json" answers with the status and
// body last set; "/files/NAME" serves the blobs added. Two misbehave for any NAME:
// "/endless/NAME" sends 1 MiB pieces for as long as they are read, "/trickle/NAME" 2 bytes every
// 100 ms.
class FeedServer {
 public:
  explicit FeedServer(const TestCa& ca) : server_(ca.server_cert.c_str(), ca.server_key.c_str()) {
    if (!server_.is_valid()) throw std::runtime_error("the test server could not load its certificate");
    server_.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(m_);
      ++feed_requests_;
      res.status = feed_status_;
      if (!feed_body_.empty()) res.set_content(feed_body_, "application/json");
    });
    server_.Get(R"(/files/([A-Za-z0-9._-]+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(m_);
      auto it = files_.find(req.matches[1]);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    server_.Get(R"(/endless/([A-Za-z0-9._-]+))", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
        static const std::string piece(1 << 20, 'e');
        return !stopping_ && sink.write(piece.data(), piece.size());
      });
    });
    server_.Get(R"(/trickle/([A-Za-z0-9._-]+))", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
        // The server's own pace, not a wait of the test.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return !stopping_ && sink.write("tt", 2);
      });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the test server could not bind");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only ends a loop that is running.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!server_.is_running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FeedServer() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }

  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string feed_url() const { return base() + "/latest.json"; }
  std::string file_url(const std::string& name) const { return base() + "/files/" + name; }
  std::string endless_url(const std::string& name) const { return base() + "/endless/" + name; }
  std::string trickle_url(const std::string& name) const { return base() + "/trickle/" + name; }

  void set_feed(int status, std::string body) {
    std::lock_guard<std::mutex> lk(m_);
    feed_status_ = status;
    feed_body_ = std::move(body);
  }
  void add_file(const std::string& name, std::string bytes) {
    std::lock_guard<std::mutex> lk(m_);
    files_[name] = std::move(bytes);
  }
  int feed_requests() {
    std::lock_guard<std::mutex> lk(m_);
    return feed_requests_;
  }

 private:
  httplib::SSLServer server_;
  std::atomic<bool> stopping_{false};
  int port_ = 0;
  std::thread thread_;
  std::mutex m_;
  int feed_status_ = 204;
  std::string feed_body_;
  int feed_requests_ = 0;
  std::map<std::string, std::string> files_;
};

// A feed with its own authority and release key, and the client settings that trust both:
// version 1.4.14 on linux-x86_64.
struct FeedFixture {
  TempDir dir;
  TestCa ca{dir};
  MinisignKey key{dir, "release"};
  FeedServer server{ca};

  UpdaterConfig config() const {
    UpdaterConfig c;
    c.endpoints = {server.feed_url()};
    c.pubkey = key.pubkey_b64;
    c.current_version = manifest::SemVer{1, 4, 14, "", ""};
    c.target = "linux";
    c.arch = "x86_64";
    c.ca_file = ca.ca_cert;
    c.check_timeout = std::chrono::seconds(20);
    return c;
  }
};

}  // namespace vemro::updater::test

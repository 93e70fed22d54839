// Peak memory of the updater while it downloads and verifies a 1 GiB release: the update
// client's download (HTTPS from a server in this process that streams the file from disk, then
// the minisign check) runs in a child process of its own, whose high-water mark of resident
// memory (VmHWM, as /usr/bin/time -v reports it) is the figure; the child reports it itself.
//
// Cases: the release signed as minisign signs by default (prehashed, "ED"), and in minisign's
// older form ("Ed", `minisign -l`); and a 1 MiB release for the child's own base. There is no
// peer: the figure before and after a change is the comparison.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "shell/updater/update_client.hpp"
#include "shell/updater/updater_test_support.hpp"
#include "workflow_bench_support.hpp"

using namespace vemro;
using namespace vemro::updater;

namespace {

// The child: downloads and verifies, then prints its peak resident memory (KiB) and whether the
// release was verified. Arguments: URL, signature (base64), public key (base64), CA file,
// version.
int child(char** argv) {
  UpdaterConfig c;
  c.pubkey = argv[3];
  c.current_version = manifest::SemVer{1, 4, 14, "", ""};
  c.ca_file = argv[4];
  c.check_timeout = std::chrono::seconds(60);
  Release rel;
  rel.url = argv[1];
  rel.signature = argv[2];
  rel.version = argv[5];
  auto got = UpdateClient(c).download(rel);
  if (!got.ok()) std::fprintf(stderr, "download failed: %s\n", got.error().c_str());
  std::printf("%ld %s\n", bench::status_kib("VmHWM"), got.ok() ? "yes" : "NO");
  return 0;
}

struct Figure {
  double peak_mib = 0, seconds = 0;
  bool ok = false;
};

// Runs `self --child ARGS...` (each argument a plain word: URLs, base64, paths) and reads what
// the child reports.
Figure measure(const std::string& self, const std::vector<std::string>& args) {
  std::string command = self + " --child";
  for (const auto& a : args) command += " '" + a + "'";
  auto start = std::chrono::steady_clock::now();
  Figure f;
  FILE* child = ::popen(command.c_str(), "r");
  if (!child) return f;
  long kib = 0;
  char word[8] = {0};
  if (std::fscanf(child, "%ld %7s", &kib, word) == 2) {
    f.peak_mib = static_cast<double>(kib) / 1024.0;
    f.ok = std::string(word) == "yes";
  }
  ::pclose(child);
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return f;
}

// Writes `size` bytes of a pattern to `path`, a MiB at a time.
void write_release(const std::string& path, uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::string block(1 << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
  for (uint64_t at = 0; at < size; at += block.size())
    if (::write(fd, block.data(), static_cast<size_t>(std::min<uint64_t>(block.size(), size - at))) < 0) break;
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::strcmp(argv[1], "--child") == 0) return child(argv + 1);
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 2;
  self[n] = '\0';

  updater::test::TempDir dir;
  updater::test::TestCa ca(dir);
  updater::test::MinisignKey key(dir, "release");
  httplib::SSLServer server(ca.server_cert.c_str(), ca.server_key.c_str());
  // Streams the named file of the folder from disk, so this process holds none of it.
  server.Get(R"(/files/([A-Za-z0-9._-]+))", [&](const httplib::Request& req, httplib::Response& res) {
    std::string path = dir.file(req.matches[1]);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      res.status = 404;
      return;
    }
    off_t size = ::lseek(fd, 0, SEEK_END);
    res.set_content_provider(
        static_cast<size_t>(size), "application/octet-stream",
        [fd](size_t offset, size_t length, httplib::DataSink& sink) {
          std::string buf(std::min<size_t>(length, 1 << 20), '\0');
          ssize_t got = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
          return got > 0 && sink.write(buf.data(), static_cast<size_t>(got));
        },
        [fd](bool) { ::close(fd); });
  });
  // A client that stops reading for a while (a loaded machine) is waited for.
  server.set_write_timeout(300, 0);
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  const std::string base = "https://127.0.0.1:" + std::to_string(port) + "/files/";

  std::printf("%-40s %10s %10s %10s %8s  %s\n", "case", "release MiB", "peak MiB", "added MiB", "seconds", "verified");
  double base_peak = 0;
  struct Case {
    const char* name;
    const char* file;
    uint64_t size;
    bool legacy;
  } cases[] = {
      {"1 MiB release (base)", "small.AppImage", 1 << 20, false},
      {"1 GiB release, prehashed signature", "big.AppImage", uint64_t(1) << 30, false},
      {"1 GiB release, older signature (-l)", "big-l.AppImage", uint64_t(1) << 30, true},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file(c.file);
    write_release(path, c.size);
    const std::string sig = key.sign_release(path, "1.5.0", c.legacy);
    Figure f = measure(self, {base + c.file, sig, key.pubkey_b64, ca.ca_cert, "1.5.0"});
    if (c.size == (1 << 20)) base_peak = f.peak_mib;
    std::printf("%-40s %10.0f %10.1f %10.1f %8.2f  %s\n", c.name, static_cast<double>(c.size) / (1 << 20), f.peak_mib,
                f.peak_mib - base_peak, f.seconds, f.ok ? "yes" : "NO");
    std::remove(path.c_str());
  }
  server.stop();
  thread.join();
  return 0;
}

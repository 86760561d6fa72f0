// Shared test helpers: the library's engine bound and registered in this process, libgcrypt set
// up as an oracle, deterministic random bytes, a scratch directory and the openssl program.
#pragma once

#include <fcntl.h>
#include <gcrypt.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "gost/gost.h"

extern char** environ;

namespace gost_test {

using bytes = std::vector<unsigned char>;

// Owning holder of an OpenSSL object with its free function.
template <typename T, void (*Free)(T*)>
struct ossl_free {
  void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using ossl_ptr = std::unique_ptr<T, ossl_free<T, Free>>;

// The library's engine, bound, added and registered the way the runtime does it at load. The
// OpenSSL GOST engine is never loaded into this process (it is used through the openssl
// program), so the id "gost" is ours here.
inline ENGINE* engine() {
  static ENGINE* const e = [] {
    ENGINE* eng = ENGINE_new();
    if (eng == nullptr || !kst_gost_bind_engine(eng, KST_GOST_ENGINE_ID, nullptr) ||
        !ENGINE_add(eng) || !ENGINE_init(eng) || !ENGINE_register_ciphers(eng) ||
        !ENGINE_register_digests(eng) || !ENGINE_register_pkey_meths(eng) ||
        !ENGINE_register_pkey_asn1_meths(eng))
      throw std::runtime_error("unable to set up the GOST engine");
    return eng;
  }();
  return e;
}

inline const EVP_MD* engine_digest(int nid) { return ENGINE_get_digest(engine(), nid); }
inline const EVP_CIPHER* engine_cipher(int nid) { return ENGINE_get_cipher(engine(), nid); }

inline void gcrypt_ready() {
  static const bool ready = [] {
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) throw std::runtime_error("libgcrypt");
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  (void)ready;
}

// The S-box of id-GostR3411-94-CryptoProParamSet, as libgcrypt names it.
constexpr const char* gcrypt_sbox = "1.2.643.2.2.30.1";

inline bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  bytes out(n);
  for (auto& b : out) b = static_cast<unsigned char>(gen());
  return out;
}

inline std::string hex(const unsigned char* p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}
inline std::string hex(const bytes& b) { return hex(b.data(), b.size()); }

// A directory of its own under the system's temporary directory, removed afterwards.
class scratch_dir {
 public:
  scratch_dir() {
    std::string templ = (std::filesystem::temp_directory_path() / "kstgost.XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = templ;
  }
  ~scratch_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;

  std::string file(const std::string& name) const { return (path_ / name).string(); }

  std::string write(const std::string& name, const bytes& data) const {
    const std::string p = file(name);
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    return p;
  }

  bytes read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::filesystem::path path_;
};

struct run_result {
  int status = -1;
  std::string output;  // standard output and standard error together
};

// Runs the openssl program with the given arguments (an argument vector, no shell).
inline run_result run_openssl(const std::vector<std::string>& args, const scratch_dir& dir) {
  std::vector<std::string> argv_s{KST_OPENSSL_PROGRAM};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::string log = dir.file("openssl.log");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  run_result r;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return r;
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  const bytes out = dir.read("openssl.log");
  r.output.assign(out.begin(), out.end());
  return r;
}

}  // namespace gost_test

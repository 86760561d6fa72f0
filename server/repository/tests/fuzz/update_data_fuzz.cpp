// The update data for clients on arbitrary requests: the first byte picks the product (bit 0:
// the bases product, whose clients may take twins) and the client's protocol version and
// platform class (bits 1 to 3); the rest is the request text, then after a line feed the
// resume text. A request is answered or refused with the errors the reader documents: a number
// format error, the repository kinds (a missed revision, a protocol error, a twin that cannot
// be had) and the content cache's I/O error.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "network/requests/request_queue.h"
#include "runtime/codecs/lzma.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/file_ops.h"
#include "server/repository/agent/update_data.h"
#include "server/repository/cache/lzma_twin.h"
#include "server/repository/errors/exceptions.h"
#include "server/repository/host/client.h"

namespace {

using server::repository::sh_product_t;

void write(const std::string& path, const std::string& content) {
  runtime::create_path_to_file(runtime::lstr_t(path));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

struct fixture_t {
  fixture_t() {
    const char* dir = std::getenv("TMPDIR");
    std::string root = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/kst-update-data-fuzz-XXXXXX";
    if (::mkdtemp(root.data()) == nullptr) std::abort();
    // linux (0) and win (1) with a script; the bases product keeps a file for twins.
    const std::string revision = "/12020210401000000/";
    for (const char* name : {"script.rexx", "win/a.dll", "win/b.dll", "linux/d.so", "common/c.dat"}) {
      write(root + "/20-kstcs" + revision + name, std::string("content of ") + name);
    }
    for (const char* name : {"win/w.dat", "common/c.dat"}) {
      write(root + "/10-kstbases" + revision + name, std::string("content of ") + name);
    }
    std::string packed = "the unpacked content of a twin";
    runtime::lzma::compress(packed);
    write(root + "/10-kstbases" + revision + "common/a.lzma", packed);
    server::repository::twin_cache.set_directory(root);
    for (const char* name : {"20-kstcs", "10-kstbases"}) {
      products[name[0] == '1' ? 1 : 0] = std::make_shared<server::repository::product_t>(
          name, root + "/" + name, runtime::sh_string_t(), nullptr, false, nullptr,
          server::repository::utils::product_revs_t());
    }
  }

  sh_product_t products[2];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fixture_t fixture;
  if (size == 0) return 0;
  static const unsigned versions[8][3] = {{3, 1, 0}, {3, 0, 0}, {2, 20, 1}, {2, 20, 2},
                                          {2, 15, 2}, {2, 14, 2}, {2, 32, 3}, {1, 0, 0}};
  const unsigned* version = versions[(data[0] >> 1) & 7];
  const server::proto::client_t client(version[0], version[1], version[2] << 24);

  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t eol = input.find('\n');
  const std::string request = input.substr(0, eol);
  const std::string resume = eol == std::string::npos ? std::string() : input.substr(eol + 1);
  network::request_queue output;
  try {
    server::repository::utils::srs_update_data(&client, fixture.products[data[0] & 1], runtime::lstr_t(request),
                                               output, resume);
  } catch (const exceptions_namespace::number_format_exception::shell&) {
  } catch (const exceptions_namespace::repository_exception::shell&) {
  } catch (const exceptions_namespace::io_error_exception::shell&) {
  }
  return 0;
}

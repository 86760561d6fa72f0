// A repository site for the tests of the update: the test update network served by nginx, a
// host context whose etc directory holds the network's key, and a repository directory whose
// products are loaded and updated with the library's own classes.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "product/product_dir.h"
#include "runtime/fs/directory.h"
#include "runtime/fs/file.h"
#include "runtime/fs/file_ops.h"
#include "server/repository/host/server.h"
#include "server/repository/product/product.h"
#include "server/repository/repository/repository.h"
#include "server/repository/update/downloader.h"
#include "temp_dir.h"
#include "testnet.h"

namespace server::repository::testing {

// The notifications of a product update as lines, without the downloader's own, and the
// addresses it fetched.
class update_recorder_t : public update_cb_t {
 public:
  void file_progress(const std::string&, std::uint64_t, std::uint32_t, std::uint32_t) override {}
  void product_size(const std::string& product, std::uint64_t total) override {
    lines.push_back("size " + product + " " + std::to_string(total));
  }
  void file_deleted(const std::string& name) override { lines.push_back("deleted " + name); }
  void file_added(const std::string& name) override { lines.push_back("added " + name); }
  void file_patched(const std::string& name) override { lines.push_back("patched " + name); }
  void start_diff() override { lines.push_back("diff"); }
  void start_full() override { lines.push_back("full"); }
  void download_start(const std::string& url) override { transfers.push_back(url); }
  void reload_revision() override { lines.push_back("reload"); }
  void new_revisions(const std::string& previous, const std::string& current) override {
    lines.push_back("revisions " + previous + " " + current);
  }
  std::vector<std::string> lines;
  std::vector<std::string> transfers;
};

inline ino_t inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class update_site_t {
 public:
  explicit update_site_t(const upn::network_t& network) : network_(network), served_(network) {
    settings_.work_dir = dir_ / ".server";
    host_ = std::make_unique<server_t>(settings_);
    runtime::file::create_path(host_->etc_dir(), 0755);
    served_.key().save_public(host_->etc_dir() + "/update.upub");
    runtime::file::create_path(repository(), 0755);
  }

  upn::served_network_t& served() { return served_; }
  server_t& host() { return *host_; }
  std::string repository() const { return dir_ / "repository"; }
  std::string product_dir(const std::string& name) const { return repository() + "/" + name; }

  // Publishes another tree on the same server, signed with the same key.
  void publish(const upn::network_t& network) {
    network_ = network;
    upn::write(served_.root(), network, served_.key());
  }

  sh_product_t load(const std::string& name, const is_interrupted& interrupted = nullptr) const {
    runtime::file::create_path(product_dir(name), 0755);
    return std::make_shared<product_t>(name, product_dir(name), runtime::sh_string_t(host_->etc_dir()),
                                       host_->file_cache(), false, interrupted, utils::product_revs_t());
  }

  // The repository over the directory, its servers the given ones (the served network's by
  // default), over HTTP.
  std::unique_ptr<repository_t> open(std::vector<std::string> servers = {}, const is_interrupted& interrupted = nullptr) {
    if (servers.empty()) servers.push_back(served_.server());
    std::string list;
    for (const std::string& server : servers) list += server + "\n";
    kst_testing::write_file(repository() + "/.servers", list);
    kst_testing::write_file(repository() + "/.proto", "http");
    return std::make_unique<repository_t>(*host_, repository(), nullptr, interrupted, false);
  }

  // One update of the product from the served network (or another server); its result code.
  // `seen` gets the request's message and record afterwards.
  int update(product_t& product, const sh_update_cb_t& cb = nullptr, may_start_func may_start = nullptr,
             update_req_t* seen = nullptr, const std::string& server = std::string()) {
    update_req_t request(product.name(), *host_, std::move(may_start));
    request.connopts.proto = network::net_proto::http;
    utils::downloader_t downloader(request, {server.empty() ? served_.server() : server, served_.base_path(), {}},
                                   nullptr, nullptr);
    const int code = product.update(cb, downloader);
    if (seen != nullptr) {
      seen->message = request.message;
      seen->record = request.record;
    }
    return code;
  }

  // The files of a revision directory as the repository keeps them, by name; marker files and
  // listings at its top left out.
  static std::map<std::string, std::string> files_in(const std::string& dir) {
    std::map<std::string, std::string> files;
    runtime::directory_t::iterate_tree(
        runtime::lstr_t(dir), false,
        [&](const runtime::file_t& file) {
          const std::string name = file.full_path().substr(dir.size() + 1);
          if (name[0] != '.') files[name] = kst_testing::read_file(file.full_path());
        },
        [](const runtime::file_t&) {});
    return files;
  }
  // The files of a published revision as the repository keeps them.
  static std::map<std::string, std::string> kept(const upn::revision_t& revision) {
    std::map<std::string, std::string> files;
    for (const upn::file_t& file : revision.files) {
      files[file.name] = file.z0 ? file.content : upn::publish(file).served;
    }
    return files;
  }

  // The product as the next start of the program finds it: the number of its current revision
  // ("-" for none), which must hold exactly the published files of that revision.
  std::string served_revision(const std::string& name) const {
    const sh_product_t product = load(name);
    const sh_revision_t current = product->current_revision();
    if (!current) return "-";
    const std::string number = current->revnum().as_string(revnum_t::fmt_full);
    for (const upn::product_t& published : network_.products) {
      if (published.name != name) continue;
      for (const upn::revision_t& revision : published.revisions) {
        if (revision.number == number && files_in(current->location()) != kept(revision)) return number + " (broken)";
      }
    }
    return number;
  }
  // The update directories left in the product directory.
  std::size_t leftovers(const std::string& name) const {
    std::size_t count = 0;
    for (const runtime::file_t* item : runtime::directory_t(runtime::lstr_t(product_dir(name))).files) {
      if (item->get_name().rfind(".update-", 0) == 0) ++count;
    }
    return count;
  }

 private:
  kst_testing::temp_dir_t dir_{"kst-update"};
  upn::network_t network_;
  upn::served_network_t served_;
  server_t::settings_t settings_;
  std::unique_ptr<server_t> host_;
};

}  // namespace server::repository::testing

/*
 * Builds, from a network_t description, the file tree an update server publishes, and serves it
 * through nginx for tests. parse_description turns a text description into a network_t. write
 * walks its products and revisions, packing each file through publish, building full and
 * differential listings, breaking them where a fault is asked for, and signing every text with
 * key_t. Packing results are remembered per process by content in packed, and per tree by file_t
 * address in publisher_t. served_network_t writes the public key and the tree into a temporary
 * directory before it starts nginx over it, and endless_front_t puts a second nginx in front of
 * that tree.
 */
#include "testnet.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <lzma.h>

#include "runtime/codecs/bsdiff.h"
#include "runtime/codecs/lzma.h"
#include "runtime/fs/file_ops.h"
#include "runtime/hash/digest.h"
#include "runtime/security/gost_signature.h"
#include "runtime/text/lstr.h"

namespace kst_testing::upn {
namespace {

// Hex MD5 of the exact bytes given, used both for listing digests and for the digests a wrong_md5
// fault puts in.
std::string md5_of(const std::string& data) {
  runtime::hash::md5_t digest;
  digest.feed(data);
  return digest.finalize().hex_digest();
}

// The form of the ".lzma" files the repository keeps: the program's own encoder, whose output a
// differential update must reproduce byte for byte. It is slow (a 16 MiB dictionary each
// time), and tests publish the same few contents again and again: remembered per process.
std::string packed(const std::string& data) {
  // The mutex and map are shared by every caller in the process, so lookup and insertion happen
  // under the lock; the map is keyed by the full unpacked content and holds the packed copy, which
  // is returned by value.
  static std::mutex lock;
  static std::map<std::string, std::string> done;
  const std::lock_guard<std::mutex> guard(lock);
  auto it = done.find(data);
  if (it == done.end()) {
    std::string out = data;
    runtime::lzma::compress(out);
    it = done.emplace(data, std::move(out)).first;
  }
  return it->second;
}

// What the server sends packed (".z0" files, listings, patches) only has to decode: xz's
// LZMA-alone encoder with a small dictionary, fast, and with the unknown-size header and end
// marker that `xz --format=lzma` writes.
std::string served_packed(const std::string& data) {
  // Preset 1 keeps the dictionary small; the lzma_lzma_preset result is not checked.
  lzma_options_lzma options;
  lzma_lzma_preset(&options, 1);
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_alone_encoder(&stream, &options) != LZMA_OK) throw std::runtime_error("lzma_alone_encoder failed");
  // Room for half again the input plus 1024 bytes: one lzma_code call with LZMA_FINISH must end
  // the stream inside this buffer, and any other result throws after the stream is freed.
  std::string out(data.size() + data.size() / 2 + 1024, '\0');
  stream.next_in = reinterpret_cast<const std::uint8_t*>(data.data());
  stream.avail_in = data.size();
  stream.next_out = reinterpret_cast<std::uint8_t*>(out.data());
  stream.avail_out = out.size();
  const lzma_ret ret = lzma_code(&stream, LZMA_FINISH);
  out.resize(stream.total_out);
  lzma_end(&stream);
  if (ret != LZMA_STREAM_END) throw std::runtime_error("lzma_code failed");
  return out;
}

// Case-insensitive, so "BASE.LZMA" is packed as well.
bool is_lzma_name(const std::string& name) { return runtime::lstr_t(name).ends_ic(".lzma"); }

// Runs the encoder over `size` zero bytes fed block by block, appending what it gives to `out`.
void encode_zeros(lzma_stream& stream, std::uint64_t size, std::string& out) {
  // One shared 1 MiB block of zeros is fed repeatedly, so memory stays fixed whatever `size` is;
  // for example, 3 MiB is three blocks.
  static const std::string zeros(std::size_t(1) << 20, '\0');
  std::string area(std::size_t(1) << 16, '\0');
  for (std::uint64_t left = size;;) {
    // New input is handed in only once the encoder has taken all of the previous block.
    if (stream.avail_in == 0 && left != 0) {
      const std::size_t block = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
      stream.next_in = reinterpret_cast<const std::uint8_t*>(zeros.data());
      stream.avail_in = block;
      left -= block;
    }
    stream.next_out = reinterpret_cast<std::uint8_t*>(area.data());
    stream.avail_out = area.size();
    // LZMA_FINISH is requested only after the last block has been handed in and fully consumed;
    // before that, LZMA_RUN. Output is drained through the 64 KiB area on every pass, so a full
    // area just means another loop.
    const lzma_ret ret = lzma_code(&stream, left == 0 && stream.avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
    out.append(area.data(), area.size() - stream.avail_out);
    if (ret == LZMA_STREAM_END) return;
    if (ret != LZMA_OK) throw std::runtime_error("lzma_code failed");
  }
}

// A test tree needs no flushing to disk: plain writes.
void put(const std::string& path, const std::string& data) {
  // Parent directories are created first, so callers can pass nested paths such as
  // "<rev>/sub/a.txt".
  runtime::file::create_path_to_file(runtime::lstr_t(path), 0755);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out.flush()) throw std::runtime_error("unable to write " + path);
}

// One line of a listing, before it is written.
struct line_t {
  // With 0, 1 or 2 (added, deleted, changed), text() writes the number before the digest; with -1
  // it writes no prefix.
  int action = -1;  // -1: a line of a full listing
  std::string md5;
  std::uint64_t size = 0;
  std::string name;  // as listed, with ".z0"
};

struct listing_t {
  std::string header;
  std::vector<line_t> lines;

  // The header line comes first, then one line per entry; for example {2, m, 10, "a.z0"} gives "2
  // m 10 a.z0".
  std::string text() const {
    std::string out = header + "\n";
    for (const line_t& l : lines) {
      if (l.action >= 0) out += std::to_string(l.action) + " ";
      out += l.md5 + " " + std::to_string(l.size) + " " + l.name + "\n";
    }
    return out;
  }
};

// Packing is slow (a 16 MiB dictionary each time): each file of a tree is published once.
class publisher_t {
 public:
  // Keyed by the file_t's address, so the same object is published once, and the reference stays
  // valid because map nodes do not move. Equal files at different addresses are published
  // separately, and a file_t must not move or die while the publisher is in use.
  const published_file_t& operator()(const file_t& file) const {
    auto it = done_.find(&file);
    if (it == done_.end()) it = done_.emplace(&file, publish(file)).first;
    return it->second;
  }

 private:
  mutable std::map<const file_t*, published_file_t> done_;
};

line_t line_of(const publisher_t& published, const file_t& file, int action) {
  const published_file_t& p = published(file);
  // The size is that of the content as kept (packed for ".lzma"), not of the ".z0" bytes served,
  // while the name carries ".z0".
  return {action, p.md5, p.size, file.name + (file.z0 ? ".z0" : "")};
}

listing_t full_listing(const publisher_t& published, const revision_t& revision) {
  listing_t listing{revision.number, {}};
  // Directories go first, each with digest "0" and size 0; break_listing relies on digest "0" to
  // tell them from files.
  for (const std::string& dir : revision.dirs) listing.lines.push_back({-1, "0", 0, dir});
  for (const file_t& file : revision.files) listing.lines.push_back(line_of(published, file, -1));
  return listing;
}

// Linear search by exact, case-sensitive name; nullptr when absent.
const file_t* find(const revision_t& revision, const std::string& name) {
  for (const file_t& file : revision.files) {
    if (file.name == name) return &file;
  }
  return nullptr;
}

// Added (0) and changed (2) lines follow the order of `to`, then deleted (1) lines follow the
// order of `from`; a file whose kept digest is the same in both revisions gets no line, and
// directories are not compared.
listing_t differential_listing(const publisher_t& published, const revision_t& from, const revision_t& to) {
  listing_t listing{from.number + "-" + to.number, {}};
  for (const file_t& file : to.files) {
    const file_t* old = find(from, file.name);
    if (old == nullptr) listing.lines.push_back(line_of(published, file, 0));
    else if (published(*old).md5 != published(file).md5) listing.lines.push_back(line_of(published, file, 2));
  }
  for (const file_t& file : from.files) {
    if (find(to, file.name) == nullptr) listing.lines.push_back(line_of(published, file, 1));
  }
  return listing;
}

// The faults that a listing carries in its lines; `previous` is the revision named by an
// older_revision fault.
void break_listing(listing_t& listing, fault_t fault, const std::string& previous) {
  // Injected lines copy the first line's action, so they carry no prefix in a full listing and the
  // first entry's action in a differential one; an empty listing gives -1.
  const int action = listing.lines.empty() ? -1 : listing.lines.front().action;
  auto first_file = [&]() -> line_t& {
    for (line_t& l : listing.lines) {
      // Directory lines carry digest "0", so this finds the first real file and throws when a
      // listing has only directories or nothing.
      if (l.md5 != "0") return l;
    }
    throw std::runtime_error("the fault needs a file in the listing");
  };
  switch (fault) {
    case fault_t::older_revision: {
      const std::size_t dash = listing.header.find('-');
      // A full header "7" becomes `previous`; a differential header keeps its FROM part, so "5-7"
      // with previous "6" becomes "5-6".
      listing.header = dash == std::string::npos ? previous : listing.header.substr(0, dash + 1) + previous;
      break;
    }
    case fault_t::wrong_size:
      first_file().size += 1;
      break;
    case fault_t::wrong_md5:
      first_file().md5 = md5_of("other content");
      break;
    case fault_t::case_duplicate: {
      line_t copy = first_file();
      // The copy keeps the original's digest and size, and only its name is uppercased; names with
      // no letters produce an exact duplicate.
      std::transform(copy.name.begin(), copy.name.end(), copy.name.begin(), ::toupper);
      listing.lines.push_back(copy);
      break;
    }
    case fault_t::dotdot_name:
      listing.lines.push_back({action, md5_of("x"), 1, "../outside"});
      break;
    case fault_t::absolute_name:
      listing.lines.push_back({action, md5_of("x"), 1, "/etc/outside"});
      break;
    // Signature faults and truncated_z0 act elsewhere, so they leave the listing as it is.
    default:
      break;
  }
}

// SplitMix64: the same bytes for the same seed on every machine.
std::uint64_t next(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

// Each default-constructed key_t generates a fresh key pair, which signed_text's other_key relies
// on.
key_t::key_t() : key_(std::make_shared<runtime::security::gost_signature_t>()) { key_->create_key(); }

key_t::key_t(const std::string& private_key_file) : key_(std::make_shared<runtime::security::gost_signature_t>()) {
  key_->load_pri(runtime::lstr_t(private_key_file));
}

// The text's GOST digest is signed, giving r and s, and digest, r and s are appended as text in
// that order.
std::string key_t::trailer(const std::string& text) const {
  runtime::hash::gost_t hash;
  hash.feed(runtime::lstr_t(text));
  hash.finalize();
  unsigned digest[8], r[8], s[8];
  hash.copy_to(digest);
  key_->sign(digest, r, s);
  std::string out;
  runtime::security::gost_signature_t::unsigned_arr8_as_string(digest, out);
  runtime::security::gost_signature_t::unsigned_arr8_as_string(r, out);
  runtime::security::gost_signature_t::unsigned_arr8_as_string(s, out);
  return out;
}

void key_t::save_public(const std::string& path) const { key_->save_pub(runtime::lstr_t(path)); }
void key_t::save_private(const std::string& path) const { key_->save_pri(runtime::lstr_t(path), false); }

file_t make_file(const std::string& name, std::size_t size, std::uint64_t seed, bool z0) {
  std::string content(size, '\0');
  std::uint64_t state = seed;
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint64_t r = next(state);
    // Each byte takes one draw: an odd draw gives a lowercase letter from bits 8 and up, an even
    // one gives the raw byte in bits 16 to 23, so the same seed and size always give the same
    // content.
    content[i] = (r & 1) != 0 ? static_cast<char>('a' + (r >> 8) % 26) : static_cast<char>(r >> 16);
  }
  return {name, std::move(content), z0};
}

published_file_t publish(const file_t& file) {
  // Non-".lzma" files are kept as they are; ".lzma" files are packed by xz when foreign_packing is
  // set, otherwise by the program's encoder.
  std::string kept = !is_lzma_name(file.name) ? file.content
                     : file.foreign_packing   ? served_packed(file.content)
                                              : packed(file.content);
  published_file_t p;
  p.md5 = md5_of(kept);
  p.size = static_cast<std::uint32_t>(kept.size());
  // Digest and size describe the kept form; only `served` gets the extra ".z0" packing.
  p.served = file.z0 ? served_packed(kept) : std::move(kept);
  return p;
}

std::string remote_dir(const std::string& product) {
  runtime::lstr_t view(product);
  runtime::lstr_t::drop(view, '-');
  const std::uint32_t dash = view.find('-');
  // Without a further '-', the whole remaining view is the directory name.
  return dash == 0xFFFFFFFFu ? view.to_string() : std::string(view.data + dash + 1, view.length - dash - 1);
}

// Each call uses its own publisher, so only the content cache in packed spares repeated packing
// here.
std::string state_listing(const revision_t& revision) { return full_listing(publisher_t(), revision).text(); }

std::string diff_listing(const revision_t& from, const revision_t& to) {
  return differential_listing(publisher_t(), from, to).text();
}

std::string served_patch(const file_t& from, const file_t& to) {
  std::string patch;
  // The patch is computed over file.content, the unpacked form even for ".lzma" names, not over
  // the kept bytes.
  runtime::bsdiff::make_patch(runtime::lstr_t(from.content), runtime::lstr_t(to.content), patch);
  return to.z0 || is_lzma_name(to.name) ? served_packed(patch) : patch;
}

std::string lzma_bomb(std::uint64_t size) {
  lzma_options_lzma options;
  // Preset 0 is the fastest setting; zeros compress to a few KiB either way.
  lzma_lzma_preset(&options, 0);
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_alone_encoder(&stream, &options) != LZMA_OK) throw std::runtime_error("lzma_alone_encoder failed");
  std::string out;
  try {
    encode_zeros(stream, size, out);
  } catch (...) {
    // The encoder is freed on both the throwing and the normal path.
    lzma_end(&stream);
    throw;
  }
  lzma_end(&stream);
  return out;
}

std::string signed_text(const std::string& text, const key_t& key, fault_t fault) {
  switch (fault) {
    case fault_t::changed_byte: {
      std::string out = key.sign(text);
      // The flipped byte is the middle of the text, for example index 1 of "100"; with an empty
      // text it is the first byte of the trailer.
      out[text.empty() ? 0 : text.size() / 2] ^= 0x01;
      return out;
    }
    case fault_t::no_trailer:
      return text;
    case fault_t::other_key:
      // A new key pair is made on each call, so this trailer matches no saved public key.
      return text + key_t().trailer(text);
    default:
      return key.sign(text);
  }
}

std::string write(const std::string& root, const network_t& network, const key_t& key) {
  const std::string base = root + "/" + network.base;
  runtime::file::create_path(base, 0755);
  const publisher_t published;

  std::string names;
  // Every product is named, including unpublished ones, followed by the extra names.
  for (const product_t& product : network.products) names += product.name + "\n";
  for (const std::string& name : network.extra_listed) names += name + "\n";
  put(base + "/products", signed_text(names, key, network.products_fault));

  for (const product_t& product : network.products) {
    if (!product.published || product.revisions.empty()) continue;
    const std::string dir = base + "/" + remote_dir(product.name);
    const revision_t& current = product.revisions.back();
    const std::string previous =
        product.revisions.size() > 1 ? product.revisions[product.revisions.size() - 2].number : std::string("100");
    auto fault_at = [&](target_t target, const revision_t& revision) {
      // A product's fault hits only its current revision, and only the text its target names.
      return product.fault_target == target && &revision == &current ? product.fault : fault_t::none;
    };

    put(dir + "/current", signed_text(current.number, key, fault_at(target_t::current, current)));
    for (const revision_t& revision : product.revisions) {
      const fault_t fault = fault_at(target_t::state, revision);
      listing_t listing = full_listing(published, revision);
      // Older revisions get fault_t::none here, so break_listing leaves them alone.
      break_listing(listing, fault, previous);
      put(dir + "/" + revision.number + "/state.z0", served_packed(signed_text(listing.text(), key, fault)));
      bool truncated = false;
      for (const file_t& file : revision.files) {
        std::string served = published(file).served;
        // Only the first ".z0" file of the current revision is halved, whatever fault_target says.
        if (file.z0 && !truncated && product.fault == fault_t::truncated_z0 && &revision == &current) {
          served.resize(served.size() / 2);
          truncated = true;
        }
        put(dir + "/" + revision.number + "/" + file.name + (file.z0 ? ".z0" : ""), served);
      }
    }
    if (!product.diffs) continue;
    for (const revision_t& from : product.revisions) {
      // Differential sets run from each older revision to the current one only.
      if (&from == &current) break;
      const std::string diff_dir = dir + "/diffs/" + from.number + "-" + current.number;
      // The current revision is always current here, so a diff_state fault breaks every
      // differential listing of the product.
      const fault_t fault = fault_at(target_t::diff_state, current);
      listing_t listing = differential_listing(published, from, current);
      break_listing(listing, fault, previous);
      put(diff_dir + "/diff-state.z0", served_packed(signed_text(listing.text(), key, fault)));
      for (const file_t& file : current.files) {
        const file_t* old = find(from, file.name);
        // Only changed files get a patch; added and deleted files are present only as listing
        // lines.
        if (old != nullptr && published(*old).md5 != published(file).md5) {
          put(diff_dir + "/" + file.name + (file.z0 ? ".z0" : ""), served_patch(*old, file));
        }
      }
    }
  }
  return base;
}

namespace {

// Description names for faults; "none" is not one of them, so a fault option must name a real
// fault.
const std::map<std::string, fault_t> k_faults = {
    {"changed-byte", fault_t::changed_byte},     {"no-trailer", fault_t::no_trailer},
    {"other-key", fault_t::other_key},           {"older-revision", fault_t::older_revision},
    {"wrong-size", fault_t::wrong_size},         {"wrong-md5", fault_t::wrong_md5},
    {"case-duplicate", fault_t::case_duplicate}, {"dotdot-name", fault_t::dotdot_name},
    {"absolute-name", fault_t::absolute_name},   {"truncated-z0", fault_t::truncated_z0},
};
const std::map<std::string, target_t> k_targets = {
    {"products", target_t::products}, {"current", target_t::current},
    {"state", target_t::state},       {"diff-state", target_t::diff_state},
};

// FNV-1a: a default seed that the same name gives on every machine.
std::uint64_t seed_of(const std::string& name) {
  // A file without seed= gets this hash of its name as its seed, so the same name always gives the
  // same content.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const char c : name) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
  return h;
}

}  // namespace

network_t parse_description(const std::string& text) {
  network_t network;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  auto fail = [&](const std::string& why) {
    throw std::runtime_error("description line " + std::to_string(number) + ": " + why + ": " + line);
  };
  while (std::getline(in, line)) {
    ++number;
    const std::size_t hash = line.find('#');
    // Everything from '#' on is a comment, except on a text= line, which rereads the raw line.
    const std::string body = hash == std::string::npos ? line : line.substr(0, hash);
    std::istringstream words(body);
    std::string word;
    if (!(words >> word)) continue;
    // Keywords attach to the most recently declared product and to that product's last revision.
    product_t* product = network.products.empty() ? nullptr : &network.products.back();
    revision_t* revision = product == nullptr || product->revisions.empty() ? nullptr : &product->revisions.back();
    if (word == "base") {
      if (!(words >> network.base)) fail("a base path expected");
    } else if (word == "list") {
      while (words >> word) network.extra_listed.push_back(word);
    } else if (word == "products-fault") {
      if (!(words >> word) || k_faults.count(word) == 0) fail("a fault expected");
      network.products_fault = k_faults.at(word);
    } else if (word == "product") {
      product_t added;
      if (!(words >> added.name)) fail("a product name expected");
      while (words >> word) {
        if (word == "nodiffs") {
          added.diffs = false;
        } else if (word == "unpublished") {
          added.published = false;
        } else if (word.rfind("fault=", 0) == 0) {
          // Options look like "fault=wrong-md5@diff-state"; without "@" the target stays state.
          const std::string fault_text = word.substr(6);
          const std::size_t at = fault_text.find('@');
          const std::string kind = fault_text.substr(0, at);
          if (k_faults.count(kind) == 0) fail("unknown fault " + kind);
          added.fault = k_faults.at(kind);
          if (at != std::string::npos) {
            if (k_targets.count(fault_text.substr(at + 1)) == 0) fail("unknown fault target");
            added.fault_target = k_targets.at(fault_text.substr(at + 1));
          }
        } else {
          fail("unknown product option " + word);
        }
      }
      network.products.push_back(std::move(added));
    } else if (word == "revision") {
      if (product == nullptr) fail("a revision outside a product");
      revision_t added;
      if (!(words >> added.number)) fail("a revision number expected");
      product->revisions.push_back(std::move(added));
    } else if (word == "dir" || word == "file") {
      if (revision == nullptr) fail("a file outside a revision");
      std::string name;
      if (!(words >> name)) fail("a name expected");
      if (word == "dir") {
        revision->dirs.push_back(name);
        continue;
      }
      // Example: "file a.bin size=100 z0" draws 100 bytes from seed_of("a.bin") and serves them as
      // "a.bin.z0".
      std::size_t size = 0;
      std::uint64_t seed = seed_of(name);
      bool z0 = false;
      bool have_content = false;
      std::string content;
      while (words >> word) {
        if (word == "z0") {
          z0 = true;
        } else if (word.rfind("size=", 0) == 0) {
          size = std::stoull(word.substr(5));
          have_content = true;
        } else if (word.rfind("seed=", 0) == 0) {
          seed = std::stoull(word.substr(5));
        } else if (word.rfind("text=", 0) == 0) {
          // The rest of the line is the text, '#' included.
          content = line.substr(line.find("text=") + 5);
          have_content = true;
          // text= swallows the rest of the line, so any other option must come before it.
          break;
        } else {
          fail("unknown file option " + word);
        }
      }
      if (!have_content) fail("size= or text= expected");
      // Generated content is used only when no text is given and the size is nonzero; "size=0" or
      // an empty text= gives an empty file.
      if (content.empty() && size != 0) revision->files.push_back(make_file(name, size, seed, z0));
      else revision->files.push_back({name, content, z0});
    } else {
      fail("unknown keyword " + word);
    }
  }
  return network;
}

}  // namespace kst_testing::upn

namespace kst_testing::upn {

served_network_t::served_network_t(const network_t& network, const serve_options_t& options)
    : base_(network.base), tls_(options.tls) {
  // The key directory and public key are written before the tree, and nginx starts only after
  // write has laid out every file.
  runtime::file::create_path(key_dir(), 0755);
  key_.save_public(key_dir() + "/update.upub");
  base_dir_ = write(root(), network, key_);
  nginx_options_t served;
  served.root = root();
  served.tls = options.tls;
  served.certificate = options.certificate;
  served.key = options.key;
  // An explicit listen6 wins; otherwise ipv6 selects "::1", and an empty value adds no IPv6
  // listener.
  served.listen6 = !options.listen6.empty() ? options.listen6 : options.ipv6 ? "::1" : "";
  if (!options.basic_auth.empty()) {
    // nginx reads plain passwords marked {PLAIN}.
    const std::size_t colon = options.basic_auth.find(':');
    // The password file sits in the temporary directory, outside the document root, so it is not
    // served; users are split from passwords at the first ':'.
    const std::string users = dir_ / "htpasswd";
    put(users, options.basic_auth.substr(0, colon) + ":{PLAIN}" + options.basic_auth.substr(colon + 1) + "\n");
    served.server_directives = "auth_basic \"update network\";\nauth_basic_user_file " + users + ";\n";
  }
  // Started last, once the root holds the whole tree.
  nginx_ = std::make_unique<nginx_t>(served);
}

kst_testing::scripted_http_server_t::script_t served_network_t::cdn_front_script() const {
  kst_testing::scripted_answer_t redirect;
  redirect.status = 204;
  // The scheme follows tls_, so a TLS network is redirected to over https.
  redirect.headers.emplace_back("X-Kestrel-Location", std::string(tls_ ? "https://" : "http://") + server());
  return {{"*", {redirect}}};
}

namespace {

kst_testing::scripted_answer_t endless_answer() {
  kst_testing::scripted_answer_t endless;
  // A body prefix that the scripted server repeats without end when `endless` is set.
  endless.body = "endless ";
  endless.endless = true;
  return endless;
}

}  // namespace

// endless_ is declared before front_ and is therefore built first, which front_'s directives need
// for endless_.address(); proxy_buffering off makes nginx pass the endless body on as it arrives.
endless_front_t::endless_front_t(const served_network_t& network, const std::string& location)
    : endless_({{"*", {endless_answer()}}}),
      front_({.root = network.root(),
              .server_directives = "location ~ " + location + " { proxy_pass http://" + endless_.address() +
                                   "; proxy_buffering off; }\n"}) {}

}  // namespace kst_testing::upn

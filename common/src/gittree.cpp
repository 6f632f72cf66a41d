#include "tavro/gittree.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "tavro/files.hpp"
#include "tavro/platform/file.hpp"

namespace tavro {

namespace {

using Id = std::string;  // 20 raw bytes

class Sha1 {
 public:
  Sha1() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha1(), nullptr) != 1) ctx_.reset();
  }
  bool ok() const { return ctx_ != nullptr; }
  void add(const void* p, size_t n) { added_ = added_ && EVP_DigestUpdate(ctx_.get(), p, n) == 1; }
  void add(const std::string& s) { add(s.data(), s.size()); }
  // a step the library failed gives no id at all, never one that merely differs
  Result<Id> done() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (!added_ || EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1 || len != 20)
      return {{}, Error::make("sha1: libcrypto made no digest")};
    return {Id(reinterpret_cast<const char*>(md), len), {}};
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
  bool added_ = true;
};

// git hashes an object as "<type> <size>\0" followed by its bytes.
Result<Id> objectId(const char* type, const std::string& bytes) {
  Sha1 h;
  if (!h.ok()) return {{}, Error::make("sha1: no digest")};
  h.add(std::string(type) + " " + std::to_string(bytes.size()) + '\0');
  h.add(bytes);
  return h.done();
}

Result<Id> fileBlob(const fs::path& p, int64_t size) {
  auto f = platform::File::open(p, platform::File::Read | platform::File::NoFollow);
  if (f.err) return {{}, f.err};
  Sha1 h;
  if (!h.ok()) return {{}, Error::make("sha1: no digest")};
  h.add("blob " + std::to_string(size) + '\0');
  std::unique_ptr<char[]> buf(new char[1 << 16]);
  int64_t seen = 0;
  for (;;) {
    auto n = f.value.read(buf.get(), 1 << 16);
    if (n.err) return {{}, n.err};
    if (n.value == 0) break;
    h.add(buf.get(), n.value);
    seen += static_cast<int64_t>(n.value);
  }
  // the header already named the size: a file that changed meanwhile has no honest id
  if (seen != size) return {{}, Error::make(p.string() + ": changed while it was read")};
  return h.done();
}

struct Entry {
  std::string key;  // the name, with "/" after a folder's: the order git sorts trees in
  std::string line;
};

// The tree of a folder, or nothing when no file lies below it.
Result<std::optional<Id>> treeOf(const fs::path& dir) {
  std::vector<Entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    std::string name = p.filename().string();
    auto st = platform::entryAt(p);
    if (st.err) return {{}, st.err};
    if (st.value.type == platform::EntryType::None) return {{}, osError("lstat", p, ENOENT)};
    std::string mode;
    Id id;
    if (st.value.type == platform::EntryType::Folder) {
      auto sub = treeOf(p);
      if (sub.err) return sub;
      if (!sub.value) continue;
      mode = "40000";
      id = *sub.value;
    } else if (st.value.type == platform::EntryType::Link) {
      auto target = fs::read_symlink(p, ec);
      if (ec) return {{}, osError("readlink", p, ec.value())};
      auto blob = objectId("blob", target.string());
      if (blob.err) return {{}, blob.err};
      mode = "120000";
      id = blob.value;
    } else if (st.value.type == platform::EntryType::File) {
      auto blob = fileBlob(p, st.value.size);
      if (blob.err) return {{}, blob.err};
      mode = st.value.ownerExecutes ? "100755" : "100644";
      id = blob.value;
    } else {
      return {{}, Error::make(p.string() + ": neither a file, a link nor a folder")};
    }
    entries.push_back({mode == "40000" ? name + "/" : name, mode + " " + name + '\0' + id});
  }
  if (ec) return {{}, osError("read folder", dir, ec.value())};
  if (entries.empty()) return {std::optional<Id>{}, {}};
  // byte order (std::string compares as unsigned char), a folder as if its name ended in "/"
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  std::string body;
  for (auto& e : entries) body += e.line;
  auto tree = objectId("tree", body);
  if (tree.err) return {{}, tree.err};
  return {std::optional<Id>{tree.value}, {}};
}

std::string hex(const Id& id) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char ch : id) {
    out += digits[ch >> 4];
    out += digits[ch & 15];
  }
  return out;
}

}  // namespace

Result<std::string> gitTreeId(const fs::path& dir) {
  auto tree = treeOf(dir);
  if (tree.err) return {{}, tree.err};
  if (tree.value) return {hex(*tree.value), {}};
  // a folder with no file is git's empty tree
  auto empty = objectId("tree", "");
  if (empty.err) return {{}, empty.err};
  return {hex(empty.value), {}};
}

}  // namespace tavro

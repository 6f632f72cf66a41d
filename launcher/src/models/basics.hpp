#pragma once
// What the model manager's owners share: the values they hand each other, the small
// helpers on names and paths, and the two seams below them (the machine's fit, file removal).
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "core/app.hpp"
#include "core/catalog.hpp"
#include "tavro/download.hpp"
#include "tavro/http.hpp"
#include "tavro/platform/file.hpp"

namespace tavro {

// A catalog model as a set of files: "image", "edit" or "video".
struct modelGroup {
  std::string ID, Name, Kind;
  std::vector<CatalogFile> Files;
  std::vector<std::string> Tags;
};

struct modelJob {
  std::string ID, Name;
  std::vector<CatalogFile> Files;
  std::string Tag;  // the Ollama tag for the local chat model; empty for a file job
};

// The 3D workshop's picture generators (config/catalog_3d.json).
struct File3D {
  std::string URL, Dest;
};
struct Image3D {
  std::string ID, Name, Family;
  double SizeGB = 0;
  std::string Desc, Source;
  std::vector<File3D> Files, Loras;
  template <class F>
  void forEachField(F&& f) {
    f(Name);
    f(Desc);
  }
  std::vector<File3D> allFiles() const;
};
struct CatalogThreeD {
  std::string ID, Name, Desc, Source;
  template <class F>
  void forEachField(F&& f) {
    f(Name);
    f(Desc);
  }
};

struct unusedFile {
  std::string Path, Name;
  int64_t Size = 0;
};

using StrSet = std::set<std::string>;

// Comma lists of ids: split on ",", trimmed, empty pieces skipped.
StrSet csvSet(const std::string& text);
// Sorted and joined with bare commas.
std::string setCSV(const StrSet& s);
// "%.0f МБ" below 1 GiB, else "%.1f ГБ".
std::string gb(int64_t bytes);
// A dest from a data file joined below a model folder: refused when its name would leave the
// folder ("..", an absolute path); folder links the user made below it are followed.
Result<fs::path> modelTarget(const fs::path& root, const std::string& dest);
// The part after the last "/" or "\".
std::string lastPathElement(const std::string& p);
// A model file name by its extension.
bool isModelFile(const std::string& name);
// The one-line summary of what pruning removed; empty when nothing.
std::string syncSummary(const std::vector<std::string>& files, const std::vector<std::string>& tags);
// Why a decoded catalog document has the wrong shape (a list that is not one, an entry that is not an
// object), or "" when it is sound.
std::string catalogShapeFault(const json& doc);
// The lower-case id fragment of a custom entry.
std::string slug(const std::string& s);
// Each "/"-separated segment percent-encoded as a URL path segment.
std::string escapePath(const std::string& path);

// One streamed Ollama pull, summed over its layers; transferred tells whether any layer had data to fetch.
struct PullResult {
  bool transferred = false;
  Error err;
};
// A pull that receives nothing for this long fails (Ollama streams its progress every few moments).
inline constexpr std::chrono::seconds pullIdleLimit{300};
PullResult pullProgress(const CancelToken& cancel, const std::string& base, const std::string& tag,
                        const std::function<void(int64_t, int64_t)>& progress, HttpClient& http = curlClient(),
                        Clock& clock = systemClock());

// The names of Ollama's models (GET /api/tags).
Result<std::vector<std::string>> ollamaTags(HttpClient& http, const std::string& base);
// Whether Ollama's list holds the tag, the two read in their normal form ("x" is "x:latest").
bool ollamaListed(const std::vector<std::string>& names, const std::string& tag);

// A URL's version tag and size from one HEAD answer, redirects not followed.
struct RemoteTag {
  std::string etag;
  int64_t size = 0;
  Error err;
};
RemoteTag remoteETag(const std::string& url, const std::string& token, HttpClient& http = curlClient());

// Which of the lists fits this machine: the tuning profile (config/models.json's) and the
// local chat model's Ollama tag. The card's answer is the product's; tests give fixed ones.
class MachineFit {
 public:
  virtual ~MachineFit() = default;
  virtual std::string profile(const Config& cfg, const Catalog& c) const = 0;
  virtual std::string localModel(const Config& cfg, const Catalog& c) const = 0;
};

// Removing model files. A file another program holds open fails on Windows but not here,
// so tests put that failure in through a fake of this.
class ModelFileOps {
 public:
  virtual ~ModelFileOps() = default;
  // Deletes one file for good.
  virtual std::error_code remove(const fs::path& p) = 0;
  // Moves a file into the Trash.
  virtual Error recycle(const fs::path& p) = 0;
  // Lists a folder (the model folders' walk); tests count what is listed through this.
  virtual Result<std::vector<platform::FolderEntry>> list(
      const fs::path& dir, const std::function<bool(const std::string&, platform::EntryType)>& wantFacts) = 0;
};
// The disk's own: std::filesystem and the desktop's Trash.
ModelFileOps& diskFileOps();
// Whether a refused deletion may pass later (the file busy for a moment). A file another program
// has open is deleted all the same here, so no right, a read-only disk or an immutable file is
// lasting: trying again at every start only fails again.
bool deletionMayPass(const std::error_code& ec);

}  // namespace tavro

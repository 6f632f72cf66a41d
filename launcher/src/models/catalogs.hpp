#pragma once
// The model lists the studio reads: the catalog with the user's own entries, the 3D
// workshop's generators, and every model file name the lists and workflows refer to.
// Each is read again only when one of its files changed (or the language did), so the
// models page's polls do not decode them every time.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hardware/card.hpp"
#include "models/basics.hpp"
#include "tavro/files.hpp"

namespace tavro {

class ModelCatalogs {
 public:
  ModelCatalogs(App& app, MachineFit& fit) : app_(app), fit_(fit) {}

  Catalog catalog() const;
  std::pair<std::vector<Image3D>, std::vector<CatalogThreeD>> load3D() const;
  // The 3D generators' entries as they stand in the file, by id.
  std::map<std::string, std::string> raw3DImages() const;
  // The names of every model file a catalog, config/models.json or a workflow names, as written.
  StrSet knownModelNames() const;
  // Why a list that what the studio keeps or deletes rests on cannot be read (the catalog, the
  // user's own entries, the 3D workshop's, config/models.json): "file: reason" of the first such,
  // none when each is sound or absent. Without it a model of that list looks unused.
  Error listsFault() const;
  // The profile in force (the tuning's Manifest) and the local chat model's tag.
  std::string profile(const Config& cfg) const { return fit_.profile(cfg, catalog()); }
  std::string localModel(const Config& cfg) const { return fit_.localModel(cfg, catalog()); }

 private:
  // The stamps of the files a value was read from, and the language it was translated to.
  struct Key {
    std::vector<FileStamp> stamps;
    std::string names, lang;
    bool operator==(const Key&) const = default;
  };
  Key keyOf(const std::vector<fs::path>& files) const;
  // The cached value when its files are unchanged, else made afresh by read and kept.
  template <class V, class Read>
  V cached(std::pair<Key, std::shared_ptr<const V>>& slot, const std::vector<fs::path>& files, Read read) const;

  App& app_;
  MachineFit& fit_;
  mutable std::mutex mu_;  // the cached values
  mutable std::pair<Key, std::shared_ptr<const Catalog>> catalog_;
  mutable std::pair<Key, std::shared_ptr<const std::pair<std::vector<Image3D>, std::vector<CatalogThreeD>>>> threeD_;
  mutable std::pair<Key, std::shared_ptr<const StrSet>> known_;
  mutable std::pair<Key, std::shared_ptr<const std::string>> fault_;
};

// Why a catalog document present at p cannot be trusted: unreadable, undecodable or of the wrong
// shape; "" when it is sound or absent.
std::string catalogFault(const fs::path& p);

// The model file names a workflow's text holds: each piece between quotes, "/" and "\\" that
// ends in a model file extension, up to that extension.
std::vector<std::string> modelFileNames(std::string_view text);

// The card's fit: the tuning for its memory and the system's RAM.
class CardFit final : public MachineFit {
 public:
  CardFit(App& app, const Card& card) : app_(app), card_(card) {}
  std::string profile(const Config& cfg, const Catalog& c) const override;
  std::string localModel(const Config& cfg, const Catalog& c) const override;

 private:
  App& app_;
  const Card& card_;
};

}  // namespace tavro
